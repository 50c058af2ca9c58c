// Looks at a listed entry from outside, after an open has failed, and
// tells what refused it and what would fix it: the device layer knows its
// own backends' paths, locks and attributes, so front ends need no copy.
#include "device/diagnose.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "device/backends/net/net_detail.hpp"
#include "device/os/deadline.hpp"
#include "device/settings.hpp"

namespace vantro::ftdi {
namespace {

constexpr const char* kRuleHint =
    "install the udev rule 60-vantro-hub.rules that ships with the tools (udev/ in the source tree, "
    "/usr/lib/udev/rules.d in the package), then replug the kit";
// Bounds on the look through /proc for who holds a port.
constexpr int kMaxProcesses = 65536;
constexpr int kMaxFdsPerProcess = 4096;

struct Finding {
  Finding() = default;
  Finding(std::string p, std::string b, std::string pr, std::string d, std::string f)
      : path(std::move(p)), backend(std::move(b)), problem(std::move(pr)), detail(std::move(d)), fix(std::move(f)) {}
  std::string path, backend, problem, detail, fix;
  std::uint32_t code = VDEV_PROBLEM_NONE;
  std::uint32_t uid = 0, gid = 0, mode = 0;
  std::string owner, group;
  int holderPid = 0;
  std::string holderProgram;
  std::string serverSaid;
};

// Device text reaches people: control bytes and non-ASCII shown as \xNN.
std::string Printable(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

// "pid 123 (name), ..." as Holders gives it: the first holder.
void FirstHolder(const std::string& who, Finding& f) {
  int pid = 0;
  char name[64] = {};
  if (std::sscanf(who.c_str(), "pid %d (%63[^)])", &pid, name) >= 1) {
    f.holderPid = pid;
    f.holderProgram = name;
  }
}


std::string GroupName(gid_t gid) {
  if (const group* g = ::getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

bool SessionHasGroup(gid_t gid) {
  if (::getegid() == gid) return true;
  gid_t groups[NGROUPS_MAX];
  const int n = ::getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

// Whether the user's account lists the group (a login after usermod).
bool AccountHasGroup(gid_t gid) {
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) return false;
  int n = NGROUPS_MAX;
  gid_t groups[NGROUPS_MAX];
  if (::getgrouplist(pw->pw_name, pw->pw_gid, groups, &n) < 0) return false;
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

std::string ProcessName(const std::string& pid) {
  std::string comm;
  if (FILE* c = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, c)) comm = buf;
    std::fclose(c);
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  }
  return "pid " + pid + " (" + Printable(comm) + ")";
}

// "pid 123 (name)" for every other process with `path` open, as far as
// /proc lets us see.
std::string Holders(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return "";
  std::string out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return "";
  int seen = 0;
  const std::string self = std::to_string(::getpid());
  while (dirent* d = ::readdir(proc)) {
    if (++seen > kMaxProcesses) break;
    if (d->d_name[0] < '1' || d->d_name[0] > '9' || self == d->d_name) continue;
    const std::string fdDir = std::string("/proc/") + d->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    int n = 0;
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
      if (++n > kMaxFdsPerProcess) break;
      char target[PATH_MAX];
      const ssize_t len = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
      if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)) == real) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (!holds) continue;
    if (!out.empty()) out += ", ";
    out += ProcessName(d->d_name);
  }
  ::closedir(proc);
  return out;
}

// Who holds the flock on `path`, from /proc/locks (the lock itself, where
// the open files in /proc/PID/fd would also name mere readers).
std::string FlockHolders(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  FILE* f = std::fopen("/proc/locks", "r");
  if (!f) return "";
  std::string out;
  char line[256];
  for (int n = 0; n < kMaxProcesses && std::fgets(line, sizeof line, f); ++n) {
    char kind[16], pid[16], where[64];
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1f:4513 0 EOF"; a waiter's line has "->" first.
    if (std::strstr(line, "->") || std::sscanf(line, "%*s %15s %*s %*s %15s %63s", kind, pid, where) != 3) continue;
    if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(where, key) != 0 || std::strcmp(pid, "-1") == 0) continue;
    if (!out.empty()) out += ", ";
    out += ProcessName(pid);
  }
  std::fclose(f);
  return out;
}

