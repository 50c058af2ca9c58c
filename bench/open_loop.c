/* N rounds of HubOpen + HubClose through the shipped library ("lib"), or of
 * a raw open, version query and close of a terminal ("raw"), for counting a
 * whole process's system calls from outside (strace -c -f), threads
 * included. The hub is found as the library finds it (VANTRO_BACKENDS,
 * VANTRO_SERIAL_PORTS); see bench/README.md.
 *   vantro_open_loop lib N
 *   vantro_open_loop raw N PATH */
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "VantroDll.h"

static int read_exact(int fd, uint8_t *p, size_t n) {
  size_t got = 0;
  while (got < n) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 1000) <= 0) return 0;
    const ssize_t r = read(fd, p + got, n - got);
    if (r <= 0) return 0;
    got += (size_t)r;
  }
  return 1;
}

static int raw_round(const char *path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct termios t;
  int ok = tcgetattr(fd, &t) == 0;
  cfmakeraw(&t);
  ok = ok && tcsetattr(fd, TCSANOW, &t) == 0;
  const uint8_t cmd[4] = {1 << 4 | 2, 123, 0, 0}; /* host to hub 2: version */
  ok = ok && write(fd, cmd, sizeof cmd) == (ssize_t)sizeof cmd;
  uint8_t reply[4 + 65535];
  ok = ok && read_exact(fd, reply, 4) && read_exact(fd, reply + 4, (size_t)(reply[2] | reply[3] << 8));
  close(fd);
  return ok;
}

int main(int argc, char **argv) {
  if (argc < 3 || (strcmp(argv[1], "raw") == 0 && argc < 4)) {
    fprintf(stderr, "usage: vantro_open_loop lib N | raw N PATH\n");
    return 2;
  }
  const int n = atoi(argv[2]);
  EI_ID ei = EiOpen(NULL, 0);
  for (int i = 0; i < n; ++i) {
    if (strcmp(argv[1], "raw") == 0) {
      if (!raw_round(argv[3])) return 1;
    } else {
      HUB_ID hub = HubOpen(NULL, 0, ei);
      if (hub == NULL) {
        fprintf(stderr, "HubOpen: %s\n", EiGetId(ei));
        return 1;
      }
      HubClose(hub, ei);
    }
  }
  EiClose(ei);
  return 0;
}
