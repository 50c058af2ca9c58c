// vantro-hubsim as a process, spoken to in raw bytes over its pty.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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
    const std::string prefix = "VANTRO_SERIAL_PORTS=";
    const auto bar = line.find('|');
    if (line.rfind(prefix, 0) != 0 || bar == std::string::npos) return;
    fd = ::open(line.substr(prefix.size(), bar - prefix.size()).c_str(), O_RDWR | O_NOCTTY);
  }
  ~Sim() {
    if (fd >= 0) ::close(fd);
  }
  std::unique_ptr<Child> child;
  std::string line;
  int fd = -1;
};

TEST(HubSimProcess, PrintsTheSettingAndServesTheHub) {
  Sim sim({"--version", "V 1.0; CBX200", "--hub-name", "Hubby", "--no-sample-data", "--data", "01 02"});
  ASSERT_GE(sim.fd, 0) << sim.line;
  EXPECT_TRUE(vantro::testing::Contains(sim.line, "^VANTRO_SERIAL_PORTS=/dev/pts/[0-9]+\\|3A170C42\\|QX4031X Hub$"))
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
        std::vector<std::string>{VANTRO_HUBSIM_PATH, "--no-such-option"}}) {
    const auto r = vantro::testing::Run(args, 10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.exitCode, 0) << args[1];
    EXPECT_TRUE(r.out.empty()) << r.out;  // nothing that could be mistaken for the setting
  }
}

}  // namespace
