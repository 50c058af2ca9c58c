// Helpers of the Windows tests (run under Wine).
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>

namespace vantro::wintest {

// The COM port that with-hubsim.sh linked to vantro-hubsim, or "".
inline std::string HubCom() {
  const char* com = std::getenv("VANTRO_TEST_COM");
  return com == nullptr ? std::string() : std::string(com);
}

// Stops the simulator behind HubCom(): its terminal goes away.
inline bool StopHub() {
  const char* stop = std::getenv("VANTRO_TEST_STOP");
  if (stop == nullptr) return false;
  const std::string path = std::string("Z:") + stop;  // Wine's drive for "/"
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

inline void SetEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
inline void UnsetEnv(const char* name) { _putenv_s(name, ""); }

// Path of a program beside this one.
inline std::string Beside(const char* file) {
  char self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dir(self, n);
  return dir.substr(0, dir.find_last_of("\\/") + 1) + file;
}

inline double NowMs() {
  LARGE_INTEGER f, c;
  ::QueryPerformanceFrequency(&f);
  ::QueryPerformanceCounter(&c);
  return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

}  // namespace vantro::wintest
