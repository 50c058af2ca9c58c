// The serial backend's port I/O over a pseudo-terminal: the fuzzer plays
// the device on the master side and drives the port through the D2XX calls
// with short time-outs, so that the read-ahead buffer, the poll loop and
// the deadline loop all run against hostile timing and counts.
//
// Model: the bytes the device sent and no read took yet, in order. A read
// returns FT_OK with at most the count asked, and its bytes are the front
// of the model, whatever the count and time-out (nothing lost, repeated or
// reordered); a purge empties the model; what the host writes reaches the
// device unchanged and in order, whether written whole or as pieces of one
// gather write. A port never reads packets: nothing is held back.
//
// Input: a list of steps, each an op byte and its argument bytes.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "device/ftd2xx.hpp"
#include "device/list_internal.hpp"

namespace {

namespace ft = vantro::ftdi;

int g_master = -1;
ft::FT_HANDLE g_port = nullptr;

// The device side, non-blocking: everything the host wrote, now.
std::vector<std::uint8_t> DrainMaster() {
  std::vector<std::uint8_t> got;
  std::uint8_t buf[512];
  for (;;) {
    const ssize_t n = ::read(g_master, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

bool Setup() {
  g_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (g_master < 0 || ::grantpt(g_master) != 0 || ::unlockpt(g_master) != 0) return false;
  termios tio;
  if (::tcgetattr(g_master, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(g_master, TCSANOW, &tio);
  }
  const char* slave = ::ptsname(g_master);
  if (slave == nullptr) return false;
  ::setenv("VANTRO_BACKENDS", "serial", 1);
  ::setenv("VANTRO_SERIAL_PORTS", (std::string(slave) + "|3A170C42|Fuzz").c_str(), 1);
  ft::DWORD n = 0;
  if (ft::FT_CreateDeviceInfoList(&n) != ft::FT_OK || n == 0) return false;
  // The named port comes last, after whatever USB ports this machine has.
  return ft::FT_Open(static_cast<int>(n - 1), &g_port) == ft::FT_OK;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!Setup()) {
    std::fprintf(stderr, "fuzz_serial: no pseudo-terminal to fuzz over\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input starts from an empty line both ways.
  FUZZ_CHECK(ft::FT_Purge(g_port, ft::FT_PURGE_RX) == ft::FT_OK);
  (void)DrainMaster();
  std::deque<std::uint8_t> pending;  // sent by the device, not read yet
  std::vector<std::uint8_t> owed;    // written, and sent by now
  fuzz::Reader in(data, size);
  for (int step = 0; step < 64 && in.Left() != 0; ++step) {
    const std::uint8_t op = in.U8();
    switch (op % 5) {
      case 0: {  // the device sends bytes
        const std::vector<std::uint8_t> bytes = in.Take(in.U8() % 200 + 1);
        if (pending.size() + bytes.size() > 3000) break;  // well inside the terminal's buffer
        const ssize_t n = ::write(g_master, bytes.data(), bytes.size());
        FUZZ_CHECK(n == static_cast<ssize_t>(bytes.size()));
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        break;
      }
      case 1: {  // the host reads, with a time-out of 0-3 ms
        const ft::DWORD count = in.U16() % 5000;
        const ft::DWORD timeout = op >> 6;
        FUZZ_CHECK(ft::FT_SetTimeouts(g_port, timeout, timeout) == ft::FT_OK);
        std::vector<std::uint8_t> buf(count == 0 ? 1 : count, 0xE7);
        ft::DWORD done = 0xFFFFFFFFu;
        FUZZ_CHECK(ft::FT_Read(g_port, buf.data(), count, &done) == ft::FT_OK);
        FUZZ_CHECK(done <= count && done <= pending.size());
        for (ft::DWORD i = 0; i < done; ++i) {
          FUZZ_CHECK(buf[i] == pending.front());
          pending.pop_front();
        }
        for (ft::DWORD i = done; i < count; ++i) FUZZ_CHECK(buf[i] == 0xE7);
        break;
      }
      case 2:  // stale input dropped
        FUZZ_CHECK(ft::FT_Purge(g_port, ft::FT_PURGE_RX) == ft::FT_OK);
        pending.clear();
        break;
      case 3: {  // the host writes; the device gets exactly that
        const std::vector<std::uint8_t> bytes = in.Take(in.U8() % 100);
        FUZZ_CHECK(ft::FT_SetTimeouts(g_port, 50, 50) == ft::FT_OK);
        ft::DWORD done = 0;
        FUZZ_CHECK(ft::FT_Write(g_port, bytes.data(), static_cast<ft::DWORD>(bytes.size()), &done) == ft::FT_OK);
        FUZZ_CHECK(done == bytes.size());
        owed.insert(owed.end(), bytes.begin(), bytes.end());
        // The same bytes again as two pieces of one gather write.
        const std::size_t cut = bytes.empty() ? 0 : in.U8() % (bytes.size() + 1);
        const ft::Port::Piece pieces[2] = {{bytes.data(), static_cast<ft::DWORD>(cut)},
                                           {bytes.data() + cut, static_cast<ft::DWORD>(bytes.size() - cut)}};
        done = 0;
        FUZZ_CHECK(ft::FT_WritePieces(g_port, pieces, 2, &done) == ft::FT_OK);
        FUZZ_CHECK(done == bytes.size());
        owed.insert(owed.end(), bytes.begin(), bytes.end());
        // The terminal hands the bytes over on a kernel worker: wait for
        // them, with a bound far above any normal delay.
        std::vector<std::uint8_t> got = DrainMaster();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (got.size() < owed.size() && std::chrono::steady_clock::now() < end) {
          pollfd p{g_master, POLLIN, 0};
          ::poll(&p, 1, 10);
          const std::vector<std::uint8_t> more = DrainMaster();
          got.insert(got.end(), more.begin(), more.end());
        }
        FUZZ_CHECK(got == owed);
        owed.clear();
        break;
      }
      default: {  // an invalid purge mask is refused and changes nothing
        FUZZ_CHECK(ft::FT_Purge(g_port, 4u << (op % 8)) == ft::FT_INVALID_PARAMETER);
        break;
      }
    }
  }
  return 0;
}
