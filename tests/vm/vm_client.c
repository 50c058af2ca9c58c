/* The library in the guest, through its public header only. Each check
 * prints "ok NAME" or "FAIL NAME: why"; the exit status is the number of
 * failures. "VMCTL unplug" and "VMCTL replug" lines ask the host to pull or
 * put back the emulated bridge.
 *
 *   vm_client [--uid N --gids G,G...] COMMAND [ARG]
 *     pcom      open by the bridge's ID and description (no thread, no socket, a forked
 *               child's close), every transaction path
 *     hub       HubOpen (the port relabelled by VANTRO_SERIAL_PORTS) and every hub command
 *     twice     second open, devNum 2, the usb backend next to a held tty
 *     hold S    open and keep the bridge S seconds ("held" once open)
 *     absent    an open that must find nothing
 *     exec P..  run program P with the privileges dropped
 *     cycles N  N rounds of open, transaction, close lose nothing
 *     leak      loses memory on purpose (the leak check must catch it)
 *     unplug    pull the bridge mid-transaction and while idle, then put it back
 *     bench N   N HubReadReg round trips against a raw termios loop on ttyUSB0
 *     benchpcom N  the same transaction through PComOpen, on any backend
 *     raw N     the raw termios loop alone
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "VantroDll.h"

#define BRIDGE_ID 0x04036001u
#define BRIDGE_DESC "QEMU USB SERIAL"
#define HUB_ADDR 2u

static int failures;
static EI_ID ei;

static void Check(int ok, const char *name, const char *why) {
  if (ok) {
    printf("ok %s\n", name);
  } else {
    printf("FAIL %s: %s\n", name, why);
    ++failures;
  }
  fflush(stdout);
}

static const char *Err(void) { return EiGetId(ei); }
static int ErrIs(const char *id) { return EiErrIs(ei, id) == 1; }

static double NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

/* Open descriptors, but for the device-list lock's file, which a process
 * keeps open from its first open on. */
static int FdCount(void) {
  static const char kLock[] = "/OrvaneFtdiDeviceListSem.lock";
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == NULL) return -1;
  for (struct dirent *e; (e = readdir(d)) != NULL;) {
    if (e->d_name[0] == '.') continue;
    char path[64], target[256];
    snprintf(path, sizeof path, "/proc/self/fd/%.32s", e->d_name);
    const ssize_t len = readlink(path, target, sizeof target - 1);
    const size_t k = sizeof kLock - 1;
    n += !(len >= (ssize_t)k && memcmp(target + len - k, kLock, k) == 0);
  }
  closedir(d);
  return n;
}

static int TaskCount(void) {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == NULL) return -1;
  for (struct dirent *e; (e = readdir(d)) != NULL;) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

/* Descriptors that are sockets (a netlink socket among them). */
static int SocketCount(void) {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == NULL) return -1;
  for (struct dirent *e; (e = readdir(d)) != NULL;) {
    char path[64], target[64];
    snprintf(path, sizeof path, "/proc/self/fd/%.32s", e->d_name);
    const ssize_t len = readlink(path, target, sizeof target - 1);
    if (len > 0) {
      target[len] = '\0';
      n += strncmp(target, "socket:", 7) == 0;
    }
  }
  closedir(d);
  return n;
}

/* Descriptors of the port itself: its tty or its usbfs node. */
static int PortFdCount(void) {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == NULL) return -1;
  for (struct dirent *e; (e = readdir(d)) != NULL;) {
    char path[64], target[64];
    snprintf(path, sizeof path, "/proc/self/fd/%.32s", e->d_name);
    const ssize_t len = readlink(path, target, sizeof target - 1);
    if (len > 0) {
      target[len] = '\0';
      n += strncmp(target, "/dev/bus/usb/", 13) == 0 || strncmp(target, "/dev/ttyUSB", 11) == 0;
    }
  }
  closedir(d);
  return n;
}

/* A child forked with the port open keeps no descriptor of it once it has
 * closed its copy, and touches nothing of the parent's: the caller checks
 * that the port still answers. */
static void CheckForkedClose(PCOM_ID com) {
  Check(PortFdCount() == 1, "the port is one descriptor", "another count");
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    /* None is left from the fork on, and closing changes nothing. */
    const int held = PortFdCount();
    _exit(held == 0 && PComClose(com, ei) == 0 && PortFdCount() == 0 ? 0 : 1);
  }
  int st = 0;
  const int waited = pid > 0 && waitpid(pid, &st, 0) == pid;
  Check(waited && WIFEXITED(st) && WEXITSTATUS(st) == 0, "a forked child closes its copy", "the child failed");
}