void PermissionFinding(Finding& f, const struct stat& st) {
  const std::string group = GroupName(st.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  f.problem = "permission-denied";
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  f.group = group;
  f.owner = ::getpwuid(st.st_uid) ? ::getpwuid(st.st_uid)->pw_name : std::to_string(st.st_uid);
  f.detail = std::string("permission denied: owner ") + (::getpwuid(st.st_uid) ? ::getpwuid(st.st_uid)->pw_name : "?") +
             ", group " + group + ", mode " + mode;
  const bool groupMayUse = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
  if (!groupMayUse) {
    f.fix = "the group may not use it either: " + std::string(kRuleHint);
  } else if (SessionHasGroup(st.st_gid)) {
    f.fix = "you are in group " + group + " already; " + kRuleHint;
  } else if (AccountHasGroup(st.st_gid)) {
    f.fix = "you are in group " + group + ", but this login session is not yet: log out and in again (or run `newgrp " +
            group + "`)";
  } else {
    f.fix = "join group " + group + ": `sudo usermod -aG " + group + " $USER`, then log in again; or " + kRuleHint;
  }
}

// /sys/class/tty/ttyUSBn/device/latency_timer for a ttyUSB port, or "".
std::string LatencyAttribute(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return "";
  const char* base = std::strrchr(real, '/');
  if (!base || std::strncmp(base + 1, "ttyUSB", 6) != 0) return "";
  const std::string attr = std::string("/sys/class/tty/") + (base + 1) + "/device/latency_timer";
  return ::access(attr.c_str(), F_OK) == 0 ? attr : "";
}

Finding LookAtTty(const std::string& path, const std::string& backend) {
  Finding f{path, backend, "", "", ""};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    f.problem = "gone";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    f.detail = n > 0 ? "a link to " + Printable(std::string(target, static_cast<std::size_t>(n))) + ", which is gone"
                     : std::string("it does not exist (") + std::strerror(errno) + ")";
    f.fix = "plug the kit in again (or restart vantro-hubsim), then see `vantro-hub list`; "
            "or name the right port with --port PATH";
    return f;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == EACCES || e == EPERM) {
      PermissionFinding(f, st);
    } else if (e == EBUSY) {
      const std::string who = Holders(path);
      FirstHolder(who, f);
      f.problem = "busy-exclusive";
      f.detail = "busy: the terminal's exclusive flag (TIOCEXCL) is set" +
                 (who.empty() ? std::string(" by a program of another user, or by one that ended without clearing it")
                              : ", held by " + who);
      f.fix = "stop the program that holds it (a serial console or modem manager, perhaps), or replug the kit "
              "(or restart vantro-hubsim); or name another port with --port";
    } else {
      f.problem = "cannot-open";
      f.detail = std::string("cannot be opened: ") + std::strerror(e);
      f.fix = "check the port with `ls -l " + path + "`, or name another with --port";
    }
    return f;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const std::string who = FlockHolders(path);
    FirstHolder(who, f);
    f.problem = "busy-flock";
    f.detail = "busy: another program of this library has it open (flock)" + (who.empty() ? "" : ", " + who);
    f.fix = "stop that program, or name another port with --port";
    ::close(fd);
    return f;
  }
  int excl = 0;
  const bool exclusive = ::ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0;
  ::close(fd);  // also drops our flock
  if (exclusive) {
    const std::string who = Holders(path);
    FirstHolder(who, f);
    f.problem = "busy-exclusive";
    f.detail = "busy: the terminal's exclusive flag (TIOCEXCL) is set" + (who.empty() ? "" : ", held by " + who);
    f.fix = "stop the program that set it, or replug the kit; or name another port with --port";
    return f;
  }
  const std::string attr = LatencyAttribute(path);
  if (!attr.empty() && ::access(attr.c_str(), W_OK) != 0) {
    std::string value;
    if (FILE* a = std::fopen(attr.c_str(), "r")) {
      char buf[16] = {};
      if (std::fgets(buf, sizeof buf, a)) value = buf;
      std::fclose(a);
      while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    }
    if (value != "2") {
      f.problem = "latency-not-writable";
      f.detail = "the latency attribute " + attr + " reads " + Printable(value) + " and may not be written by you";
      f.fix = kRuleHint;
      return f;
    }
  }
  f.problem = "none-found";
  f.detail = "opens here, with no lock held: the library refused it for the reason in the error above";
  return f;
}

