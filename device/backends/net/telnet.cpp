#include "device/backends/net/telnet.hpp"

namespace vantro::ftdi::telnet {

const char* ErrorName(Error e) noexcept {
  switch (e) {
    case Error::kBareIac:
      return "bare-iac";
    case Error::kLongSubnegotiation:
      return "long-subnegotiation";
    case Error::kNone:
      break;
  }
  return "none";
}

namespace {

bool Send(ReplySink& replies, std::uint8_t command, std::uint8_t option) noexcept {
  const std::uint8_t bytes[3] = {kIac, command, option};
  return replies.Queue(bytes, sizeof bytes);
}

}  // namespace

bool Decoder::Offer(ReplySink& replies) noexcept {
  static constexpr std::uint8_t kOffer[] = {kIac, kWill, kOptComPort, kIac, kWill, kOptBinary, kIac, kDo,
                                            kOptBinary, kIac, kWill, kOptSga, kIac, kDo, kOptSga};
  if (!replies.Queue(kOffer, sizeof kOffer)) return false;
  willSent_.set(kOptComPort).set(kOptBinary).set(kOptSga);
  doSent_.set(kOptBinary).set(kOptSga);
  return true;
}

void Decoder::AssumeNegotiated() noexcept {
  willSent_.set(kOptComPort).set(kOptBinary).set(kOptSga);
  doSent_.set(kOptBinary).set(kOptSga);
  localOn_.set(kOptComPort).set(kOptBinary).set(kOptSga);
  remoteOn_.set(kOptBinary).set(kOptSga);
}

void Decoder::Reset() noexcept {
  rx_ = Rx::kData;
  sbLen_ = 0;
  purgesOwed_ = 0;
}

Decoder::Result Decoder::Decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                ReplySink& replies) noexcept {
  Result r;
  const auto data = [&](std::uint8_t b) {
    if (purgesOwed_ == 0) out[r.data++] = b;  // else from before a purge
  };
  const auto fail = [&](std::size_t at, Error e) {
    Reset();
    r.used = at + 1;
    r.error = e;
    return r;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = in[i];
    switch (rx_) {
      case Rx::kData:
        if (b == kIac) {
          rx_ = Rx::kIac;
        } else {
          data(b);
        }
        break;
      case Rx::kIac:
        if (b == kIac) {
          data(b);
          rx_ = Rx::kData;
        } else if (b >= kWill) {
          rxCommand_ = b;
          rx_ = Rx::kOption;
        } else if (b == kSb) {
          sbLen_ = 0;
          rx_ = Rx::kSb;
        } else if (b >= kSe) {
          rx_ = Rx::kData;  // NOP, GA, data mark and the like carry nothing for us
        } else {
          return fail(i, Error::kBareIac);  // an unescaped 0xFF in data
        }
        break;
      case Rx::kOption:
        Option(rxCommand_, b, replies);
        rx_ = Rx::kData;
        break;
      case Rx::kSb:
      case Rx::kSbIac:
        if (rx_ == Rx::kSb && b == kIac) {
          rx_ = Rx::kSbIac;
          break;
        }
        if (rx_ == Rx::kSbIac && b != kIac) {
          if (b == kSe) {
            Subnegotiation();
          } else if (b < kSe) {
            return fail(i, Error::kBareIac);
          }
          rx_ = Rx::kData;  // another command ends it unread
          break;
        }
        if (sbLen_ == sizeof sb_) return fail(i, Error::kLongSubnegotiation);
        sb_[sbLen_++] = b;
        rx_ = Rx::kSb;
        break;
    }
  }
  r.used = n;
  return r;
}

void Decoder::Subnegotiation() noexcept {
  if (sbLen_ < 2 || sb_[0] != kOptComPort) return;
  if (sb_[1] == kAnswer + kSetControl && sbLen_ >= 3) controlAnswer_ = sb_[2];
  if (sb_[1] == kAnswer + kPurgeData && purgesOwed_ != 0) --purgesOwed_;
}

// We do BINARY, SGA and COM-PORT ourselves and want BINARY and SGA from the
// server; everything else (ECHO above all) is refused, once. A reply that
// finds no room is not sent: the server's next request asks again.
void Decoder::Option(std::uint8_t command, std::uint8_t option, ReplySink& replies) noexcept {
  const bool local = option == kOptBinary || option == kOptSga || option == kOptComPort;
  const bool remote = option == kOptBinary || option == kOptSga;
  switch (command) {
    case kDo:
      if (local) {
        if (!localOn_[option] && !willSent_[option]) Send(replies, kWill, option);
        localOn_.set(option);
      } else if (!localRefused_[option] && Send(replies, kWont, option)) {
        localRefused_.set(option);
      }
      break;
    case kDont:
      if (option == kOptComPort) comPortRefused_ = true;
      if (localOn_[option]) Send(replies, kWont, option);
      localOn_.reset(option);
      break;
    case kWill:
      if (remote) {
        if (!remoteOn_[option] && !doSent_[option]) Send(replies, kDo, option);
        remoteOn_.set(option);
      } else if (!remoteRefused_[option] && Send(replies, kDont, option)) {
        remoteRefused_.set(option);
      }
      break;
    default:  // kWont
      if (remoteOn_[option]) Send(replies, kDont, option);
      remoteOn_.reset(option);
      break;
  }
}

}  // namespace vantro::ftdi::telnet