static PCOM_ID OpenBridge(uint32_t devNum, uint32_t defTimeout) {
  PCOM_SPECS s;
  PComInitSpecs(&s, sizeof s);
  s.usbId = BRIDGE_ID;
  s.devType = BRIDGE_DESC;
  s.devNum = devNum;
  s.defTimeout = defTimeout;
  return PComOpen(&s, sizeof s, ei);
}

static int ReadAttr(const char *path) {
  FILE *f = fopen(path, "r");
  int v = -1;
  if (f == NULL) return -1;
  if (fscanf(f, "%d", &v) != 1) v = -1;
  fclose(f);
  return v;
}

/* The latency attribute and RTS/CTS as the kernel's driver holds them; only
 * the serial backend leaves them to the driver. Root may look at a terminal
 * that an open made exclusive. */
static void CheckSerialSettings(void) {
  const char *be = getenv("VANTRO_BACKENDS");
  if (be == NULL || strcmp(be, "serial") != 0) return;
  const int latency = ReadAttr("/sys/bus/usb-serial/devices/ttyUSB0/latency_timer");
  const int want = getenv("VM_LATENCY_MAX") ? atoi(getenv("VM_LATENCY_MAX")) : 2;
  char why[64];
  snprintf(why, sizeof why, "reads %d", latency);
  Check(latency >= 1 && latency <= want, getenv("VM_LATENCY_MAX") ? "latency at most 2 ms" : "latency attribute 2",
        why);
  if (geteuid() != 0) return;
  const int fd = open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_NONBLOCK);
  struct termios t;
  Check(fd >= 0 && tcgetattr(fd, &t) == 0 && (t.c_cflag & CRTSCTS) != 0, "rts/cts set", "CRTSCTS clear");
  if (fd >= 0) close(fd);
}

/* Every transaction path: fixed and variable replies, with and without a
 * time-out, the generic queries, and the hub's commands by number. */
static void Transactions(PCOM_ID com, const char *tag) {
  char name[96], buf[128];
  uint8_t reg[2] = {0x10, 0x00}, wr[4] = {0x10, 0x00, 0x5A, 0}, v = 0, data[256];
  int32_t r;
  snprintf(name, sizeof name, "%s type", tag);
  r = PComGetDevType(com, HUB_ADDR, buf, sizeof buf, ei);
  Check(r >= 0 && strcmp(buf, "QX4031X") == 0, name, Err());
  snprintf(name, sizeof name, "%s name", tag);
  Check(PComGetDevName(com, HUB_ADDR, buf, sizeof buf, ei) >= 0 && strcmp(buf, "Hub") == 0, name, Err());
  snprintf(name, sizeof name, "%s version", tag);
  Check(PComGetDevVer(com, HUB_ADDR, buf, sizeof buf, ei) >= 0 && strstr(buf, "CBX200") != NULL, name, Err());
  snprintf(name, sizeof name, "%s device error", tag);
  Check(PComGetDevErr(com, HUB_ADDR, ei) >= 0, name, Err());
  snprintf(name, sizeof name, "%s write-reg", tag);
  Check(PComCmdAndReply(com, HUB_ADDR, 3, wr, 4, NULL, 0, ei) == 0, name, Err());
  snprintf(name, sizeof name, "%s read-reg", tag);
  Check(PComCmdAndReplyT(com, HUB_ADDR, 2, reg, 2, &v, 1, 1000, ei) == 0 && v == 0x5A, name, Err());
  snprintf(name, sizeof name, "%s data", tag);
  Check(PComCmdAndVarReply(com, HUB_ADDR, 1, NULL, 0, data, sizeof data, ei) >= 0, name, Err());
  snprintf(name, sizeof name, "%s version var-T", tag);
  r = PComCmdAndVarReplyT(com, HUB_ADDR, 123, NULL, 0, buf, sizeof buf - 1, 1000, ei);
  Check(r > 0, name, Err());
  snprintf(name, sizeof name, "%s error reply", tag);
  Check(PComCmdAndReply(com, HUB_ADDR, 99, NULL, 0, NULL, 0, ei) == -1 && EiGroupIs(ei, "HubHostInterfaceErr") == 1,
        name, Err());
  snprintf(name, sizeof name, "%s set timeout", tag);
  Check(PComSetDefTimeout(com, 3000, ei) == 0, name, Err());
}

