// The serial backend against real pseudo-terminals; a test thread, or the
// test itself on the master side, plays the device.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fd_count.hpp"
#include "device/backend.hpp"
#include "device/list_internal.hpp"
#include "device/ftd2xx.hpp"
#include "device/backends/serial/serial_detail.hpp"

using namespace vantro::ftdi;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    char name[128];
    if (::ptsname_r(master, name, sizeof name) == 0) slave = name;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() { CloseMaster(); }
  void CloseMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  // Up to `n` bytes that the port wrote, waiting at most `ms` in all.
  std::string Take(std::size_t n, int ms) {
    std::string got;
    const auto end = Clock::now() + milliseconds(ms);
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      const ssize_t r = ::read(master, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  void Give(const std::string& bytes) {
    std::size_t off = 0;
    const auto end = Clock::now() + milliseconds(5000);
    while (off < bytes.size() && Clock::now() < end) {
      const ssize_t w = ::write(master, bytes.data() + off, bytes.size() - off);
      if (w > 0) off += static_cast<std::size_t>(w);
      else ::usleep(1000);
    }
  }
};

std::string Entry(const std::string& path, const char* id = "3A170C42", const char* desc = "QX4031X Hub") {
  return path + "|" + id + "|" + desc;
}

class SerialPty : public ::testing::Test {
 protected:
  Pty pty;
  std::vector<FT_HANDLE> open_;

  void SetUp() override {
    ASSERT_FALSE(pty.slave.empty());
    ::setenv("VANTRO_BACKENDS", "serial", 1);
    Use(Entry(pty.slave));
  }
  void TearDown() override {
    for (FT_HANDLE h : open_) FT_Close(h);
    ::unsetenv("VANTRO_SERIAL_PORTS");
    ::unsetenv("VANTRO_BACKENDS");
  }
  static void Use(const std::string& ports) { ::setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1); }

  // The nodes of a fresh listing; ours are the last ones (the system's own
  // USB serial ports, if any, come first).
  static std::vector<FT_DEVICE_LIST_INFO_NODE> List() {
    DWORD n = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(n);
    DWORD filled = n;
    EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &filled), FT_OK);
    EXPECT_EQ(filled, n);
    return nodes;
  }
  // Opens the last listed entry (the port of this test by default).
  FT_HANDLE OpenLast(std::size_t fromEnd = 1) {
    const auto nodes = List();
    if (nodes.size() < fromEnd) return nullptr;
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(static_cast<int>(nodes.size() - fromEnd), &h), FT_OK);
    if (h != nullptr) open_.push_back(h);
    return h;
  }
  void Close(FT_HANDLE h) {
    EXPECT_EQ(FT_Close(h), FT_OK);
    std::erase(open_, h);
  }
  // A child opens the port and is killed holding it; then this process
  // opens it, writes and closes.
  void ClientKilledWhileHolding();
};

std::string ReadN(FT_HANDLE h, DWORD n, FT_STATUS* status, Clock::duration* took = nullptr) {
  std::string buf(n, '\0');
  DWORD got = 12345;
  const auto start = Clock::now();
  *status = FT_Read(h, buf.data(), n, &got);
  if (took != nullptr) *took = Clock::now() - start;
  buf.resize(got <= n ? got : 0);
  return buf;
}

}  // namespace

TEST_F(SerialPty, ListsNamedPortsInTheirOrder) {
  Pty second;
  Use(Entry(pty.slave) + ";" + Entry(second.slave, "0x04036001", "Other bridge") + ";" +
      Entry("/dev/vantro-nowhere", "ab", "") + ";");
  const auto nodes = List();
  ASSERT_GE(nodes.size(), 3u);
  const auto* ours = &nodes[nodes.size() - 3];
  EXPECT_EQ(ours[0].ID, 0x3A170C42u);
  EXPECT_STREQ(ours[0].Description, "QX4031X Hub");
  EXPECT_EQ(ours[1].ID, 0x04036001u);
  EXPECT_STREQ(ours[1].Description, "Other bridge");
  EXPECT_EQ(ours[2].ID, 0xABu);
  EXPECT_STREQ(ours[2].Description, "");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ours[i].Flags, 0u);
    EXPECT_EQ(ours[i].ftHandle, nullptr);
  }
  const auto entries = LastDeviceList();
  ASSERT_EQ(entries.size(), nodes.size());
  EXPECT_EQ(entries[entries.size() - 3].location, pty.slave);
  EXPECT_EQ(entries[entries.size() - 2].location, second.slave);
  for (std::size_t i = entries.size() - 3; i < entries.size(); ++i) EXPECT_EQ(entries[i].backend, "serial");

  // Read afresh at every listing.
  Use(Entry(second.slave));
  const auto again = List();
  ASSERT_EQ(again.size(), nodes.size() - 2);
  EXPECT_EQ(LastDeviceList().back().location, second.slave);
}

