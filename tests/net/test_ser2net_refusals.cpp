// The client against the real ser2net when it will not serve a port: busy
// (another client holds it, or holds its device through another port), a
// device it cannot open, an address it does not take, a connection it has
// but does not listen on (enable: off), and a port nobody listens on. Each
// is told apart, with the port named, in text and under --json.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "VantroDll.h"
#include "tests/net/ser2net_rig.hpp"
#include "tests/tools/hubsim_fixture.hpp"

namespace {

using vantro::testing::FreePort;
using vantro::testing::Ser2netPort;

struct Ports {
  int heldRaw, heldTelnet, sameDevice, noDevice, notThisAddress, disabled, unused;
};

struct Case {
  const char* name;
  bool telnet;
  int Ports::*port;  // which of the rig's ports the client is pointed at
  const char* kind;  // error.ports[0].problem under --json
  const char* said;  // error.ports[0].serverSaid, or "" for none
  const char* text;  // what stderr says after "URL (net): "
};

// The port numbers of one run, free when the rig starts.
Ports Choose() {
  return {FreePort(), FreePort(), FreePort(), FreePort(), FreePort(), FreePort(), FreePort()};
}

class Ser2netRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = vantro::testing::FindSer2net();
    if (exe_.empty()) GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh --tests installs it)";
    ASSERT_FALSE(dir_.path.empty());
    sim_ = std::make_unique<vantro::testing::SimProcess>(dir_.path + "/hub");
    ASSERT_FALSE(sim_->pty().empty()) << "vantro-hubsim did not start";
    ports_ = Choose();
    const std::string pty = sim_->pty(), missing = dir_.path + "/no-such-device";
    std::vector<Ser2netPort> config = {
        {pty, false, ports_.heldRaw},
        {pty, true, ports_.heldTelnet},
        {pty, true, ports_.sameDevice},
        {missing, false, ports_.noDevice},
        {pty, false, ports_.notThisAddress},
        {pty, false, ports_.disabled},
    };
    config[4].remaddr = "127.0.0.2,0";  // not the loopback address the client comes from
    config[5].enabled = false;
    std::string why;
    ASSERT_TRUE(ser2net_.Start(exe_, config, &why)) << why;
    ei_ = EiOpen(nullptr, 0);
  }
  void TearDown() override {
    unsetenv("VANTRO_BACKENDS");
    unsetenv("VANTRO_SERIAL_PORTS");
    if (ei_ != nullptr) EiClose(ei_);
  }

  // The library in this process as the first client of a port.
  HUB_ID Hold(const std::string& url) {
    setenv("VANTRO_BACKENDS", "net", 1);
    setenv("VANTRO_SERIAL_PORTS", (url + "|3A170C42|QX4031X Hub").c_str(), 1);
    return HubOpen(nullptr, 0, ei_);
  }

  std::string exe_;
  vantro::testing::ScratchDir dir_;
  std::unique_ptr<vantro::testing::SimProcess> sim_;
  vantro::testing::Ser2net ser2net_;
  Ports ports_{};
  EI_ID ei_ = nullptr;
};

std::string Url(bool telnet, int port) {
  return std::string(telnet ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(port);
}

TEST_F(Ser2netRefusals, EachCaseIsToldApart) {
  // A first client holds the telnet port, and so the device that the raw
  // port and a third one also serve.
  HUB_ID telnet = Hold(Url(true, ports_.heldTelnet));
  ASSERT_NE(telnet, nullptr) << EiGetMsg(ei_);
  unsetenv("VANTRO_BACKENDS");
  unsetenv("VANTRO_SERIAL_PORTS");

  const Case cases[] = {
      {"busy, telnet", true, &Ports::heldTelnet, "remote-busy", "Port already in use",
       "the port is in use by another client (the server said \"Port already in use\")"},
      {"busy, raw (another port holds the device)", false, &Ports::heldRaw, "remote-busy",
       "Port's device already in use", "the port's device is in use by another client"},
      {"busy device, telnet", true, &Ports::sameDevice, "remote-busy", "Port's device already in use",
       "the port's device is in use by another client"},
      {"no device", false, &Ports::noDevice, "remote-rejected", "Device open failure: Value or file not found",
       "the server took the connection and closed it (the server said \"Device open failure"},
      {"address not taken", false, &Ports::notThisAddress, "remote-rejected",
       "Accessed denied due to your net address", "the server took the connection and closed it"},
      {"enable: off", false, &Ports::disabled, "remote-refused", "", "nothing listens there (connection refused)"},
      {"nobody listens", true, &Ports::unused, "remote-refused", "", "nothing listens there (connection refused)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = Url(c.telnet, ports_.*(c.port));
    const auto text = vantro::testing::Run({VANTRO_HUB_PATH, "--port", url, "version"});
    EXPECT_EQ(text.exitCode, 1) << text.err;
    EXPECT_NE(text.err.find(url + " (net): " + c.text), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("fix: "), std::string::npos) << text.err;

    const auto json = vantro::testing::Run({VANTRO_HUB_PATH, "--json", "--port", url, "version"});
    EXPECT_EQ(json.exitCode, 1);
    const auto j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["error"].contains("ports") && j["error"]["ports"].size() == 1) << json.out;
    const auto& port = j["error"]["ports"][0];
    EXPECT_EQ(port["path"], url);
    EXPECT_EQ(port["problem"], c.kind) << json.out;
    EXPECT_EQ(port.value("serverSaid", ""), c.said) << json.out;
  }
  // The first client's port still works.
  EXPECT_EQ(HubReadReg(telnet, 1, ei_), 0) << EiGetMsg(ei_);
  EXPECT_EQ(HubClose(telnet, ei_), 0);
}

}  // namespace
