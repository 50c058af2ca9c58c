// vantro-hub publish against a real mosquitto of the test's own: records in
// order with no gap and the retained status and version, the last will on
// a SIGKILL, a wrong password and a wrong CA refused in plain words, and a
// full spool that drops the oldest and says so in the stream.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mqtt_rig.hpp"

namespace {

using namespace vantro::testing;

const std::string kHost = [] {
  char h[256] = {};
  ::gethostname(h, sizeof h - 1);
  std::string s = h;
  for (char& c : s)
    if (c == '/' || c == '+' || c == '#') c = '_';
  return s;
}();

#define REQUIRE_MOSQUITTO() \
  if (!HaveMosquitto()) GTEST_SKIP() << "mosquitto, mosquitto_sub or mosquitto_pub missing (scripts/deps.sh)"

std::vector<std::string> Publish(const Broker& b, std::vector<std::string> args) {
  std::vector<std::string> argv = {VANTRO_HUB_PATH, "--emulate", "publish", "--broker", b.url(), "--topic-prefix", "t"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The one hub's topics have the emulator's pty in them: found by suffix.
std::vector<std::string> Find(const std::map<std::string, std::vector<std::string>>& m, const std::string& suffix) {
  for (const auto& [t, v] : m)
    if (t.size() > suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        t.rfind("t/" + kHost + "/", 0) == 0)
      return v;
  return {};
}

// At each QoS, as fast as the hub answers: more records than the window
// the publisher keeps in flight (a broker that takes fewer QoS 2 messages
// at once than were sent drops the rest).
TEST(Publish, RecordsInOrderWithStatusAndVersion) {
  REQUIRE_MOSQUITTO();
  for (const char* qos : {"0", "1", "2"}) {
    SCOPED_TRACE(std::string("QoS ") + qos);
    ScratchDir dir;
    Broker broker(dir.path);
    ASSERT_TRUE(broker.Start());
    Subscriber sub(broker, dir.path + "/sub.txt", "t/#", "order");
    ASSERT_TRUE(sub.Ready());
    const int n = 400;
    const RunResult r = vantro::testing::Run(
        Publish(broker, {"--qos", qos, "--count", std::to_string(n), "--interval", "0", "read-reg", "0x10"}), 60000);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "connected to mqtt://127.0.0.1:")) << r.err;
    ASSERT_TRUE(WaitFor(10000, [&] { return Readings(Find(ByTopic(sub.Text()), "/read-reg")).seqs.size() >= n; }))
        << Readings(Find(ByTopic(sub.Text()), "/read-reg")).seqs.size() << " of " << n;
    const auto topics = ByTopic(sub.Text());
    const Stream s = Readings(Find(topics, "/read-reg"));
    std::vector<std::uint64_t> want(n);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = i + 1;
    EXPECT_EQ(s.seqs, want) << "in order, each once";
    EXPECT_TRUE(s.gaps.empty());
    // The payload is watch's jsonl record.
    const auto first = nlohmann::json::parse(Find(topics, "/read-reg").front());
    for (const char* k : {"time", "elapsed", "seq", "command", "ok", "address", "value"})
      EXPECT_TRUE(first.contains(k)) << k << " in " << first.dump();
    const auto status = Find(topics, "/status");
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ(status.front(), "online");
    EXPECT_EQ(status.back(), "offline");
    // Retained: a subscriber that comes later still gets the status and version.
    const RunResult later =
        vantro::testing::Run({kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-v", "-W", "5",
                              "-C", "2", "-t", "t/+/+/status", "-t", "t/+/+/version"},
                             10000);
    EXPECT_TRUE(Contains(later.out, "/status offline")) << later.out;
    EXPECT_TRUE(Contains(later.out, "/version .*CBX200")) << later.out;
  }
}

// A backlog (the broker away while the reads go on) goes out at once when
// it is back, in order and whole: a publisher that sent more QoS 2
// messages at once than the broker takes would lose some silently.
TEST(Publish, BacklogGoesOutInOrder) {
  REQUIRE_MOSQUITTO();
  for (const char* qos : {"1", "2"}) {
    SCOPED_TRACE(std::string("QoS ") + qos);
    ScratchDir dir;
    Broker broker(dir.path);
    ASSERT_TRUE(broker.Start());
    Subscriber sub(broker, dir.path + "/sub.txt", "t/#", "backlog");
    ASSERT_TRUE(sub.Ready());
    broker.Stop();
    const int n = 1000;
    Child pub(Publish(broker, {"--qos", qos, "--count", std::to_string(n), "--interval", "0", "--flush-timeout", "30",
                               "read-reg", "0x10"}));
    ASSERT_GT(pub.pid(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(broker.Start());
    const RunResult r = pub.Wait(60000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(WaitFor(15000, [&] { return Readings(Find(ByTopic(sub.Text()), "/read-reg")).seqs.size() >= n; }))
        << Readings(Find(ByTopic(sub.Text()), "/read-reg")).seqs.size() << " of " << n;
    const Stream s = Readings(Find(ByTopic(sub.Text()), "/read-reg"));
    std::vector<std::uint64_t> want(n);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = i + 1;
    EXPECT_EQ(s.seqs, want);
  }
}

TEST(Publish, LastWillOnSigkill) {
  REQUIRE_MOSQUITTO();
  ScratchDir dir;
  Broker broker(dir.path);
  ASSERT_TRUE(broker.Start());
  Subscriber sub(broker, dir.path + "/sub.txt", "t/+/+/status", "will");
  ASSERT_TRUE(sub.Ready());
  Child pub(Publish(broker, {"--interval", "100", "read-reg", "0x10"}));
  ASSERT_GT(pub.pid(), 0);
  ASSERT_TRUE(WaitFor(10000, [&] { return Contains(sub.Text(), "/status online"); })) << sub.Text();
  ::kill(pub.pid(), SIGKILL);
  EXPECT_TRUE(WaitFor(10000, [&] { return Contains(sub.Text(), "/status offline"); })) << sub.Text();
}

struct AuthCase {
  const char* name;
  const char* passwordFile;  // contents, or nullptr for none
  const char* env;           // VANTRO_MQTT_PASSWORD, or nullptr
  int exitCode;
  const char* err;           // regex in stderr
};

TEST(Publish, PasswordFromFileOrEnvironmentAndWrongOneRefused) {
  REQUIRE_MOSQUITTO();
  ScratchDir dir;
  const std::string pw = dir.path + "/passwd";
  ASSERT_EQ(vantro::testing::Run({"/usr/bin/mosquitto_passwd", "-c", "-b", pw, "bench", "s3cret"}).exitCode, 0);
  ::chmod(pw.c_str(), 0644);  // the broker may read it as its own user
  Broker broker(dir.path, "allow_anonymous false\npassword_file " + pw + "\n");
  ASSERT_TRUE(broker.Start());
  const AuthCase cases[] = {
      {"file", "s3cret\n", nullptr, 0, "connected to"},
      {"environment", nullptr, "s3cret", 0, "connected to"},
      {"wrong", "guess\n", nullptr, 1, "the broker refused the connection: .*(not authori[sz]ed|bad user name or password).*check --username"},
      {"none", nullptr, nullptr, 1, "the broker refused the connection: .*give --username"},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--count", "3", "--interval", "10", "--flush-timeout", "3"};
    if (std::string(c.name) != "none") args.insert(args.end(), {"--username", "bench"});
    if (c.passwordFile) {
      std::ofstream(dir.path + "/pw") << c.passwordFile;
      args.insert(args.end(), {"--password-file", dir.path + "/pw"});
    }
    if (c.env) ::setenv("VANTRO_MQTT_PASSWORD", c.env, 1);
    args.insert(args.end(), {"read-reg", "0x10"});
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = vantro::testing::Run(Publish(broker, args), 30000);
    ::unsetenv("VANTRO_MQTT_PASSWORD");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a refusal ends the run";
  }
  // The command line has no way to take a password.
  const RunResult r = vantro::testing::Run(Publish(broker, {"--password", "s3cret", "read-reg", "0x10"}), 10000);
  EXPECT_EQ(r.exitCode, 2) << r.err;
}

bool Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = vantro::testing::Run(argv, 30000);
  return r.exitCode == 0;
}

// A CA, a server certificate for 127.0.0.1 signed by it, and a second CA
// that signed nothing.
bool MakeCerts(const std::string& d) {
  const std::string ext = d + "/ext.cnf";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  return Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
                  "-keyout", d + "/ca.key", "-out", d + "/ca.crt"}) &&
         Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other CA",
                  "-keyout", d + "/other.key", "-out", d + "/other.crt"}) &&
         Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", d + "/server.key",
                  "-out", d + "/server.csr"}) &&
         Openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
                  "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", d + "/server.crt"});
}

