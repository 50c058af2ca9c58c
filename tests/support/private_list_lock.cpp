// Linked into every test, benchmark and fuzzer program: the program takes a
// device-list lock of its own, named after its process, so that it never
// waits for (or holds up) a real application's open. Forked children share
// their parent's lock. The lock file goes when the program ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pcom/pcom.hpp"

namespace {

char g_name[64];
pid_t g_owner = 0;

void RemoveLockFile() {
  if (::getpid() != g_owner) return;  // a forked child leaves it to its parent
  for (const char* dir : {"/dev/shm", "/tmp"}) {
    char path[128];
    std::snprintf(path, sizeof path, "%s/%s.lock", dir, g_name);
    ::unlink(path);
  }
}

[[maybe_unused]] const bool g_set = [] {
  g_owner = ::getpid();
  std::snprintf(g_name, sizeof g_name, "VantroTestDevList-%ld", static_cast<long>(g_owner));
  vantro::pcom::SetDevListLockNameForTesting(g_name);
  std::atexit(RemoveLockFile);
  return true;
}();

}  // namespace
