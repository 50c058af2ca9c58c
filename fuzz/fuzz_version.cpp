// Version strings: VerParse's outputs lie inside the caller's string, a walk
// over the entries ends, every string satisfies itself, and VerIsCompat on
// two arbitrary strings terminates with 0 or 1.
//
// Input: the offered string, optionally a 0x00 and the required string.
#include <cstdint>
#include <cstring>
#include <string>

#include "VantroDll.h"
#include "fuzz_common.hpp"

namespace {

// Walks every entry of s (length n); returns the number of entries.
std::size_t Walk(const char* s, std::size_t n) {
  const char* end = s + n;
  const char* entry = s;
  std::size_t entries = 0;
  for (;;) {
    std::uint32_t nameLen = 7, a = 7, b = 7, c = 7, restLen = 7;
    const char* rest = reinterpret_cast<const char*>(1);
    const char* next = VerParse(entry, &nameLen, &a, &b, &c, &rest, &restLen);
    ++entries;
    FUZZ_CHECK(entries <= n + 1);
    // The entry runs to the next ';' after its first character, or the end.
    const char* semi = entry[0] == '\0' ? nullptr : static_cast<const char*>(std::memchr(entry + 1, ';', end - entry - 1));
    const char* entryEnd = semi != nullptr ? semi : end;
    FUZZ_CHECK(nameLen <= static_cast<std::size_t>(entryEnd - entry));
    FUZZ_CHECK(rest >= entry + nameLen && rest <= entryEnd);
    FUZZ_CHECK(rest + restLen == entryEnd || (entry[0] == '\0' && restLen == 0));
    if (entry[0] == '\0') FUZZ_CHECK(nameLen == 0 && a == 0 && b == 0 && c == 0 && rest == entry);
    if (nameLen == static_cast<std::size_t>(entryEnd - entry)) FUZZ_CHECK(a == 0 && b == 0 && c == 0);
    if (next == nullptr) {
      FUZZ_CHECK(semi == nullptr);
      return entries;
    }
    // The next entry starts after the ';' and its white space, inside s.
    FUZZ_CHECK(semi != nullptr && next > semi && next <= end);
    for (const char* p = semi + 1; p < next; ++p) FUZZ_CHECK(std::strchr(" \t\n\v\f\r", *p) != nullptr && *p != '\0');
    entry = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const auto availBytes = in.Until(0);
  const bool hasReq = in.Left() != 0 || (size != 0 && data[size - 1] == 0);
  const auto reqBytes = in.Until(0);
  const auto avail = fuzz::Text(availBytes.data(), availBytes.size());
  const auto req = fuzz::Text(reqBytes.data(), reqBytes.size());

  Walk(avail.get(), std::strlen(avail.get()));
  FUZZ_CHECK(VerIsCompat(avail.get(), avail.get()) == 1);
  FUZZ_CHECK(VerIsCompat(avail.get(), nullptr) == 1);
  FUZZ_CHECK(VerIsCompat(nullptr, avail.get()) == 0);
  if (hasReq) {
    Walk(req.get(), std::strlen(req.get()));
    const int32_t r = VerIsCompat(avail.get(), req.get());
    FUZZ_CHECK(r == 0 || r == 1);
    // More entries on offer never lose one: "avail;req" satisfies avail
    // (unless avail ends in an empty entry, which the ';' turns into more).
    std::string both = std::string(avail.get()) + ";" + req.get();
    const auto b = fuzz::Text(reinterpret_cast<const std::uint8_t*>(both.data()), both.size());
    std::string trimmed = avail.get();
    while (!trimmed.empty() && std::strchr(" \t\n\v\f\r", trimmed.back()) != nullptr) trimmed.pop_back();
    if (!trimmed.empty() && (trimmed.back() != ';' || trimmed.size() == 1)) {
      FUZZ_CHECK(VerIsCompat(b.get(), avail.get()) == 1);
    }
  }
  return 0;
}