TEST(Publish, TlsVerifiesTheBrokerAndRefusesAWrongCa) {
  REQUIRE_MOSQUITTO();
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl missing";
  ScratchDir dir;
  ASSERT_TRUE(MakeCerts(dir.path));
  for (const char* f : {"server.key", "server.crt", "ca.crt"}) ::chmod((dir.path + "/" + f).c_str(), 0644);
  const int tlsPort = FreePort();
  Broker broker(dir.path, "allow_anonymous true\nlistener " + std::to_string(tlsPort) +
                              " 127.0.0.1\ncafile " + dir.path + "/ca.crt\ncertfile " + dir.path +
                              "/server.crt\nkeyfile " + dir.path + "/server.key\n");
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WaitFor(5000, [&] { return Accepts(tlsPort); }));
  Subscriber sub(broker, dir.path + "/sub.txt", "t/#", "tls");
  ASSERT_TRUE(sub.Ready());
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(tlsPort);
  auto publish = [&](const std::string& cafile) {
    std::vector<std::string> argv = {VANTRO_HUB_PATH, "--emulate", "publish", "--broker", url, "--topic-prefix", "t",
                                     "--count", "5", "--interval", "10", "--flush-timeout", "3"};
    if (!cafile.empty()) argv.insert(argv.end(), {"--cafile", cafile});
    argv.insert(argv.end(), {"read-reg", "0x10"});
    return vantro::testing::Run(argv, 30000);
  };
  RunResult r = publish(dir.path + "/ca.crt");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "connected to mqtts://127.0.0.1:")) << r.err;
  EXPECT_TRUE(WaitFor(10000, [&] { return Readings(Find(ByTopic(sub.Text()), "/read-reg")).Complete(5); }))
      << sub.Text();
  // Verification is on by default: neither another CA nor the system's
  // vouch for the test CA's broker.
  for (const std::string& ca : {dir.path + "/other.crt", std::string()}) {
    SCOPED_TRACE(ca.empty() ? "system CAs" : ca);
    r = publish(ca);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "the broker's certificate was not accepted \\(.*certificate verify failed.*\\): give "
                                "the CA that signed it with --cafile"))
        << r.err;
  }
}