TEST_F(SerialPty, MalformedSettingsFailTheListing) {
  for (const char* bad : {"/dev/pts/1|3A170C42", "/dev/pts/1|XYZ|Hub", "|3A170C42|Hub", "/dev/pts/1|1|a;;",
                          "/dev/pts/1|1|0123456789012345678901234567890123456789012345678901234567890123"}) {
    Use(bad);
    DWORD n = 77;
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_INVALID_PARAMETER) << bad;
    EXPECT_EQ(n, 77u);
  }
  Use(Entry(pty.slave));
  for (const char* bad : {"bogus", "serial,", "serial,bogus", ","}) {
    ::setenv("VANTRO_BACKENDS", bad, 1);
    DWORD n = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_INVALID_PARAMETER) << bad;
  }
  ::setenv("VANTRO_BACKENDS", "serial", 1);
  EXPECT_FALSE(List().empty());
}

TEST_F(SerialPty, OpenFailsForAMissingPathOrANonTerminal) {
  char file[] = "/tmp/vantro-not-a-tty-XXXXXX";
  const int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Use(Entry("/dev/vantro-no-such-port") + ";" + Entry(file));
  const auto nodes = List();
  ASSERT_GE(nodes.size(), 2u);
  const int before = OpenFdCount();
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_Open(static_cast<int>(nodes.size() - 2), &h), FT_DEVICE_NOT_FOUND);
  EXPECT_NE(FT_Open(static_cast<int>(nodes.size() - 1), &h), FT_OK);
  EXPECT_EQ(FT_Open(static_cast<int>(nodes.size()), &h), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(FT_Open(-1, &h), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(OpenFdCount(), before);
  ::unlink(file);
}

TEST_F(SerialPty, ReadCompletesAcrossPiecesWithTheDefaultTimeouts) {
  FT_HANDLE h = OpenLast();
  ASSERT_NE(h, nullptr);
  std::thread device([&] {
    for (const char* piece : {"abcd", "efg", "hijkl"}) {
      std::this_thread::sleep_for(milliseconds(30));
      pty.Give(piece);
    }
  });
  FT_STATUS st;
  const std::string got = ReadN(h, 12, &st);  // fresh port: waits for the count
  device.join();
  EXPECT_EQ(st, FT_OK);
  EXPECT_EQ(got, "abcdefghijkl");
}

TEST_F(SerialPty, ReadCutShortByTheTimeoutReturnsTheCountDone) {
  FT_HANDLE h = OpenLast();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FT_SetTimeouts(h, 200, 200), FT_OK);
  pty.Give("12345");
  FT_STATUS st;
  Clock::duration took;
  EXPECT_EQ(ReadN(h, 10, &st, &took), "12345");
  EXPECT_EQ(st, FT_OK);
  EXPECT_GE(took, milliseconds(195));
  EXPECT_LT(took, milliseconds(5000));

  // Time-out changes take effect on the next read.
  for (DWORD ms : {40u, 300u}) {
    ASSERT_EQ(FT_SetTimeouts(h, ms, ms), FT_OK);
    EXPECT_EQ(ReadN(h, 1, &st, &took), "");
    EXPECT_EQ(st, FT_OK);
    EXPECT_GE(took, milliseconds(ms - 5));
    EXPECT_LT(took, milliseconds(ms + 5000));
  }

  // Time-out 0: what is there at once, without waiting.
  ASSERT_EQ(FT_SetTimeouts(h, 0, 0), FT_OK);
  EXPECT_EQ(ReadN(h, 4, &st, &took), "");
  EXPECT_LT(took, milliseconds(1000));
  pty.Give("xyz");
  std::string got;
  const auto end = Clock::now() + milliseconds(3000);
  while (got.size() < 3 && Clock::now() < end) {
    got += ReadN(h, 8, &st);
    ASSERT_EQ(st, FT_OK);
  }
  EXPECT_EQ(got, "xyz");
}

