#include "tools/packet_commands.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "protocol/hub.hpp"
#include "tools/cli_util.hpp"
#include "tools/diagnose.hpp"

namespace vantro::tools {
namespace {

using protocol::kHubDescription;
using protocol::kHubUsbId;
constexpr std::uint32_t kHubAddr = protocol::kHubDevAddr;
constexpr std::uint32_t kDefaultTimeoutMs = protocol::kHubDefaultTimeoutMs;
constexpr std::uint32_t kLargestReply = wire::kMaxLength;

struct UsageError {
  std::string what;
};

std::uint64_t Number(const std::string& name, const std::string& text, std::uint64_t max) {
  if (auto v = ParseNumber(text, max)) return *v;
  throw UsageError{name + " '" + text + "': expected 0 to " + std::to_string(max) + ", decimal or 0x hex"};
}

// "0a0b", "0x0a", "0a:0b" -> bytes.
void HexArgument(const std::string& text, std::vector<std::uint8_t>& out) {
  std::string_view s = text;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || !ParseHexBytes(s, out))
    throw UsageError{"HEX '" + text + "': expected hex bytes, two digits each (0a, 0x0a, 0a0b)"};
}

// Lines of 16 bytes: offset, hex, and the printable ASCII.
void HexDump(const std::uint8_t* p, std::size_t n, Report& r) {
  for (std::size_t off = 0; off < n; off += 16) {
    char head[24];
    std::snprintf(head, sizeof head, "%04zx  ", off);
    std::string line = head;
    std::string ascii;
    for (std::size_t i = 0; i < 16; ++i) {
      if (off + i < n) {
        const std::uint8_t b = p[off + i];
        line += HexBytes(&b, 1) + " ";
        ascii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      } else {
        line += "   ";
      }
      if (i == 7) line += " ";
    }
    r.Line(line + " |" + ascii + "|");
  }
}

// The hub's bridge through the packet layer, closed when done.
class Connection {
 public:
  Connection(EI_ID ei, std::uint32_t defTimeout) : ei_(ei) {
    PCOM_SPECS specs;
    PComInitSpecs(&specs, sizeof specs);
    specs.usbId = kHubUsbId;
    specs.devType = kHubDescription;
    specs.defTimeout = defTimeout;
    WaitNote note("opening the hub's port (device-list lock)");
    com_ = PComOpen(&specs, sizeof specs, ei);
  }
  ~Connection() {
    if (com_) PComClose(com_, nullptr);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  PCOM_ID get() const { return com_; }
  Failure OpenFailure() const {
    Failure f = FromEi(ei_);
    DiagnoseOpenFailure(ei_, f);
    return f;
  }

 private:
  EI_ID ei_;
  PCOM_ID com_ = nullptr;
};

bool RunRaw(const PacketCommands& pc, std::uint32_t timeout, Report& r) {
  const auto addr = static_cast<std::uint32_t>(Number("ADDR", pc.addr, UINT32_MAX));
  const auto cmd = static_cast<std::uint32_t>(Number("CMD", pc.cmd, UINT32_MAX));
  const auto size =
      static_cast<std::uint32_t>(pc.replySize.empty() ? kLargestReply : Number("--reply-size", pc.replySize, kLargestReply));
  std::vector<std::uint8_t> payload;
  for (const auto& h : pc.hex) HexArgument(h, payload);

  Ei ei;
  Connection com(ei.id, timeout);
  if (!com.get()) {
    r.failure = com.OpenFailure();
    return false;
  }
  std::vector<std::uint8_t> reply(size);
  int32_t n;
  {
    WaitNote note("waiting for the reply");
    n = PComCmdAndVarReplyT(com.get(), addr, cmd, payload.empty() ? nullptr : payload.data(),
                            static_cast<std::uint32_t>(payload.size()), size ? reply.data() : nullptr, size, timeout,
                            ei.id);
  }
  r.fields["address"] = addr;
  r.fields["cmd"] = cmd;
  r.fields["payload"] = HexBytes(payload.data(), payload.size(), "");
  if (n < 0) {
    r.failure = FromEi(ei.id);
    return false;
  }
  const std::size_t len = static_cast<std::size_t>(n);
  r.Line("reply: " + std::to_string(len) + (len == 1 ? " byte" : " bytes"));
  HexDump(reply.data(), len, r);
  r.fields["length"] = len;
  r.fields["reply"] = HexBytes(reply.data(), len, "");
  return true;
}

bool RunQuery(const PacketCommands& pc, std::uint32_t timeout, Report& r) {
  const auto addr = static_cast<std::uint32_t>(pc.queryAddr.empty() ? kHubAddr : Number("--addr", pc.queryAddr, UINT32_MAX));
  Ei ei;
  Connection com(ei.id, timeout);
  if (!com.get()) {
    r.failure = com.OpenFailure();
    return false;
  }
  r.fields["query"] = pc.what;
  r.fields["address"] = addr;
  WaitNote note("waiting for the reply");
  if (pc.what == "error") {
    // The device's error lands in the record as any other would.
    Ei held;
    if (PComGetDevErr(com.get(), addr, held.id) != 0) {
      r.failure = FromEi(held.id);
      return false;
    }
    // An empty identifier reads back as the library's no-information text.
    const Failure f = FromEi(held.id);
    if (f.id == f.message) {
      r.Line(f.message);
      r.fields["deviceError"] = nullptr;
    } else {
      r.Line(f.id + ": " + f.message);
      r.fields["deviceError"] = FailureJson(f);
    }
    return true;
  }
  char buf[kLargestReply + 1];
  int32_t rc;
  if (pc.what == "type") rc = PComGetDevType(com.get(), addr, buf, kLargestReply, ei.id);
  else if (pc.what == "name") rc = PComGetDevName(com.get(), addr, buf, kLargestReply, ei.id);
  else rc = PComGetDevVer(com.get(), addr, buf, kLargestReply, ei.id);
  if (rc != 0) {
    r.failure = FromEi(ei.id);
    return false;
  }
  buf[kLargestReply] = 0;
  r.Line(buf);
  r.fields["text"] = JsonText(buf);
  return true;
}

}  // namespace

const char* PacketCommands::Chosen() const {
  if (raw && raw->parsed()) return "raw";
  if (query && query->parsed()) return "query";
  return nullptr;
}

void AddPacketCommands(CLI::App& app, PacketCommands& pc) {
  pc.raw = app.add_subcommand("raw", "Send one packet (PComCmdAndVarReplyT) and show the reply as hex and ASCII");
  pc.raw->fallthrough();
  pc.raw->add_option("ADDR", pc.addr, "Device address (the library refuses above 15; the hub is 2)")->required();
  pc.raw->add_option("CMD", pc.cmd, "Command type (the library refuses above 124)")->required();
  pc.raw->add_option("HEX", pc.hex, "Payload bytes in hex (0a 0b, 0a0b or 0x0a0b)");
  pc.raw->add_option("--reply-size", pc.replySize, "Reply buffer in bytes (0-65535; default 65535)")->type_name("N");

  pc.query = app.add_subcommand("query", "Ask a device its type, name, version or held error (commands 121-124)");
  pc.query->fallthrough();
  std::vector<std::string> names;
  for (const protocol::CommandInfo& c : protocol::kGenericQueries) names.push_back(c.name);
  pc.query->add_option("WHAT", pc.what, "type, name, version or error")->required()->check(CLI::IsMember(names));
  pc.query->add_option("--addr", pc.queryAddr, "Device address (default 2, the hub)")->type_name("N");
}

bool RunPacketCommand(const PacketCommands& pc, std::optional<std::uint32_t> timeoutMs, Report& r,
                      std::string* usage) {
  const std::uint32_t timeout = timeoutMs.value_or(kDefaultTimeoutMs);
  try {
    if (pc.raw && pc.raw->parsed()) return RunRaw(pc, timeout, r);
    return RunQuery(pc, timeout, r);
  } catch (const UsageError& e) {
    *usage = e.what;
    return false;
  }
}

}  // namespace vantro::tools