static int CmdPcom(void) {
  const int fds = FdCount();
  PCOM_ID com = OpenBridge(1, 2000);
  Check(com != NULL, "open by id and description", Err());
  if (com == NULL) return failures;
  CheckSerialSettings();
  char why[64];
  snprintf(why, sizeof why, "%d threads, %d sockets", TaskCount(), SocketCount());
  Check(TaskCount() == 1 && SocketCount() == 0, "no thread and no socket while open", why);
  CheckForkedClose(com);
  Transactions(com, "pcom");
  Check(PComClose(com, ei) == 0, "close", Err());
  Check(FdCount() == fds, "no descriptor left", "count differs");
  return failures;
}

static int CmdHub(void) {
  HUB_ID hub = HubOpen(NULL, 0, ei);
  Check(hub != NULL, "hub open", Err());
  if (hub == NULL) return failures;
  CheckSerialSettings();
  char ver[128];
  uint8_t data[512], rssi[2], params[3] = {1, 2, 3}, cfg[3] = {1, 2, 3};
  Check(HubGetVer(hub, ver, sizeof ver, ei) >= 0 && strstr(ver, "CBX200") != NULL, "hub version", Err());
  Check(HubGetData(hub, data, sizeof data, ei) >= 0, "hub data", Err());
  Check(HubWriteReg(hub, 0x20, 0xA5, ei) == 0, "hub write-reg", Err());
  Check(HubReadReg(hub, 0x20, ei) == 0xA5, "hub read-reg", Err());
  Check(HubRssi(hub, params, 0, rssi, sizeof rssi, ei) >= 0, "hub rssi", Err());
  Check(HubCal(hub, 0, ei) == 0, "hub cal", Err());
  Check(HubSetConfig(hub, cfg, sizeof cfg, ei) == 0, "hub config", Err());
  Check(HubClose(hub, ei) == 0, "hub close", Err());
  return failures;
}

/* A reply that comes after its call gave up, on the real ttyUSB0: the host's
 * simulator delays every read of register 0x7777 by 600 ms (--fault
 * delay=600,reg=0x7777). Each such read with a 200 ms time-out fails with
 * ReceiveTimeout, and no later read returns another read's value. */
static int CmdLate(int rounds) {
  PCOM_ID com = OpenBridge(1, 200);
  Check(com != NULL, "open for late replies", Err());
  if (com == NULL) return failures;
  uint8_t hotSet[4] = {0x77, 0x77, 0xEE, 0};
  Check(PComCmdAndReply(com, HUB_ADDR, 3, hotSet, 4, NULL, 0, ei) == 0, "set the late register", Err());
  for (uint8_t reg = 0x30; reg < 0x34; ++reg) {
    uint8_t wr[4] = {reg, 0x00, (uint8_t)(0x40 + reg), 0};
    Check(PComCmdAndReply(com, HUB_ADDR, 3, wr, 4, NULL, 0, ei) == 0, "set a register", Err());
  }
  int wrong = 0, timedOut = 0, good = 0;
  for (int i = 0; i < rounds; ++i) {
    uint8_t hot[2] = {0x77, 0x77}, v = 0;
    if (PComCmdAndReply(com, HUB_ADDR, 2, hot, 2, &v, 1, ei) == -1 && ErrIs("PComLibErr.ReceiveTimeout")) ++timedOut;
    for (int k = 0; k < 12; ++k) {
      const uint8_t reg = (uint8_t)(0x30 + k % 4);
      uint8_t rd[2] = {reg, 0x00};
      v = 0;
      if (PComCmdAndReply(com, HUB_ADDR, 2, rd, 2, &v, 1, ei) != 0) continue;
      if (v == (uint8_t)(0x40 + reg)) ++good;
      else ++wrong;
    }
  }
  char why[96];
  snprintf(why, sizeof why, "%d wrong, %d timed out of %d, %d good", wrong, timedOut, rounds, good);
  Check(wrong == 0, "no read returns another read's value", why);
  Check(timedOut == rounds, "every late read times out", why);
  Check(good >= rounds * 6, "reads after the late ones work again", why);
  printf("BENCH late replies: %s\n", why);
  Check(PComClose(com, ei) == 0, "close after late replies", Err());
  return failures;
}

/* Open, one transaction, close, over and over: no descriptor is kept (and
 * LeakSanitizer, which this program is built with, finds no memory lost at
 * exit). */