TEST_F(SerialPty, BytesBeyondOneReadWaitForTheNext) {
  FT_HANDLE h = OpenLast();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FT_SetTimeouts(h, 2000, 2000), FT_OK);
  pty.Give("HEADbody-and-more");
  FT_STATUS st;
  EXPECT_EQ(ReadN(h, 4, &st), "HEAD");
  // Whatever arrived with the first read is handed out in order, whole, also
  // with a time-out of 0 and across reads of every size.
  ASSERT_EQ(FT_SetTimeouts(h, 0, 0), FT_OK);
  EXPECT_EQ(ReadN(h, 4, &st), "body");
  EXPECT_EQ(ReadN(h, 1, &st), "-");
  ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
  EXPECT_EQ(ReadN(h, 20, &st), "and-more");
  EXPECT_EQ(st, FT_OK);
  // A read larger than the read-ahead buffer goes straight to the caller.
  const std::string big(10000, 'z');
  ASSERT_EQ(FT_SetTimeouts(h, 3000, 3000), FT_OK);
  std::thread device([&] { pty.Give(big + "tail"); });
  EXPECT_EQ(ReadN(h, static_cast<DWORD>(big.size()), &st), big);
  device.join();
  EXPECT_EQ(ReadN(h, 4, &st), "tail");
}

TEST_F(SerialPty, EveryByteValuePassesUnchangedBothWays) {
  FT_HANDLE h = OpenLast();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FT_SetTimeouts(h, 3000, 3000), FT_OK);
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  all += "\r\n\n\r\x03\x04\x11\x13";

  DWORD written = 0;
  ASSERT_EQ(FT_Write(h, all.data(), static_cast<DWORD>(all.size()), &written), FT_OK);
  EXPECT_EQ(written, all.size());
  EXPECT_EQ(pty.Take(all.size(), 2000), all);
  EXPECT_EQ(pty.Take(1, 50), "");

  pty.Give(all);
  FT_STATUS st;
  EXPECT_EQ(ReadN(h, static_cast<DWORD>(all.size()), &st), all);
  EXPECT_EQ(st, FT_OK);
  EXPECT_EQ(pty.Take(1, 50), "");  // no echo
}

TEST_F(SerialPty, WriteCutShortByTheTimeoutWhenTheDeviceDoesNotRead) {
  FT_HANDLE h = OpenLast();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FT_SetTimeouts(h, 1000, 200), FT_OK);
  const std::string big(4 << 20, 'w');
  DWORD written = 0;
  const auto start = Clock::now();
  EXPECT_EQ(FT_Write(h, big.data(), static_cast<DWORD>(big.size()), &written), FT_OK);
  const auto took = Clock::now() - start;
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  EXPECT_GE(took, milliseconds(195));
  EXPECT_LT(took, milliseconds(5000));
}

TEST_F(SerialPty, HangUpIsAnErrorNotAWait) {
  FT_HANDLE h = OpenLast();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FT_SetTimeouts(h, 5000, 5000), FT_OK);
  pty.Give("ab");
  std::this_thread::sleep_for(milliseconds(20));
  std::thread hangup([&] {
    std::this_thread::sleep_for(milliseconds(50));
    pty.CloseMaster();
  });
  FT_STATUS st;
  Clock::duration took;
  const std::string got = ReadN(h, 10, &st, &took);
  hangup.join();
  EXPECT_EQ(st, FT_IO_ERROR);
  EXPECT_EQ(got, "ab");  // the count done still counts
  EXPECT_LT(took, milliseconds(3000));

  DWORD written = 0;
  const auto start = Clock::now();
  EXPECT_EQ(FT_Write(h, "x", 1, &written), FT_IO_ERROR);
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  EXPECT_EQ(ReadN(h, 1, &st), "");
  EXPECT_EQ(st, FT_IO_ERROR);
}