Finding LookAtUsb(const std::string& location) {
  unsigned bus = 0, addr = 0;
  char node[64];
  if (std::sscanf(location.c_str(), "%u:%u", &bus, &addr) != 2) return {location, "usb", "unknown", "", ""};
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, addr);
  Finding f{node, "usb", "", "", ""};
  struct stat st;
  if (::stat(node, &st) != 0) {
    f.problem = "gone";
    f.detail = "the USB device is gone";
    f.fix = "plug the kit in again, then see `vantro-hub list`";
    return f;
  }
  const int fd = ::open(node, O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    PermissionFinding(f, st);
    return f;
  }
  if (fd < 0) {
    f.problem = "cannot-open";
    f.detail = std::string("cannot be opened: ") + std::strerror(errno);
    return f;
  }
  ::close(fd);
  f.problem = "none-found";
  f.detail = "opens here: the library refused it for the reason in the error above "
             "(another program may have claimed the bridge)";
  return f;
}

// ASCII lower case, for matching a server's words.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The server's words as one line for people: trailing line ends and
// blanks dropped, everything else outside printable ASCII as \xNN, at most
// kMaxSaidShown characters, "..." where it was cut.
std::string Said(const net::Probe& p) {
  constexpr std::size_t kMaxSaidShown = 120;
  std::string_view s = p.said;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\0'))
    s.remove_suffix(1);
  std::string out;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const std::string one = Printable(s.substr(i, 1));
    if (out.size() + one.size() > kMaxSaidShown) break;
    out += one;
  }
  return out + (p.cut || i < s.size() ? "..." : "");
}

// A remote port: one connection of our own tells nothing listening
// (refused) from no answer (unreachable), and, when the server takes it,
// what it does then: a server that is busy, disabled or cannot open its
// device (ser2net) takes the connection, writes why and closes it. Nothing
// is sent. The wait, at most 1.5 s in all, spends from the listing's open budget,
// so that looking at many entries that never answer is bounded as opening
// them is.
Finding LookAtRemote(const std::string& location, const std::shared_ptr<OpenBudget>& budget) {
  Finding f{location, "net", "", "", ""};
  settings::RemotePort remote;
  if (!settings::ParseRemote(location, remote)) {
    f.problem = "cannot-open";
    f.detail = "not a remote port this library can reach";
    return f;
  }
  constexpr DWORD kConnectMs = 1000, kReadMs = 500;
  std::optional<OpenBudget::Spend> spend;
  if (budget != nullptr) spend.emplace(*budget, OpenBudget::Share::kEntry);
  const DWORD allowed = spend ? spend->Ms() : kConnectMs + kReadMs;
  const DWORD connectMs = allowed / 3 * 2 < kConnectMs ? allowed / 3 * 2 : kConnectMs;
  const DWORD readMs = allowed - connectMs < kReadMs ? allowed - connectMs : kReadMs;
  const net::Probe p = net::ProbeServer(remote, connectMs, readMs);
  using C = net::Probe::Connect;
  switch (p.connect) {
    case C::kRefused:
      f.problem = "remote-refused";
      f.code = VDEV_PROBLEM_REMOTE_REFUSED;
      f.detail = "nothing listens there (connection refused)";
      f.fix = "start the server on that machine, or check the port number; a ser2net connection with "
              "`enable: off` does not listen either";
      return f;
    case C::kUnresolved:
      f.problem = "remote-unreachable";
      f.code = VDEV_PROBLEM_REMOTE_UNREACHABLE;
      f.detail = "the name " + Printable(remote.host) + " does not resolve";
      f.fix = "check the name, or give the address";
      return f;
    case C::kTimedOut:
      f.problem = "remote-unreachable";
      f.code = VDEV_PROBLEM_REMOTE_UNREACHABLE;
      f.detail = "the host does not answer (no reply within " + std::to_string(connectMs) + " ms)";
      f.fix = "check that the machine is on and reachable, its address, and any firewall between";
      return f;
    case C::kUnreachable:
      f.problem = "remote-unreachable";
      f.code = VDEV_PROBLEM_REMOTE_UNREACHABLE;
      f.detail = std::string("the host cannot be reached (") + std::strerror(p.error) + ")";
      f.fix = "check the address, the network and any firewall between";
      return f;
    case C::kNoSocket:
      f.problem = "cannot-open";
      f.detail = std::string("no socket: ") + std::strerror(p.error);
      return f;
    case C::kAccepted:
      break;
  }
  const std::string said = Said(p);
  f.serverSaid = said;
  const std::string quote = " (the server said \"" + said + "\")";
  if (!p.closed) {
    f.problem = "remote-accepts";
    f.detail = "the server takes the connection and keeps it open" + (said.empty() ? "" : quote) +
               ": the port is free now, so the open failed for the reason in the error above";
    f.fix = "check that the hub behind the server is plugged in and powered, and the server's line settings "
            "(9600 baud, 8N1); a client that held the port may have let it go since";
    return f;
  }
  const std::string words = Lower(said);
  if (said.empty()) {
    f.problem = "remote-closed";
    f.code = VDEV_PROBLEM_REMOTE_CLOSED;
    f.detail = "the server closed the connection without a word";
    f.fix = "see the server's log: it may take no more clients, not take this address, or not open its device";
  } else if (words.find("in use") != std::string::npos) {
    f.problem = "remote-busy";
    f.code = VDEV_PROBLEM_REMOTE_BUSY;
    // ser2net: "Port already in use", or "Port's device already in use"
    // when a client of another of its ports holds the same device.
    f.detail = (words.find("device") != std::string::npos ? "the port's device is in use by another client"
                                                           : "the port is in use by another client") +
               quote;
    f.fix = "stop the other client (another machine, or a vantro-hub still running), or wait for it; "
            "ser2net's `kickolduser: true` lets a new client take the port over";
  } else {
    f.problem = "remote-rejected";
    f.code = VDEV_PROBLEM_REMOTE_REJECTED;
    f.detail = "the server took the connection and closed it" + quote;
    if (words.find("device open failure") != std::string::npos) {
      f.fix = "the server cannot open its serial port: on that machine check that the kit is plugged in, the "
              "connector's device path, and that no other program holds it";
    } else if (words.find("denied") != std::string::npos) {
      f.fix = "the server does not take connections from this address: see its allowed addresses (ser2net: remaddr)";
    } else {
      f.fix = "see the server's log and its configuration of that port";
    }
  }
  return f;
}

