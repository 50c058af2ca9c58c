#include "child_trace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

// System call numbers no kernel has: they fail with ENOSYS and mark where a
// counted region begins (first argument: its repetitions) and ends.
constexpr long kBegin = 0x7F00A1;
constexpr long kEnd = 0x7F00A2;

bool WriteAll(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Follows the traced child until it exits, counting the system calls of
// each marked region; the child's exit status, once it is reaped.
int Follow(pid_t pid, ChildRun& run) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  if (!WIFSTOPPED(st)) return st;  // exited without tracing
  run.traced = true;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int deliver = 0;
  bool counting = false;
  double reps = 1, n = 0;
  // VANTRO_BENCH_SHOW_CALLS=1: each counted region's system call numbers.
  const bool show = std::getenv("VANTRO_BENCH_SHOW_CALLS") != nullptr;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) {
      ::kill(pid, SIGKILL);
    }
    deliver = 0;
    while (::waitpid(pid, &st, 0) < 0) {
      if (errno != EINTR) return 0;
    }
    if (!WIFSTOPPED(st)) return st;
    if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(st) == SIGSTOP ? 0 : WSTOPSIG(st);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY) {
      continue;
    }
    const auto nr = static_cast<long>(info.entry.nr);
    if (nr == kBegin) {
      counting = true;
      reps = info.entry.args[0] > 0 ? static_cast<double>(info.entry.args[0]) : 1;
      n = 0;
    } else if (nr == kEnd) {
      if (counting) run.calls.push_back(n / reps);
      if (show) std::fprintf(stderr, "\n");
      counting = false;
    } else if (counting) {
      ++n;
      if (show) std::fprintf(stderr, " %ld", nr);
    }
  }
}

}  // namespace

bool Child::Trace() {
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return false;
  ::raise(SIGSTOP);
  traced_ = true;
  return true;
}

void Child::Counted(int reps, const std::function<void()>& work) {
  if (traced_) ::syscall(kBegin, static_cast<long>(reps));
  for (int i = 0; i < reps; ++i) work();
  if (traced_) ::syscall(kEnd);
}

ChildRun RunInChild(const std::function<bool(Child&, std::string&)>& body, int limitSeconds) {
  ChildRun run;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    run.why = "pipe failed";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    run.why = "fork failed";
    return run;
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::alarm(static_cast<unsigned>(limitSeconds));
    Child child;
    std::string why;
    const bool ok = body(child, why);
    // Figures, then the reason: [ok][count][doubles...][why...]
    const char okByte = ok ? 1 : 0;
    const std::uint32_t count = static_cast<std::uint32_t>(child.figures_.size());
    WriteAll(pipeFds[1], &okByte, 1);
    WriteAll(pipeFds[1], &count, sizeof count);
    WriteAll(pipeFds[1], child.figures_.data(), count * sizeof(double));
    WriteAll(pipeFds[1], why.data(), why.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // The child writes its figures only when it is done, and a pipe holds
  // them (a few hundred bytes), so following it first cannot block it.
  const int st = Follow(pid, run);
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(pipeFds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    data.append(buf, static_cast<std::size_t>(r));
  }
  ::close(pipeFds[0]);
  std::uint32_t count = 0;
  if (data.size() < 1 + sizeof count) {
    run.why = WIFSIGNALED(st) ? std::string("child killed: ") + ::strsignal(WTERMSIG(st)) : "child wrote nothing";
    return run;
  }
  std::memcpy(&count, data.data() + 1, sizeof count);
  const std::size_t at = 1 + sizeof count;
  if (data.size() < at + count * sizeof(double)) {
    run.why = "child's figures cut short";
    return run;
  }
  run.figures.resize(count);
  std::memcpy(run.figures.data(), data.data() + at, count * sizeof(double));
  run.why = data.substr(at + count * sizeof(double));
  run.ok = data[0] == 1;
  return run;
}

}  // namespace bench