TEST(Publish, FullSpoolDropsTheOldestAndSaysSo) {
  REQUIRE_MOSQUITTO();
  ScratchDir dir;
  Broker broker(dir.path);
  ASSERT_TRUE(broker.Start());
  Subscriber sub(broker, dir.path + "/sub.txt", "t/#", "spool");
  ASSERT_TRUE(sub.Ready());
  // The subscriber's session outlives the broker's stop (persistence).
  broker.Stop();
  const std::string spool = dir.path + "/spool";
  Child pub(Publish(broker, {"--count", "1500", "--interval", "1", "--spool", spool, "--spool-max", "16384",
                             "--flush-timeout", "30", "read-reg", "0x10"}));
  ASSERT_GT(pub.pid(), 0);
  // Reads go on while the broker is away; then it is back.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_TRUE(broker.Start());
  const RunResult r = pub.Wait(60000);
  EXPECT_EQ(r.exitCode, 1) << "records were dropped: " << r.err;
  EXPECT_TRUE(Contains(r.err, "not reachable")) << r.err;
  EXPECT_TRUE(Contains(r.err, "[0-9]+ records dropped \\(seq 1 to [0-9]+\\): the spool was full")) << r.err;
  ASSERT_TRUE(WaitFor(20000, [&] {
    const Stream s = Readings(Find(ByTopic(sub.Text()), "/read-reg"));
    return !s.seqs.empty() && s.seqs.back() == 1500;
  })) << sub.Text().substr(0, 2000);
  const Stream s = Readings(Find(ByTopic(sub.Text()), "/read-reg"));
  ASSERT_EQ(s.gaps.size(), 1u);
  const auto& gap = s.gaps.front()["gap"];
  EXPECT_EQ(gap["firstSeq"], 1);
  const std::uint64_t last = gap["lastSeq"].get<std::uint64_t>();
  EXPECT_EQ(gap["dropped"].get<std::uint64_t>(), last);
  EXPECT_EQ(s.gaps.front()["error"]["id"], "vantro-hub.SpoolFull");
  // The oldest went, the newest arrived, in order, none missing between.
  ASSERT_FALSE(s.seqs.empty());
  EXPECT_EQ(s.seqs.front(), last + 1);
  std::vector<std::uint64_t> want;
  for (std::uint64_t i = last + 1; i <= 1500; ++i) want.push_back(i);
  EXPECT_EQ(s.seqs, want);
  // The spool is empty and its directory holds no segment.
  EXPECT_EQ(vantro::testing::Run({"/bin/sh", "-c", "ls " + spool + "/*/*.seg 2>/dev/null | wc -l"}).out, "0\n");
}