TEST_F(SerialPty, OnlyOneOpenAtATimeAndTheNodeShowsIt) {
  const std::string alias = "/tmp/vantro-pty-alias-" + std::to_string(::getpid());
  ::unlink(alias.c_str());
  ASSERT_EQ(::symlink(pty.slave.c_str(), alias.c_str()), 0);
  // The same port twice, and once under another name.
  Use(Entry(pty.slave) + ";" + Entry(pty.slave, "1", "twin") + ";" + Entry(alias));
  FT_HANDLE h = OpenLast(3);
  ASSERT_NE(h, nullptr);
  auto nodes = List();
  const std::size_t base = nodes.size() - 3;
  EXPECT_EQ(nodes[base].Flags & FT_FLAGS_OPENED, FT_FLAGS_OPENED);
  EXPECT_EQ(nodes[base].ftHandle, h);
  EXPECT_EQ(nodes[base + 1].ftHandle, h);  // same port
  EXPECT_EQ(nodes[base + 2].ftHandle, nullptr);
  FT_HANDLE other = nullptr;
  EXPECT_NE(FT_Open(static_cast<int>(base), &other), FT_OK);
  EXPECT_NE(FT_Open(static_cast<int>(base + 1), &other), FT_OK);
  EXPECT_NE(FT_Open(static_cast<int>(base + 2), &other), FT_OK);  // the terminal is taken
  EXPECT_EQ(other, nullptr);

  // Another process cannot have it either.
  const pid_t child = ::fork();
  if (child == 0) {
    DWORD n = 0;
    FT_HANDLE c = nullptr;
    if (FT_CreateDeviceInfoList(&n) != FT_OK || n < 3) ::_exit(2);
    ::_exit(FT_Open(static_cast<int>(n - 3), &c) == FT_OK ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  if (!WIFEXITED(status)) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  Close(h);
  EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE);
  DWORD n = 0;
  EXPECT_EQ(FT_Read(h, nullptr, 0, &n), FT_INVALID_HANDLE);
  EXPECT_EQ(FT_SetTimeouts(h, 1, 1), FT_INVALID_HANDLE);
  nodes = List();
  EXPECT_EQ(nodes[base].Flags, 0u);
  EXPECT_EQ(nodes[base].ftHandle, nullptr);
  FT_HANDLE again = OpenLast(1);  // through the alias, now that it is free
  EXPECT_NE(again, nullptr);
  ::unlink(alias.c_str());
}

TEST_F(SerialPty, RawModeFlowControlAndLatencyTimer) {
  // A descriptor of our own, opened before the port, sees the terminal's
  // settings (and outlives the port's exclusive open).
  const int own = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  FT_HANDLE h = OpenLast();
  ASSERT_NE(h, nullptr);
  termios tio;
  ASSERT_EQ(::tcgetattr(own, &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);

  EXPECT_EQ(FT_SetLatencyTimer(h, 2), FT_OK);  // a pseudo-terminal has none: nothing to do
  // Nor handshake lines: RTS/CTS is accepted and leaves the terminal as it
  // is. Software flow control belongs to the line discipline and reaches it.
  ASSERT_EQ(FT_SetFlowControl(h, FT_FLOW_RTS_CTS, 0, 0), FT_OK);
  termios same;
  ASSERT_EQ(::tcgetattr(own, &same), 0);
  EXPECT_EQ(same.c_cflag, tio.c_cflag);
  EXPECT_EQ(same.c_iflag, tio.c_iflag);
  ASSERT_EQ(FT_SetFlowControl(h, FT_FLOW_XON_XOFF, 0x11, 0x13), FT_OK);
  ASSERT_EQ(::tcgetattr(own, &tio), 0);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(tio.c_cc[VSTART], 0x11);
  EXPECT_EQ(tio.c_cc[VSTOP], 0x13);
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
  ASSERT_EQ(FT_SetFlowControl(h, FT_FLOW_RTS_CTS, 0, 0), FT_OK);  // drops XON/XOFF
  ASSERT_EQ(::tcgetattr(own, &tio), 0);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(FT_SetFlowControl(h, FT_FLOW_DTR_DSR, 0, 0), FT_NOT_SUPPORTED);
  EXPECT_EQ(FT_SetFlowControl(h, 0x1234, 0, 0), FT_INVALID_PARAMETER);

  Close(h);
  // The exclusive flag went with the port; our descriptor still works.
  const int third = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(third, 0);
  if (third >= 0) ::close(third);
  EXPECT_EQ(::write(own, "k", 1), 1);
  EXPECT_EQ(pty.Take(1, 1000), "k");
  ::close(own);
}

TEST_F(SerialPty, OpenUseCloseLeavesNoDescriptorBehind) {
  auto round = [&] {
    FT_HANDLE h = OpenLast();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(h, 2), FT_OK);
    ASSERT_EQ(FT_SetFlowControl(h, FT_FLOW_RTS_CTS, 0, 0), FT_OK);
    DWORD n = 0;
    ASSERT_EQ(FT_Write(h, "ping", 4, &n), FT_OK);
    EXPECT_EQ(pty.Take(4, 1000), "ping");
    Close(h);
  };
  round();  // warm-up
  const int before = OpenFdCount();
  for (int i = 0; i < 3; ++i) round();
  EXPECT_EQ(OpenFdCount(), before);
}

TEST_F(SerialPty, CloseGivesBackTheTerminalSettingsOfBeforeTheOpen) {
  const int own = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  termios before;
  ASSERT_EQ(::tcgetattr(own, &before), 0);
  before.c_lflag |= ICANON | ECHO;
  before.c_cflag |= CRTSCTS;
  ::cfsetspeed(&before, B9600);
  ASSERT_EQ(::tcsetattr(own, TCSANOW, &before), 0);
  ASSERT_EQ(::tcgetattr(own, &before), 0);
  ::close(own);

  FT_HANDLE h = OpenLast();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FT_SetFlowControl(h, FT_FLOW_NONE, 0, 0), FT_OK);
  Close(h);

  const int again = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  termios after;
  ASSERT_EQ(::tcgetattr(again, &after), 0);
  ::close(again);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
}