static int CmdCycles(int rounds) {
  uint8_t reg[2] = {0x10, 0x00}, v;
  const int fds = FdCount();
  int opened = 0;
  for (int i = 0; i < rounds; ++i) {
    PCOM_ID com = OpenBridge(1, 2000);
    if (com == NULL) break;
    opened += PComCmdAndReply(com, HUB_ADDR, 2, reg, 2, &v, 1, ei) == 0;
    PComClose(com, ei);
  }
  Check(opened == rounds, "open, transaction and close over and over", Err());
  char why[64];
  snprintf(why, sizeof why, "fds %d -> %d", fds, FdCount());
  Check(FdCount() == fds, "no descriptor kept over open and close", why);
  return failures;
}

/* Loses memory on purpose: shows that the leak check works in the guest. */
static void *volatile lost;
static int CmdLeak(void) {
  lost = malloc(4000);
  lost = NULL;
  return 0;
}

static int CmdTwice(void) {
  PCOM_ID first = OpenBridge(1, 2000);
  Check(first != NULL, "first open", Err());
  if (first == NULL) return failures;
  PCOM_ID second = OpenBridge(1, 2000);
  Check(second == NULL && ErrIs("PComLibErr.CouldNotFindDev"), "second open refused", second ? "opened" : Err());
  PCOM_ID two = OpenBridge(2, 2000);
  Check(two == NULL && ErrIs("PComLibErr.CouldNotFindDev"), "devNum 2 refused", two ? "opened" : Err());
  const char *be = getenv("VANTRO_BACKENDS");
  char saved[32];
  snprintf(saved, sizeof saved, "%s", be ? be : "");
  if (strcmp(saved, "usb") != 0) {
    /* The usb backend would take the bridge from the driver under our tty. */
    setenv("VANTRO_BACKENDS", "usb", 1);
    PCOM_ID other = OpenBridge(1, 2000);
    Check(other == NULL && ErrIs("PComLibErr.CouldNotFindDev"), "usb open of a held tty refused",
          other ? "opened" : Err());
    if (saved[0]) setenv("VANTRO_BACKENDS", saved, 1); else unsetenv("VANTRO_BACKENDS");
  }
  char buf[64];
  Check(PComGetDevName(first, HUB_ADDR, buf, sizeof buf, ei) >= 0, "first still answers", Err());
  Check(PComClose(first, ei) == 0, "close", Err());
  if (second) PComClose(second, NULL);
  if (two) PComClose(two, NULL);
  return failures;
}

static int CmdHold(int seconds) {
  PCOM_ID com = OpenBridge(1, 2000);
  Check(com != NULL, "hold open", Err());
  if (com == NULL) return failures;
  printf("held\n");
  fflush(stdout);
  for (int i = 0; i < seconds * 10; ++i) {
    usleep(100000);
    if (access("/tmp/vm-release", F_OK) == 0) break;
  }
  char buf[64];
  Check(PComGetDevName(com, HUB_ADDR, buf, sizeof buf, ei) >= 0, "held still answers", Err());
  Check(PComClose(com, ei) == 0, "hold close", Err());
  return failures;
}

static int CmdAbsent(void) {
  PCOM_ID com = OpenBridge(1, 2000);
  Check(com == NULL && ErrIs("PComLibErr.CouldNotFindDev"), "open finds nothing", com ? "opened" : Err());
  if (com) PComClose(com, NULL);
  return failures;
}

static int Present(void) {
  const char *be = getenv("VANTRO_BACKENDS");
  struct stat st;
  if (be != NULL && strcmp(be, "usb") == 0) return stat("/sys/bus/usb/devices/1-1/idVendor", &st) == 0;
  return stat("/dev/ttyUSB0", &st) == 0;
}

static int WaitPresent(int want, int ms) {
  for (double end = NowMs() + ms; NowMs() < end; usleep(20000)) {
    if (Present() == want) return 1;
  }
  return 0;
}

static void Ask(const char *what) {
  printf("VMCTL %s\n", what);
  fflush(stdout);
}

/* A call that fails because the bridge is gone: within its time-out, with
 * FailedFtRead or FailedFtWrite. */
static void CheckGoneCall(int32_t r, double took, double timeoutMs, const char *name) {
  char why[160];
  snprintf(why, sizeof why, "result %d after %.0f ms: %s", r, took, Err());
  Check(r == -1 && took < timeoutMs + 500 &&
            (ErrIs("PComLibErr.FailedFtRead") || ErrIs("PComLibErr.FailedFtWrite")),
        name, why);
}

