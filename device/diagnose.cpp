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

// A remote port: one connect within a short bound tells refused from
// unreachable. Names are not resolved here (that needs the listing's
// resolver and its bound); numeric hosts and localhost are tried. The wait
// is at most a second, and spends from the listing's open budget, so that
// looking at many entries that never answer is bounded as opening them is.
Finding LookAtRemote(const std::string& location, const std::shared_ptr<OpenBudget>& budget) {
  Finding f{location, "net", "", "", ""};
  settings::RemotePort remote;
  if (!settings::ParseRemote(location, remote)) {
    f.problem = "cannot-open";
    f.detail = "not a remote port this library can reach";
    return f;
  }
  std::string host = remote.host == "localhost" ? "127.0.0.1" : remote.host;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(remote.port);
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(remote.port);
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) len = sizeof *a4;
  }
  if (len == 0) {
    f.problem = "remote";
    f.detail = "a remote port by name: the library could not connect to it, or the server refused it";
    f.fix = "check that the name resolves and that the server runs and serves that port";
    return f;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    f.problem = "cannot-open";
    f.detail = std::string("no socket: ") + std::strerror(errno);
    return f;
  }
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      std::optional<OpenBudget::Spend> spend;
      if (budget != nullptr) spend.emplace(*budget, OpenBudget::Share::kEntry);
      const DWORD waitMs = spend && spend->Ms() < 1000 ? spend->Ms() : 1000;
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(waitMs));
      err = ETIMEDOUT;
      if (r > 0) {
        socklen_t el = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
      }
    }
  }
  ::close(fd);
  if (err == 0) {
    f.problem = "remote-accepts";
    f.detail = "the server accepts connections: it refused the port to this library (busy with another client?)";
    f.fix = "see the server's own log; stop the other client, or let the server take the port over";
  } else if (err == ECONNREFUSED) {
    f.problem = "remote-refused";
    f.code = VDEV_PROBLEM_REMOTE_REFUSED;
    f.detail = "the server refused the connection: nothing listens on that port";
    f.fix = "start the server, or check the port number";
  } else {
    f.problem = "remote-unreachable";
    f.code = VDEV_PROBLEM_REMOTE_UNREACHABLE;
    f.detail = std::string("the server cannot be reached: ") + std::strerror(err);
    f.fix = "check the address, the network and any firewall between";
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
    return FT_OK;
  });
}

}  // namespace vantro::ftdi
