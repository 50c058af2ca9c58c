// lock_holder NAME hold MS | die
// Takes the named lock, signals the event "NAME-held", then holds it for MS
// milliseconds and releases it, or ends without releasing it (the mutex is
// then abandoned).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "device/os/locks.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  vantro::os::NamedLock* lock = vantro::os::NamedLockOpen(argv[1]);
  if (lock == nullptr || !vantro::os::NamedLockWait(lock, 10000)) return 3;
  HANDLE held = ::CreateEventA(nullptr, TRUE, FALSE, (std::string(argv[1]) + "-held").c_str());
  if (held == nullptr) return 4;
  ::SetEvent(held);
  if (std::strcmp(argv[2], "die") == 0) ::ExitProcess(0);
  ::Sleep(argc > 3 ? static_cast<DWORD>(std::atoi(argv[3])) : 1000);
  vantro::os::NamedLockRelease(lock);
  vantro::os::NamedLockClose(lock);
  ::CloseHandle(held);
  return 0;
}
