/* The least a proxy between two pseudo-terminals can do: one poll on both
 * sides, each read written on at once, nothing decoded or logged. The floor
 * of BM_HubReadRegTrace (bench/README.md).
 * Usage: vantro_pty_forward REAL LINK; serves a terminal at the symlink
 * LINK, forwards to and from the terminal REAL until a signal ends it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

static int Raw(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t);
}

/* Blocking writes: the benchmark's packets are a few bytes. */
static int WriteAll(int fd, const char *p, ssize_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, (size_t)n);
    if (w <= 0) return -1;
    p += w;
    n -= w;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s REAL LINK\n", argv[0]);
    return 2;
  }
  const int real = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (real < 0 || master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || Raw(real) != 0) return 1;
  const char *name = ptsname(master);
  const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;  /* held: no hang-up */
  if (slave < 0 || Raw(slave) != 0 || symlink(name, argv[2]) != 0) return 1;
  struct pollfd fds[2] = {{master, POLLIN, 0}, {real, POLLIN, 0}};
  char buf[4096];
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || WriteAll(fds[1 - i].fd, buf, n) != 0) return 1;
    }
  }
}
