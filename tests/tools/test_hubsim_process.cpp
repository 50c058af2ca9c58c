// vantro-hubsim as a process, spoken to in raw bytes over its pty.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vantro::testing::Child;

Bytes Exchange(int fd, const Bytes& cmd, std::size_t want, int timeoutMs = 2000) {
  if (::write(fd, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return {};
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Starts vantro-hubsim and opens its pty.
struct Sim {
  explicit Sim(std::vector<std::string> args) {
    args.insert(args.begin(), VANTRO_HUBSIM_PATH);
    child = std::make_unique<Child>(args);
    if (child->pid() <= 0 || !child->ReadLine(line, 10000)) return;
    const std::string ports = vantro::testing::PortsSetting(line);
    const auto bar = ports.find('|');
    if (bar == std::string::npos) return;
    path = ports.substr(0, bar);
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  }
  ~Sim() {
    if (fd >= 0) ::close(fd);
  }
  std::unique_ptr<Child> child;
  std::string line, path;
  int fd = -1;
};

TEST(HubSimProcess, PrintsTheSettingAndServesTheHub) {
  Sim sim({"--hub-version", "V 1.0; CBX200", "--hub-name", "Hubby", "--no-sample-data", "--data", "01 02"});
  ASSERT_GE(sim.fd, 0) << sim.line;
  EXPECT_TRUE(vantro::testing::Contains(sim.line, "^VANTRO_SERIAL_PORTS='/dev/pts/[0-9]+\\|3A170C42\\|QX4031X Hub'$"))
      << sim.line;
  EXPECT_EQ(Exchange(sim.fd, {0x12, 123, 0, 0}, 18),
            (Bytes{0x21, 0, 14, 0, 'V', ' ', '1', '.', '0', ';', ' ', 'C', 'B', 'X', '2', '0', '0', 0}));
  EXPECT_EQ(Exchange(sim.fd, {0x12, 122, 0, 0}, 10), (Bytes{0x21, 0, 6, 0, 'H', 'u', 'b', 'b', 'y', 0}));
  EXPECT_EQ(Exchange(sim.fd, {0x12, 1, 0, 0}, 6), (Bytes{0x21, 0, 2, 0, 1, 2}));
  sim.child->Terminate();
  EXPECT_EQ(sim.child->lastExit(), 0);
}

TEST(HubSimProcess, FaultsFromTheCommandLine) {
  Sim sim({"--fault", "drop,at=1", "--fault", "cut=2,every=2"});
  ASSERT_GE(sim.fd, 0) << sim.line;
  EXPECT_TRUE(Exchange(sim.fd, {0x12, 122, 0, 0}, 8, 300).empty());
  EXPECT_EQ(Exchange(sim.fd, {0x12, 122, 0, 0}, 8, 300), (Bytes{0x21, 0x00}));
  EXPECT_EQ(Exchange(sim.fd, {0x12, 122, 0, 0}, 8), (Bytes{0x21, 0, 4, 0, 'H', 'u', 'b', 0}));
}

TEST(HubSimProcess, RealisticTimingSlowsRepliesDown) {
  // A 40-character name: a 45-byte reply, 44 byte times at 9600 baud after
  // the first byte, which comes 20 ms after the command.
  const std::string name(40, 'n');
  Sim sim({"--reply-delay-us", "20000", "--baud", "9600", "--hub-name", name});
  ASSERT_GE(sim.fd, 0) << sim.line;
  const Bytes cmd = {0x12, 122, 0, 0};
  using Clock = std::chrono::steady_clock;
  const auto sent = Clock::now();
  ASSERT_EQ(::write(sim.fd, cmd.data(), cmd.size()), 4);
  Bytes out;
  Clock::time_point first{}, last{};  // the first and the last byte read
  const auto deadline = sent + std::chrono::seconds(5);
  while (out.size() < 45 && Clock::now() < deadline) {
    pollfd p = {sim.fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[64];
    const ssize_t n = ::read(sim.fd, buf, sizeof buf);
    if (n <= 0) continue;
    if (out.empty()) first = Clock::now();
    last = Clock::now();
    out.insert(out.end(), buf, buf + n);
  }
  const std::string reply = std::string("\x21\0\x29\0", 4) + name + '\0';
  const Bytes want(reply.begin(), reply.end());
  EXPECT_EQ(out, want);
  // Bounds from below only (a loaded machine may always be slower): the
  // first byte waits for the delay, the last one for the bytes before it.
  using std::chrono::microseconds;
  EXPECT_GE(std::chrono::duration_cast<microseconds>(first - sent).count(), 20000);
  EXPECT_GE(std::chrono::duration_cast<microseconds>(last - sent).count(), 20000 + 44 * 10000000 / 9600);
}

TEST(HubSimProcess, StopsOnSigint) {
  Sim sim({});
  ASSERT_GE(sim.fd, 0);
  ::kill(sim.child->pid(), SIGINT);
  const auto r = sim.child->Wait(5000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(HubSimProcess, RefusesBadOptions) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{VANTRO_HUBSIM_PATH, "--fault", "drop,at=0"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--data", "0g"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--max-chunk", "0"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--max-chunk", "010x"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--version", "V 1.0; CBX200"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--link", "/tmp/a|b"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--reply-delay-us", "-1"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--reply-delay-us", "3600000001"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--reply-delay-us", "1ms"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--baud", "49"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--baud", "12000001"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--baud", "9600.5"},
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--no-such-option"}}) {
    const auto r = vantro::testing::Run(args, 10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 2) << args[1];
    EXPECT_TRUE(r.out.empty()) << r.out;  // nothing that could be mistaken for the setting
  }
}

TEST(HubSimProcess, VersionNamesToolAndLibrary) {
  const auto r = vantro::testing::Run({VANTRO_HUBSIM_PATH, "--version"}, 10000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(vantro::testing::Contains(r.out, "^vantro-hubsim [0-9]+\\.[0-9]+\\.[0-9]+\n")) << r.out;
  EXPECT_TRUE(vantro::testing::Contains(r.out, "libVantroDll_1_X_X\\.so")) << r.out;
  EXPECT_NE(r.out.find("QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0000.0000)"), std::string::npos) << r.out;
}

// A scratch directory for link paths, removed with what is left in it.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/vantro-link-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~ScratchDir() {
    if (!path.empty()) {
      const std::string cmd = "rm -rf '" + path + "'";
      [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
  }
  std::string path;
};

bool IsSymlink(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(HubSimProcess, LinkLivesAsLongAsTheProcess) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  // A quote and a space in the path: the printed line must still eval.
  const std::string link = dir.path + "/it's a hub";
  // A dangling link left by a killed simulator is taken over.
  ASSERT_EQ(::symlink("/dev/pts/does-not-exist", link.c_str()), 0);
  Sim sim({"--link", link});
  ASSERT_GE(sim.fd, 0) << sim.line;
  EXPECT_EQ(sim.path, link);
  char target[256] = {};
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_TRUE(vantro::testing::Contains(target, "^/dev/pts/[0-9]+$")) << target;
  EXPECT_EQ(Exchange(sim.fd, {0x12, 122, 0, 0}, 8), (Bytes{0x21, 0, 4, 0, 'H', 'u', 'b', 0}));

  // What a shell makes of the line is the setting itself.
  const auto sh = vantro::testing::Run({"/bin/sh", "-c", "eval \"$1\"; printf %s \"$VANTRO_SERIAL_PORTS\"", "sh", sim.line});
  EXPECT_EQ(sh.out, link + "|3A170C42|QX4031X Hub");

  // A second simulator must not steal a live link.
  const auto second = vantro::testing::Run({VANTRO_HUBSIM_PATH, "--link", link}, 10000);
  EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
  EXPECT_TRUE(second.out.empty()) << second.out;
  EXPECT_TRUE(IsSymlink(link));

  sim.child->Terminate();
  EXPECT_EQ(sim.child->lastExit(), 0);
  EXPECT_FALSE(IsSymlink(link)) << "link left behind";
}

TEST(HubSimProcess, LinkRemovedOnHangup) {
  ScratchDir dir;
  const std::string link = dir.path + "/hub";
  Sim sim({"--link", link});
  ASSERT_GE(sim.fd, 0) << sim.line;
  ::kill(sim.child->pid(), SIGHUP);
  const auto r = sim.child->Wait(5000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(IsSymlink(link));
}

TEST(HubSimProcess, LinkNeverReplacesAFile) {
  ScratchDir dir;
  const std::string file = dir.path + "/notes";
  { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("keep", f); std::fclose(f); }
  const auto r = vantro::testing::Run({VANTRO_HUBSIM_PATH, "--link", file}, 10000);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(IsSymlink(file));
}

}  // namespace
