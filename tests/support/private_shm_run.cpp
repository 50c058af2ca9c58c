// private-shm-run CMD [ARGS...]: runs CMD with a /dev/shm of its own (see
// private_shm.hpp); exits 77, the tests' skip code, when the system allows
// no namespace.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "private_shm.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CMD [ARGS...]\n", argv[0]);
    return 2;
  }
  std::string why;
  if (!vantro::test::EnterPrivateShm(&why)) {
    std::printf("skipped: no private /dev/shm for the shipped library's device-list lock (%s)\n", why.c_str());
    return 77;
  }
  ::execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