// By its /dev/pts name (known from the name) and through a symlink (known
// from its device number): either way the port is a pseudo-terminal.
TEST_F(SerialPty, AClientKilledWhileHoldingThePortLeavesItUsable) {
  const std::string alias = "/tmp/vantro-pty-killed-" + std::to_string(::getpid());
  ::unlink(alias.c_str());
  ASSERT_EQ(::symlink(pty.slave.c_str(), alias.c_str()), 0);
  for (const std::string& path : {pty.slave, alias}) {
    SCOPED_TRACE(path);
    Use(Entry(path));
    ClientKilledWhileHolding();
  }
  ::unlink(alias.c_str());
}

TEST(SerialPtsName, OnlyANumberUnderDevPtsIsKnownByName) {
  struct Case {
    const char* path;
    bool pts;
  };
  const Case cases[] = {
      {"/dev/pts/0", true},         {"/dev/pts/4294967295", true}, {"/dev/pts/", false},
      {"/dev/pts/ptmx", false},     {"/dev/pts/1/x", false},       {"/dev/pts/../ttyS0", false},
      {"/dev/ptsx/1", false},       {"/dev/pts/12345678901", false}, {"dev/pts/1", false},
      {"/dev/pts/1a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(serial::IsPtsPath(c.path), c.pts) << c.path;
}

void SerialPty::ClientKilledWhileHolding() {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    DWORD n = 0;
    FT_HANDLE c = nullptr;
    if (FT_CreateDeviceInfoList(&n) == FT_OK && n > 0 && FT_Open(static_cast<int>(n - 1), &c) == FT_OK) {
      (void)!::write(ready[1], "o", 1);
    }
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  const bool opened = ::poll(&p, 1, 5000) == 1 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(opened) << "the child could not open the port";
  FT_HANDLE h = OpenLast();
  ASSERT_NE(h, nullptr);
  DWORD n = 0;
  ASSERT_EQ(FT_Write(h, "ok", 2, &n), FT_OK);
  EXPECT_EQ(pty.Take(2, 1000), "ok");
  Close(h);
}

// The latency attribute as an ordinary user sees it (root drops to nobody in
// a child for this): a file stands in for the driver's attribute.
TEST(SerialLatency, AnAttributeThatReadsRightIsNotWrittenAndOneThatCannotBeIsReported) {
  char dir[] = "/tmp/vantro-latency-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ASSERT_EQ(::chmod(dir, 0755), 0);
  struct Case {
    const char* what;
    const char* content;  // nullptr: no attribute
    mode_t mode;
    FT_STATUS status;
    int after;  // the value the attribute reads afterwards
  };
  const Case cases[] = {
      {"reads 2, read-only", "2\n", 0444, FT_OK, 2},
      {"reads 16, writable", "16\n", 0666, FT_OK, 2},
      // A pseudo-terminal has no low-latency flag to fall back on.
      {"reads 16, read-only", "16\n", 0444, FT_OTHER_ERROR, 16},
      {"no attribute", nullptr, 0, FT_OK, 0},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    paths.push_back(std::string(dir) + "/latency_timer" + std::to_string(paths.size()));
    if (c.content == nullptr) continue;
    const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.content, std::strlen(c.content)), static_cast<ssize_t>(std::strlen(c.content)));
    ::close(fd);
    ASSERT_EQ(::chmod(paths.back().c_str(), c.mode), 0);
  }
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  const int tty = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    for (const std::string& path : paths) {
      int before = -1;
      const std::uint32_t s = serial::SetLatencyAttribute(path.c_str(), tty, 2, &before);
      (void)!::write(results[1], &s, sizeof s);
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(results[1]);
  std::vector<std::uint32_t> got(paths.size(), 99);
  for (auto& g : got) {
    pollfd p{results[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || ::read(results[0], &g, sizeof g) != sizeof g) break;
  }
  ::close(results[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(tty);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].status) << cases[i].what;
    if (cases[i].content == nullptr) continue;
    char text[8] = {};
    const int fd = ::open(paths[i].c_str(), O_RDONLY);
    EXPECT_GT(::read(fd, text, sizeof text - 1), 0);
    ::close(fd);
    EXPECT_EQ(std::atoi(text), cases[i].after) << cases[i].what;
    ::unlink(paths[i].c_str());
  }
  ::rmdir(dir);
}

// A command header that announces a payload may wait for the payload's
// write (both then reach the device in one piece); whatever else comes
// next, the header must still reach the device, before a read waits.
// (Close is left out: on a pseudo-terminal the close drops what the master
// has not read yet, whatever was written.)
// A port carries bytes and never reads packets: whatever is written goes
// out at once, a header announcing a payload as much as any other bytes.
TEST_F(SerialPty, WritesGoOutAsTheyAreWithNoHeaderHeldBack) {
  for (const std::string& bytes : {std::string("\x12\x02\x02\x00", 4), std::string("\x12\x07\x00\x00", 4)}) {
    FT_HANDLE h = OpenLast();
    ASSERT_NE(h, nullptr);
    DWORD n = 0;
    ASSERT_EQ(FT_Write(h, bytes.data(), 4, &n), FT_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(pty.Take(4, 2000), bytes);
    Close(h);
  }
}

// The exchange a transaction makes: the device answers only once it has the
// header and the payload, and the reply comes back whole.
TEST_F(SerialPty, CommandWithAPayloadAndItsReply) {
  FT_HANDLE h = OpenLast();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FT_SetTimeouts(h, 3000, 3000), FT_OK);
  std::string seen;
  std::thread device([&] {
    seen = pty.Take(6, 3000);
    if (seen.size() == 6) pty.Give(std::string("\x21\x00\x01\x00\x5A", 5));
  });
  DWORD n = 0;
  ASSERT_EQ(FT_Write(h, "\x12\x02\x02\x00", 4, &n), FT_OK);
  ASSERT_EQ(FT_Write(h, "\x23\x01", 2, &n), FT_OK);
  FT_STATUS st;
  const std::string header = ReadN(h, 4, &st);
  const std::string body = ReadN(h, 1, &st);
  device.join();
  EXPECT_EQ(seen, std::string("\x12\x02\x02\x00\x23\x01", 6));
  EXPECT_EQ(header, std::string("\x21\x00\x01\x00", 4));
  EXPECT_EQ(body, "\x5A");
}

// A write the device does not take in time is short on the call that
// carries the payload, by what is missing of the header and the payload
// together, so that the transaction sees it as before.
TEST_F(SerialPty, PiecesGoAsOneWriteAndAShortOneCountsWhatWent) {
  FT_HANDLE h = OpenLast();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
  // Room for part of the payload only: the device reads nothing.
  const std::string payload(65535, 'p');
  const Port::Piece pieces[2] = {{"\x12\x07\xFF\xFF", 4}, {payload.data(), static_cast<DWORD>(payload.size())}};
  DWORD n = 0;
  ASSERT_EQ(FT_WritePieces(h, pieces, 2, &n), FT_OK);
  EXPECT_GT(n, 4u);
  EXPECT_LT(n, 4 + payload.size());
  const std::string arrived = pty.Take(4 + payload.size(), 1000);
  EXPECT_EQ(arrived.size(), n);
  EXPECT_EQ(arrived.substr(0, 4), "\x12\x07\xFF\xFF");
  // A full terminal: nothing of the next command goes.
  const std::string filler(4 << 20, 'f');
  ASSERT_EQ(FT_Write(h, filler.data(), static_cast<DWORD>(filler.size()), &n), FT_OK);
  ASSERT_LT(n, filler.size());
  const Port::Piece next[2] = {{"\x12\x07\x02\x00", 4}, {"ab", 2}};
  ASSERT_EQ(FT_WritePieces(h, next, 2, &n), FT_OK);
  EXPECT_EQ(n, 0u);
}