void Put(char* dst, std::size_t cap, const std::string& src) {
  const std::size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  std::memset(dst + n, 0, cap - n);
}

std::uint32_t CodeOf(const std::string& problem) {
  if (problem == "gone") return VDEV_PROBLEM_GONE;
  if (problem == "permission-denied") return VDEV_PROBLEM_PERMISSION;
  if (problem.rfind("busy", 0) == 0) return VDEV_PROBLEM_BUSY;
  if (problem == "latency-not-writable") return VDEV_PROBLEM_LATENCY;
  if (problem == "none-found") return VDEV_PROBLEM_NONE;
  return VDEV_PROBLEM_CANNOT_OPEN;
}

}  // namespace

FT_STATUS Diagnose(const DeviceEntry& entry, VDEV_DIAGNOSIS& out) noexcept {
  return Guarded([&]() -> FT_STATUS {
    Finding f;
    if (entry.backend == "usb") {
      f = LookAtUsb(entry.location);
    } else if (entry.backend == "net") {
      f = LookAtRemote(entry.location, entry.openBudget);
    } else {
      f = LookAtTty(entry.location, entry.backend);
    }
    const std::uint32_t code = f.code != VDEV_PROBLEM_NONE ? f.code : CodeOf(f.problem);
    out.problem = code;
    out.ownerUid = f.uid;
    out.groupGid = f.gid;
    out.mode = f.mode;
    out.holderPid = f.holderPid;
    Put(out.problemName, sizeof out.problemName, f.problem);
    Put(out.owner, sizeof out.owner, f.owner);
    Put(out.group, sizeof out.group, f.group);
    Put(out.holderProgram, sizeof out.holderProgram, f.holderProgram);
    Put(out.detail, sizeof out.detail, f.detail);
    Put(out.fix, sizeof out.fix, f.fix);
    Put(out.serverSaid, sizeof out.serverSaid, f.serverSaid);
    return FT_OK;
  });
}

}  // namespace vantro::ftdi
