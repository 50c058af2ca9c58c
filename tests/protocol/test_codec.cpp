// The codec of error bodies and hub payloads, against the bytes the link
// carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/codec.hpp"

namespace {

namespace pr = vantro::protocol;
using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(ErrorBodyCodec, EncodesIdNulArgsNul) {
  EXPECT_EQ(pr::EncodeErrorBody("A.B: c {0}", "1\f2"), B(std::string("A.B: c {0}") + '\0' + "1\f2" + '\0'));
  EXPECT_EQ(pr::EncodeErrorBody("A.B: c", ""), B(std::string("A.B: c") + '\0' + '\0'));
  // A NUL inside a text would move the separator: each ends at its first.
  EXPECT_EQ(pr::EncodeErrorBody(std::string("A.B\0x", 5), std::string("1\0y", 3)),
            B(std::string("A.B") + '\0' + "1" + '\0'));
}

TEST(ErrorBodyCodec, EncodingIsBoundedAndKeepsBothNuls) {
  const std::string id(300, 'i'), args(300, 'a');
  const Bytes body = pr::EncodeErrorBody(id, args);
  ASSERT_EQ(body.size(), pr::kMaxErrorBody);
  EXPECT_EQ(body[pr::kMaxErrorBody - 3], 'i');  // the identifier takes the room first
  EXPECT_EQ(body[pr::kMaxErrorBody - 2], 0);
  EXPECT_EQ(body.back(), 0);
  EXPECT_EQ(pr::EncodeErrorBody("ab", "cd", 5), B(std::string("ab") + '\0' + "c" + '\0'));
  EXPECT_EQ(pr::EncodeErrorBody(id, args, 65535).size(), 602u);
  std::uint8_t out[2] = {7, 7};
  EXPECT_EQ(pr::EncodeErrorBody("x", "y", out, 1), 0u);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(pr::EncodeErrorBody("x", "y", out, 2), 2u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

TEST(ErrorBodyCodec, DecodesAsTheHostStoresIt) {
  const std::string t = "D.E: f {0}";
  struct Case {
    const char* name;
    std::string body;
    std::size_t len;  // npos: all of it
    std::string id, args;
  } cases[] = {
      {"IdNulArgsNul", t + '\0' + "1\f2" + '\0', std::string::npos, t, "1\f2"},
      {"EndsWithFirstNul", t + '\0', std::string::npos, t, ""},
      {"ArgsWithoutNul", t + '\0' + "g", std::string::npos, t, "g"},
      {"StopsAtSecondNul", t + '\0' + "a" + '\0' + "junk", std::string::npos, t, "a"},
      {"NoNul", t, std::string::npos, t, ""},
      {"Empty", "", std::string::npos, "", ""},
      {"LengthCutsTheSeparator", t + '\0' + "a", t.size(), t, ""},
      {"OnlyTheErrorBufferCounts", std::string(256, 'x') + '\0' + "a", std::string::npos, std::string(256, 'x'), ""},
  };
  for (const Case& c : cases) {
    const Bytes body = B(c.body);
    const pr::ErrorBody d = pr::DecodeErrorBody(body.data(), c.len == std::string::npos ? body.size() : c.len);
    EXPECT_EQ(d.id, c.id) << c.name;
    EXPECT_EQ(d.args, c.args) << c.name;
  }
  const Bytes longer = B(std::string(300, 'x') + '\0' + "a");
  EXPECT_EQ(pr::DecodeErrorBody(longer.data(), longer.size(), longer.size()).args, "a");
  EXPECT_TRUE(pr::DecodeErrorBody(nullptr, 5).id.empty());
}

TEST(ErrorBodyCodec, RoundTrips) {
  for (const auto& [id, args] : {std::pair<std::string, std::string>{"HubLibErr.X: y", ""},
                                 {"EePromLibErr.2: Bad specs version {0}.", "7"},
                                 {"A.B: {0} {1}", "x\fy"}}) {
    const Bytes body = pr::EncodeErrorBody(id, args);
    const pr::ErrorBody d = pr::DecodeErrorBody(body.data(), body.size());
    EXPECT_EQ(d.id, id);
    EXPECT_EQ(d.args, args);
  }
}

TEST(HubPayloadCodec, WireBytesAndBackAgain) {
  EXPECT_EQ(pr::EncodeReadReg(0x0123), (std::array<std::uint8_t, 2>{0x23, 0x01}));
  EXPECT_EQ(pr::EncodeWriteReg(0x0123, 0xAB), (std::array<std::uint8_t, 4>{0x23, 0x01, 0xAB, 0x00}));
  const std::uint8_t params[3] = {1, 2, 3};
  EXPECT_EQ(pr::EncodeRssi(params, 4), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(pr::EncodeCal(0x5A), (std::array<std::uint8_t, 1>{0x5A}));

  const std::uint8_t write[4] = {0xFF, 0xFF, 0x11, 0x99};  // the pad byte is not looked at
  ASSERT_TRUE(pr::DecodeWriteReg(write, 4));
  EXPECT_EQ(pr::DecodeWriteReg(write, 4)->addr, 0xFFFF);
  EXPECT_EQ(pr::DecodeWriteReg(write, 4)->value, 0x11);
  EXPECT_EQ(pr::DecodeReadReg(write, 2), 0xFFFF);
  const auto rssi = pr::DecodeRssi(write, 4);
  ASSERT_TRUE(rssi);
  EXPECT_EQ(rssi->params, (std::array<std::uint8_t, 3>{0xFF, 0xFF, 0x11}));
  EXPECT_EQ(rssi->param, 0x99);
  EXPECT_EQ(pr::DecodeCal(write, 1), 0xFF);
  ASSERT_TRUE(pr::DecodeConfig(write, 3));
  EXPECT_EQ(pr::DecodeConfig(write, 3)->size(), 3u);
  EXPECT_TRUE(pr::DecodeConfig(nullptr, 0));
}

TEST(HubPayloadCodec, WrongSizesAreRefused) {
  const std::uint8_t p[8] = {};
  for (std::size_t len : {0u, 1u, 3u, 5u}) {
    EXPECT_FALSE(pr::DecodeWriteReg(p, len)) << len;
    EXPECT_FALSE(pr::DecodeRssi(p, len)) << len;
  }
  for (std::size_t len : {0u, 1u, 3u}) EXPECT_FALSE(pr::DecodeReadReg(p, len)) << len;
  for (std::size_t len : {0u, 2u}) EXPECT_FALSE(pr::DecodeCal(p, len)) << len;
  EXPECT_FALSE(pr::DecodeConfig(p, 4));
  EXPECT_FALSE(pr::DecodeConfig(nullptr, 1));
  EXPECT_FALSE(pr::DecodeReadReg(nullptr, 2));
}

}  // namespace
