/* The floor under BM_HubOpenDefaultBackends: the system calls that one
 * HubOpen + HubClose makes on a pseudo-terminal (device-list lock, the
 * listing's look for a USB bus, open, raw mode, the purge, learning burst,
 * restore, unlock; RTS/CTS sets nothing on a pseudo-terminal, and one named
 * under /dev/pts needs no fstat),
 * replayed with no library code, in alternating batches with the raw round
 * of the benchmark (open, raw mode, version query, close). Prints wall and
 * CPU time per round of each and their ratios.
 *   vantro_open_floor PATH [SKIP]
 * SKIP leaves groups out, to price them: 1 the device-list lock, 2 the
 * listing, 4 the open's purge, 16 the restore at close.
 * Keep it in step with the library's calls (strace of vantro_open_loop). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static const char *g_path;
static const char *g_lock = "/tmp/vantro-open-floor.lock";
static int g_lockFd = -1;
static int g_skip;

static double Ns(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* Reads until `packets` whole replies have come, each wait bounded by 1 s. */
static int ReadReplies(int fd, int packets, int pollFirst) {
  uint8_t buf[4096];
  size_t have = 0, at = 0;
  while (packets > 0) {
    if (pollFirst) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return 0;
    }
    pollFirst = 1;
    const ssize_t r = read(fd, buf + have, sizeof buf - have);
    if (r <= 0) return 0;
    have += (size_t)r;
    while (packets > 0 && at + 4 <= have && at + 4 + (size_t)(buf[at + 2] | buf[at + 3] << 8) <= have) {
      at += 4 + (size_t)(buf[at + 2] | buf[at + 3] << 8);
      --packets;
    }
    if (have == sizeof buf) return 0;
  }
  return 1;
}

static int Lib(void) {
  struct stat st;
  int excl = 0, dir;
  if (!(g_skip & 1)) {
    flock(g_lockFd, LOCK_EX | LOCK_NB);
    lstat(g_lock, &st);
  }
  /* Where there is no USB bus (this container), one look serves every
   * backend. */
  if (!(g_skip & 2) && stat("/sys/bus/usb", &st) == 0) {
    const char *dirs[] = {"/sys/bus/usb-serial/devices", "/sys/bus/usb/drivers/cdc_acm", "/sys/bus/usb/devices"};
    for (int i = 0; i < 3; ++i) {
      if ((dir = open(dirs[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0) close(dir);
    }
  }
  const int fd = open(g_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct termios saved, t;
  if (strncmp(g_path, "/dev/pts/", 9) != 0) fstat(fd, &st);  /* a /dev/pts name tells by itself */
  ioctl(fd, TCGETS, &saved);
  flock(fd, LOCK_EX | LOCK_NB);
  ioctl(fd, TIOCGEXCL, &excl);
  t = saved;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  ioctl(fd, TCSETS, &t);
  if (!(g_skip & 4)) ioctl(fd, TCFLSH, TCIOFLUSH);
  if (!(g_skip & 1)) flock(g_lockFd, LOCK_UN);
  /* The learning burst: type, name, version, version, name, type, and the
   * version query riding along. */
  static const uint8_t kTypes[7] = {121, 122, 123, 123, 122, 121, 123};
  uint8_t burst[28];
  for (int i = 0; i < 7; ++i) {
    burst[4 * i] = 1 << 4 | 2;
    burst[4 * i + 1] = kTypes[i];
    burst[4 * i + 2] = burst[4 * i + 3] = 0;
  }
  const struct iovec iov = {burst, sizeof burst};
  const int ok = writev(fd, &iov, 1) == (ssize_t)sizeof burst && ReadReplies(fd, 7, 1);
  if (!(g_skip & 16)) ioctl(fd, TCSETS, &saved);
  flock(fd, LOCK_UN);
  close(fd);
  return ok;
}

static int Raw(void) {
  const int fd = open(g_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct termios t;
  int ok = tcgetattr(fd, &t) == 0;
  cfmakeraw(&t);
  ok = ok && tcsetattr(fd, TCSANOW, &t) == 0;
  const uint8_t cmd[4] = {1 << 4 | 2, 123, 0, 0};
  ok = ok && write(fd, cmd, sizeof cmd) == (ssize_t)sizeof cmd && ReadReplies(fd, 1, 1);
  close(fd);
  return ok;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vantro_open_floor PATH [SKIP]\n");
    return 2;
  }
  g_path = argv[1];
  g_skip = argc > 2 ? atoi(argv[2]) : 0;
  g_lockFd = open(g_lock, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (g_lockFd < 0) return 1;
  enum { kBatch = 100, kBatches = 20 };
  double lw = 0, lc = 0, rw = 0, rc = 0;
  for (int i = 0; i < kBatch; ++i) {
    if (!Lib() || !Raw()) return 1;
  }
  for (int b = 0; b < kBatches; ++b) {
    double w = Ns(CLOCK_MONOTONIC), c = Ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kBatch; ++i) {
      if (!Lib()) return 1;
    }
    lw += Ns(CLOCK_MONOTONIC) - w;
    lc += Ns(CLOCK_THREAD_CPUTIME_ID) - c;
    w = Ns(CLOCK_MONOTONIC);
    c = Ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kBatch; ++i) {
      if (!Raw()) return 1;
    }
    rw += Ns(CLOCK_MONOTONIC) - w;
    rc += Ns(CLOCK_THREAD_CPUTIME_ID) - c;
  }
  const double n = kBatch * kBatches * 1e3;
  printf("skip %d: replay %.1f us wall, %.1f us CPU; raw %.1f us wall, %.1f us CPU; ratio %.2f, cpu_ratio %.2f\n",
         g_skip, lw / n, lc / n, rw / n, rc / n, lw / rw, lc / rc);
  close(g_lockFd);
  unlink(g_lock);
  return 0;
}
