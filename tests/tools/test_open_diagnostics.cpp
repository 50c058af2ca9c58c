// When the hub cannot be opened, the client says per port what refused it
// and what would fix it, while the library's error stays CouldNotFindDev.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "hubsim_fixture.hpp"

namespace {

using vantro::testing::Contains;
using vantro::testing::RunResult;
using vantro::testing::ScratchDir;
using vantro::testing::SimProcess;

// The client as an ordinary user: root passes permission checks and the
// terminal's exclusive flag, so as root the client drops to nobody.
RunResult ClientAsUser(std::vector<std::string> args) {
  args.insert(args.begin(), VANTRO_HUB_PATH);
  if (::geteuid() == 0) args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return vantro::testing::Run(args, 30000);
}

// Why the client cannot run as an ordinary user here, or "".
std::string CannotRunAsUser() {
  if (::geteuid() != 0) return "";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "root without setpriv";
  // A build under a private home (/root is 0700) cannot be run by nobody.
  if (ClientAsUser({"--version"}).exitCode != 0) return "user nobody cannot run " VANTRO_HUB_PATH;
  return "";
}

nlohmann::json PortFinding(const RunResult& r) {
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_object() || !j["error"].contains("ports") || j["error"]["ports"].empty()) return {};
  return j["error"]["ports"][0];
}

class OpenDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    link_ = dir_.path + "/hub";
    sim_ = std::make_unique<SimProcess>(link_);
    ASSERT_FALSE(sim_->pty().empty()) << "vantro-hubsim did not start";
  }
  ScratchDir dir_;
  std::string link_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(OpenDiagnostics, PortThatIsGone) {
  sim_->Stop();  // the link goes with it: the path a user named is gone
  const RunResult r = vantro::testing::Run({VANTRO_HUB_PATH, "--port", link_, "read-reg", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("PComLibErr.CouldNotFindDev: Could not find device type \"QX4031X Hub\"."), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(link_ + " (serial): it does not exist"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  fix: "), std::string::npos) << r.err;
  const RunResult j = vantro::testing::Run({VANTRO_HUB_PATH, "--json", "--port", link_, "read-reg", "1"});
  const auto f = PortFinding(j);
  EXPECT_EQ(f["problem"], "gone") << j.out;
  EXPECT_EQ(f["path"], link_);
  EXPECT_EQ(nlohmann::json::parse(j.out)["error"]["id"], "PComLibErr.CouldNotFindDev");
}

TEST_F(OpenDiagnostics, PortHeldByAnotherProgramOfTheLibrary) {
  const int fd = ::open(sim_->pty().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const RunResult r = vantro::testing::Run({VANTRO_HUB_PATH, "--json", "--port", link_, "read-reg", "1"});
  ::close(fd);
  EXPECT_EQ(r.exitCode, 1);
  const auto f = PortFinding(r);
  EXPECT_EQ(f["problem"], "busy-flock") << r.out;
  EXPECT_NE(f["detail"].get<std::string>().find("pid " + std::to_string(::getpid())), std::string::npos) << r.out;
}

TEST_F(OpenDiagnostics, PortWithTheExclusiveFlag) {
  if (const std::string why = CannotRunAsUser(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(sim_->pty().c_str(), 0666), 0);
  const int fd = ::open(sim_->pty().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
  const RunResult r = ClientAsUser({"--port", link_, "read-reg", "1"});
  const RunResult j = ClientAsUser({"--json", "--port", link_, "read-reg", "1"});
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("exclusive flag (TIOCEXCL)"), std::string::npos) << r.err;
  EXPECT_EQ(PortFinding(j)["problem"], "busy-exclusive") << j.out;
}

TEST_F(OpenDiagnostics, PortTheUserMayNotOpen) {
  if (const std::string why = CannotRunAsUser(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(sim_->pty().c_str(), 0600), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(sim_->pty().c_str(), 0000), 0);
  }
  const RunResult r = ClientAsUser({"--port", link_, "read-reg", "1"});
  const RunResult j = ClientAsUser({"--json", "--port", link_, "read-reg", "1"});
  ::chmod(sim_->pty().c_str(), 0600);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.err, "permission denied: owner [^,]+, group [^,]+, mode 0[0-7]+")) << r.err;
  EXPECT_NE(r.err.find("60-vantro-hub.rules"), std::string::npos) << r.err;
  EXPECT_EQ(PortFinding(j)["problem"], "permission-denied") << j.out;
}

TEST(OpenDiagnosticsNoPort, NothingListedSaysWhatToCheck) {
  ::setenv("VANTRO_BACKENDS", "serial", 1);
  ::setenv("VANTRO_SERIAL_PORTS", "/dev/null|12345678|Something else", 1);
  const RunResult r = vantro::testing::Run({VANTRO_HUB_PATH, "version"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no device with USB ID 3A170C42 is listed (1 other device(s); VANTRO_BACKENDS serial)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--port PATH"), std::string::npos) << r.err;
}

// A remote port has no file to look at: it is named as remote.
TEST(OpenDiagnosticsNoPort, RemotePortIsNotAMissingFile) {
  // Nothing listens on port 1 of the loopback: refused, told apart from a
  // missing file and from an unreachable server.
  ::setenv("VANTRO_BACKENDS", "net", 1);
  ::setenv("VANTRO_SERIAL_PORTS", "tcp://127.0.0.1:1|3A170C42|QX4031X Hub", 1);
  const RunResult r = vantro::testing::Run({VANTRO_HUB_PATH, "--json", "version"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(PortFinding(r)["problem"], "remote-refused") << r.out;
}

// --port takes the settings' remote forms too: the net backend, and the same
// diagnosis; other schemes are usage errors.
TEST(OpenDiagnosticsNoPort, PortTakesRemoteEntryForms) {
  ::unsetenv("VANTRO_BACKENDS");
  ::unsetenv("VANTRO_SERIAL_PORTS");
  for (const char* url : {"tcp://127.0.0.1:1", "rfc2217://127.0.0.1:1"}) {
    SCOPED_TRACE(url);
    const RunResult r = vantro::testing::Run({VANTRO_HUB_PATH, "--json", "--port", url, "version"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(PortFinding(r)["problem"], "remote-refused") << r.out;
    EXPECT_EQ(PortFinding(r)["backend"], "net") << r.out;
  }
  for (const char* bad : {"ftp://127.0.0.1:1", "tcp://h:1|x", "relative/path"}) {
    SCOPED_TRACE(bad);
    const RunResult r = vantro::testing::Run({VANTRO_HUB_PATH, "--json", "--port", bad, "version"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  }
}

// --index and --serial choose among the listed hubs; one that is not
// listed is a failure naming those that are, and two ways of naming a hub
// at once are a usage error.
TEST(ChooseHub, IndexAndSerialPickAmongTheListedHubs) {
  ScratchDir dir;
  SimProcess a(dir.path + "/a", {"--hub-name", "A"}), b(dir.path + "/b", {"--hub-name", "B"});
  ASSERT_FALSE(a.pty().empty() || b.pty().empty()) << "vantro-hubsim did not start";
  ::setenv("VANTRO_BACKENDS", "serial", 1);
  ::setenv("VANTRO_SERIAL_PORTS", (dir.path + "/a|3A170C42|QX4031X Hub;" + dir.path + "/b|3A170C42|QX4031X Hub").c_str(),
           1);
  auto hub = [](std::vector<std::string> args) {
    args.insert(args.begin(), VANTRO_HUB_PATH);
    return vantro::testing::Run(args, 30000);
  };
  const auto list = nlohmann::json::parse(hub({"--json", "list"}).out, nullptr, false);
  ASSERT_TRUE(list.is_object() && list["devices"].is_array());
  std::string indexA, indexB;
  for (const auto& d : list["devices"]) {
    if (d["location"] == dir.path + "/a") indexA = std::to_string(d["index"].get<int>());
    if (d["location"] == dir.path + "/b") indexB = std::to_string(d["index"].get<int>());
  }
  ASSERT_FALSE(indexA.empty() || indexB.empty()) << list.dump();

  EXPECT_EQ(hub({"--index", indexB, "query", "name"}).out, "B\n");
  EXPECT_EQ(hub({"--index", indexA, "query", "name"}).out, "A\n");

  const RunResult missing = hub({"--index", "99", "version"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(Contains(missing.err, "no listed hub has index 99; the hubs listed: .*" + indexB)) << missing.err;
  const RunResult serial = hub({"--json", "--serial", "NO-SUCH-SN", "version"});
  EXPECT_EQ(serial.exitCode, 1);
  const auto j = nlohmann::json::parse(serial.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << serial.out;
  EXPECT_TRUE(Contains(j["error"].value("message", ""), "no listed hub has serial number 'NO-SUCH-SN'")) << serial.out;

  EXPECT_EQ(hub({"--index", indexA, "--port", dir.path + "/b", "version"}).exitCode, 2);
  EXPECT_EQ(hub({"--emulate", "--serial", "X", "version"}).exitCode, 2);
  ::unsetenv("VANTRO_BACKENDS");
  ::unsetenv("VANTRO_SERIAL_PORTS");
}

}  // namespace