/* One round: pulled in the middle of a transaction, then while idle; put
 * back after each. */
static void UnplugRound(void) {
  uint8_t reg[2] = {0x10, 0x00}, v;
  PCOM_ID com = OpenBridge(1, 2000);
  Check(com != NULL, "open for mid-transaction unplug", Err());
  if (com == NULL) return;
  /* Back-to-back transactions until one fails. */
  Ask("unplug");
  int32_t r = 0;
  double took = 0;
  for (double end = NowMs() + 15000; r >= 0 && NowMs() < end;) {
    const double start = NowMs();
    r = PComCmdAndReplyT(com, HUB_ADDR, 2, reg, 2, &v, 1, 1500, ei);
    took = NowMs() - start;
  }
  CheckGoneCall(r, took, 1500, "mid-transaction unplug");
  double start = NowMs();
  r = PComCmdAndReplyT(com, HUB_ADDR, 2, reg, 2, &v, 1, 1500, ei);
  CheckGoneCall(r, NowMs() - start, 1500, "next call while unplugged");
  Check(PComClose(com, ei) == 0, "close after unplug", Err());
  Check(WaitPresent(0, 10000), "bridge gone", "still there");
  com = OpenBridge(1, 2000);
  Check(com == NULL && ErrIs("PComLibErr.CouldNotFindDev"), "open while unplugged", com ? "opened" : Err());
  if (com) PComClose(com, NULL);
  Ask("replug");
  Check(WaitPresent(1, 15000), "bridge back", "not back");
  usleep(300000);

  com = OpenBridge(1, 2000);
  Check(com != NULL, "open after replug", Err());
  if (com == NULL) return;
  Check(PComCmdAndReplyT(com, HUB_ADDR, 2, reg, 2, &v, 1, 1500, ei) == 0, "call after replug", Err());
  Ask("unplug");
  Check(WaitPresent(0, 10000), "bridge gone while idle", "still there");
  usleep(200000);
  start = NowMs();
  r = PComCmdAndReplyT(com, HUB_ADDR, 2, reg, 2, &v, 1, 1500, ei);
  CheckGoneCall(r, NowMs() - start, 1500, "idle unplug");
  Check(PComClose(com, ei) == 0, "close after idle unplug", Err());
  Ask("replug");
  Check(WaitPresent(1, 15000), "bridge back again", "not back");
  usleep(300000);
  com = OpenBridge(1, 2000);
  Check(com != NULL, "open after second replug", Err());
  if (com != NULL) {
    Check(PComCmdAndReplyT(com, HUB_ADDR, 2, reg, 2, &v, 1, 1500, ei) == 0, "call after second replug", Err());
    PComClose(com, NULL);
  }
}

static int CmdUnplug(void) {
  const int fds = FdCount();
  UnplugRound();
  char why[64];
  snprintf(why, sizeof why, "fds %d -> %d", fds, FdCount());
  Check(FdCount() == fds, "no descriptor kept over unplug", why);
  return failures;
}