// A run that cannot reach the broker leaves its records in the spool
// directory; the next run sends them first, then its own.
TEST(Publish, SpoolOnDiskOutlivesTheRun) {
  REQUIRE_MOSQUITTO();
  ScratchDir dir;
  Broker broker(dir.path);
  ASSERT_TRUE(broker.Start());
  Subscriber sub(broker, dir.path + "/sub.txt", "t/#", "later");
  ASSERT_TRUE(sub.Ready());
  broker.Stop();
  const std::string spool = dir.path + "/spool";
  // A hub under a name that stays: the spool's directory is the hub's.
  SimProcess sim(dir.path + "/hub");
  ASSERT_FALSE(sim.pty().empty());
  auto publish = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {VANTRO_HUB_PATH, "publish", "--port", dir.path + "/hub", "--broker", broker.url(),
                                     "--topic-prefix", "t", "--interval", "5", "--spool", spool};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"read-reg", "0x10"});
    return vantro::testing::Run(argv, 30000);
  };
  RunResult r = publish({"--count", "40", "--flush-timeout", "1"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "40 records not sent; kept in " + spool + " for the next run")) << r.err;
  ASSERT_TRUE(broker.Start());
  r = publish({"--count", "5"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "40 records left by an earlier run, sent first")) << r.err;
  ASSERT_TRUE(WaitFor(10000, [&] { return Readings(Find(ByTopic(sub.Text()), "/read-reg")).seqs.size() >= 45; }));
  std::vector<std::uint64_t> want;
  for (std::uint64_t i = 1; i <= 40; ++i) want.push_back(i);
  for (std::uint64_t i = 1; i <= 5; ++i) want.push_back(i);
  EXPECT_EQ(Readings(Find(ByTopic(sub.Text()), "/read-reg")).seqs, want);
}

}  // namespace
