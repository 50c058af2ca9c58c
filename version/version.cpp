// Version strings: entries "name major.minor[.third] rest", separated by
// ';', where a "Build " text holding a version overrides the numbers.
// Works in place on the caller's text; no recursion, no allocation.
#include <cstdint>
#include <cstring>

#include "VantroDll.h"
#include "common/text.hpp"

namespace {

constexpr char kApiVersion[] = "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0000.0000)";
constexpr char kBuild[] = "Build ";
constexpr std::size_t kBuildLen = sizeof kBuild - 1;

using vantro::text::IsDigit;
using vantro::text::SkipSpace;

// The numbers are stored as the int32 that atoi would give, bit for bit.
std::uint32_t DigitsValue(const char* p, const char* end) {
  return static_cast<std::uint32_t>(vantro::text::DigitsValue(p, end));
}

std::uint32_t AtoiValue(const char* p) { return static_cast<std::uint32_t>(vantro::text::AtoiSaturated(p)); }

struct Entry {
  std::uint32_t nameLen = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t third = 0;
  const char* rest = nullptr;
  const char* end = nullptr;  // the entry's ';' or the string's NUL
  bool hasVersion = false;
};

std::uint32_t Length(const char* from, const char* to) { return static_cast<std::uint32_t>(to - from); }

// One entry of the non-empty string s, its own numbers only (no build text).
// `knownEnd`, when not null, is the entry's end found already (a build text
// ends where its entry does), so a chain of them is read in linear time.
// Returns the start of the next entry, or null after the last.
const char* ParseEntry(const char* s, Entry* e, const char* knownEnd) {
  *e = Entry{};
  // The first character is never the version dot nor a separator.
  const char* p = s + 1;
  for (; *p != '\0' && *p != ';'; ++p) {
    if (*p == '.' && IsDigit(p[-1]) && IsDigit(p[1])) break;
  }
  if (*p == '\0' || *p == ';') {
    e->nameLen = Length(s, p);
    e->rest = p;
    e->end = p;
    return *p == ';' ? SkipSpace(p + 1) : nullptr;
  }
  const char* dot = p;
  const char* runStart = dot - 1;
  while (runStart > s && IsDigit(runStart[-1])) --runStart;
  e->nameLen = Length(s, runStart);
  e->major = DigitsValue(runStart, dot);
  const char* q = dot + 1;
  const char* minorStart = q;
  while (IsDigit(*q)) ++q;
  e->minor = DigitsValue(minorStart, q);
  if (*q == '.') {
    e->third = AtoiValue(q + 1);
    ++q;
  }
  while (IsDigit(*q)) ++q;
  q = SkipSpace(q);
  e->rest = q;
  const char* end = knownEnd != nullptr ? knownEnd : q;
  while (*end != '\0' && *end != ';') ++end;
  e->end = end;
  e->hasVersion = true;
  return *end == ';' ? SkipSpace(end + 1) : nullptr;
}

// First "Build " lying wholly in [from, end), or null.
const char* FindBuild(const char* from, const char* end) {
  for (const char* p = from; static_cast<std::size_t>(end - p) >= kBuildLen; ++p) {
    // Only where its first letter is: most of a version string is not.
    p = static_cast<const char*>(std::memchr(p, kBuild[0], static_cast<std::size_t>(end - p) - (kBuildLen - 1)));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p, kBuild, kBuildLen) == 0) return p;
  }
  return nullptr;
}

}  // namespace

extern "C" {

const char* VerParse(const char* verStr, uint32_t* nameLen, uint32_t* majorNum, uint32_t* minorNum,
                     uint32_t* thirdNum, const char** rest, uint32_t* restLen) {
  Entry e;
  e.rest = verStr;
  const char* next = nullptr;
  std::uint32_t nums[3] = {0, 0, 0};
  if (verStr != nullptr && *verStr != '\0') {
    next = ParseEntry(verStr, &e, nullptr);
    nums[0] = e.major;
    nums[1] = e.minor;
    nums[2] = e.third;
    // A chain of build texts: each is looked for in the rest of the one
    // before, and the last that holds a version gives the numbers.
    const char* from = e.hasVersion ? e.rest : nullptr;
    while (from != nullptr) {
      const char* build = FindBuild(from, e.end);
      if (build == nullptr) break;
      Entry b;
      ParseEntry(build, &b, e.end);
      if (!b.hasVersion) break;
      nums[0] = b.major;
      nums[1] = b.minor;
      nums[2] = b.third;
      from = b.rest;
    }
  }
  if (nameLen != nullptr) *nameLen = e.nameLen;
  if (majorNum != nullptr) *majorNum = nums[0];
  if (minorNum != nullptr) *minorNum = nums[1];
  if (thirdNum != nullptr) *thirdNum = nums[2];
  if (rest != nullptr) *rest = e.rest;
  if (restLen != nullptr) *restLen = e.end != nullptr ? Length(e.rest, e.end) : 0;
  return next;
}

int32_t VerIsCompat(const char* availVer, const char* reqVer) {
  if (reqVer == nullptr) return 1;
  const char* req = reqVer;
  do {
    std::uint32_t reqName = 0, reqMajor = 0, reqMinor = 0, unusedThird = 0, unusedLen = 0;
    const char* unusedRest = nullptr;
    const char* reqEntry = req;
    req = VerParse(reqEntry, &reqName, &reqMajor, &reqMinor, &unusedThird, &unusedRest, &unusedLen);
    if (availVer == nullptr) return 0;
    bool satisfied = false;
    const char* avail = availVer;
    do {
      std::uint32_t name = 0, major = 0, minor = 0;
      const char* availEntry = avail;
      avail = VerParse(availEntry, &name, &major, &minor, &unusedThird, &unusedRest, &unusedLen);
      satisfied = name == reqName && std::memcmp(availEntry, reqEntry, name) == 0 &&
                  major == reqMajor && minor >= reqMinor;
    } while (!satisfied && avail != nullptr);
    if (!satisfied) return 0;
  } while (req != nullptr);
  return 1;
}

const char* WsnGetApiVer(void) { return kApiVersion; }

}  // extern "C"