static int RawRoundTrip(int fd, const uint8_t *cmd, size_t n, uint8_t *reply, size_t want) {
  if (write(fd, cmd, n) != (ssize_t)n) return -1;
  size_t got = 0;
  while (got < want) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return -1;
    const ssize_t r = read(fd, reply + got, want - got);
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

static int OpenRaw(void) {
  const int fd = open("/dev/ttyUSB0", O_RDWR | O_NOCTTY);
  struct termios t;
  if (fd < 0 || tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD | CRTSCTS;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return -1;
  tcflush(fd, TCIOFLUSH);
  return fd;
}

/* The same bytes as HubReadReg by hand: command header and register
 * address; reply header and one byte. Mean ms per round trip. */
static double RawLoop(int rounds) {
  const int fd = OpenRaw();
  const uint8_t cmd[6] = {0x12, 2, 2, 0, 0x10, 0};
  uint8_t reply[5];
  int ok = fd >= 0;
  const double start = NowMs();
  for (int i = 0; i < rounds && ok; ++i) ok = RawRoundTrip(fd, cmd, sizeof cmd, reply, sizeof reply) == 0;
  const double ms = (NowMs() - start) / rounds;
  Check(ok, "raw termios loop", strerror(errno));
  if (fd >= 0) close(fd);
  return ms;
}

static int CmdRaw(int rounds) {
  printf("BENCH raw_termios rounds=%d latency_attr=%d ms=%.3f\n", rounds,
         ReadAttr("/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"), RawLoop(rounds));
  return failures;
}

/* HubReadReg's transaction through PComOpen, for the usb backend (HubOpen
 * looks for the hub's own USB ID, which the emulated bridge cannot carry). */
static int CmdBenchPcom(int rounds) {
  PCOM_ID com = OpenBridge(1, 2000);
  Check(com != NULL, "bench open", Err());
  if (com == NULL) return failures;
  uint8_t reg[2] = {0x10, 0x00}, v;
  int ok = 1;
  const double start = NowMs();
  for (int i = 0; i < rounds && ok; ++i) ok = PComCmdAndReply(com, HUB_ADDR, 2, reg, 2, &v, 1, ei) == 0;
  const double ms = (NowMs() - start) / rounds;
  Check(ok, "bench read-reg transactions", Err());
  PComClose(com, ei);
  const char *be = getenv("VANTRO_BACKENDS");
  printf("BENCH pcom_read_reg backend=%s rounds=%d ms=%.3f\n", be ? be : "default", rounds, ms);
  return failures;
}

static int CmdBench(int rounds) {
  HUB_ID hub = HubOpen(NULL, 0, ei);
  Check(hub != NULL, "bench hub open", Err());
  if (hub == NULL) return failures;
  double start = NowMs();
  int ok = 1;
  for (int i = 0; i < rounds && ok; ++i) ok = HubReadReg(hub, 0x10, ei) >= 0;
  const double lib = (NowMs() - start) / rounds;
  Check(ok, "bench HubReadReg", Err());
  HubClose(hub, ei);

  const double raw = RawLoop(rounds);
  printf("BENCH rounds=%d latency_attr=%d HubReadReg_ms=%.3f raw_termios_ms=%.3f\n", rounds,
         ReadAttr("/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"), lib, raw);
  return failures;
}

static void DropPrivileges(uid_t uid, const char *gids) {
  gid_t list[8];
  int n = 0;
  for (char *s = (char *)gids; s && *s && n < 8;) {
    list[n++] = (gid_t)strtoul(s, &s, 10);
    if (*s == ',') ++s;
  }
  if (setgroups((size_t)n, list) != 0 || setgid(n ? list[0] : uid) != 0 || setuid(uid) != 0) {
    perror("vm_client: dropping privileges");
    exit(100);
  }
  prctl(PR_SET_DUMPABLE, 1);  /* the leak check traces this process */
}

int main(int argc, char **argv) {
  int i = 1;
  if (i + 3 < argc && strcmp(argv[i], "--uid") == 0 && strcmp(argv[i + 2], "--gids") == 0) {
    DropPrivileges((uid_t)atoi(argv[i + 1]), argv[i + 3]);
    i += 4;
  }
  if (i >= argc) {
    fprintf(stderr, "usage: vm_client [--uid N --gids G,...] pcom|hub|twice|hold S|unplug|bench N\n");
    return 100;
  }
  if (strcmp(argv[i], "exec") == 0 && i + 1 < argc) {
    execvp(argv[i + 1], argv + i + 1);
    perror("vm_client: exec");
    return 100;
  }
  ei = EiOpen(NULL, 0);
  const char *cmd = argv[i];
  const int arg = i + 1 < argc ? atoi(argv[i + 1]) : 0;
  int r = 100;
  if (strcmp(cmd, "pcom") == 0) r = CmdPcom();
  else if (strcmp(cmd, "hub") == 0) r = CmdHub();
  else if (strcmp(cmd, "twice") == 0) r = CmdTwice();
  else if (strcmp(cmd, "hold") == 0) r = CmdHold(arg);
  else if (strcmp(cmd, "absent") == 0) r = CmdAbsent();
  else if (strcmp(cmd, "unplug") == 0) r = CmdUnplug();
  else if (strcmp(cmd, "cycles") == 0) r = CmdCycles(arg > 0 ? arg : 10);
  else if (strcmp(cmd, "leak") == 0) r = CmdLeak();
  else if (strcmp(cmd, "bench") == 0) r = CmdBench(arg > 0 ? arg : 200);
  else if (strcmp(cmd, "benchpcom") == 0) r = CmdBenchPcom(arg > 0 ? arg : 200);
  else if (strcmp(cmd, "raw") == 0) r = CmdRaw(arg > 0 ? arg : 200);
  else if (strcmp(cmd, "late") == 0) r = CmdLate(arg > 0 ? arg : 5);
  if (failures) printf("last error: %s\n", EiGetMsg(ei));
  EiClose(ei);
  return r;
}
