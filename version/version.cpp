// Version strings: entries "name major.minor[.third] rest", separated by
// ';', where a "Build " text holding a version overrides the numbers.
// Works in place on the caller's text; no recursion, no allocation.
#include <climits>
#include <cstdint>
#include <cstring>

#include "VantroDll.h"

namespace {

constexpr char kApiVersion[] = "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0000.0000)";
constexpr char kBuild[] = "Build ";
constexpr std::size_t kBuildLen = sizeof kBuild - 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// isspace in the default locale, without its locale and sign pitfalls.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Accumulates a digit run; long runs saturate instead of overflowing.
std::int64_t Accumulate(std::int64_t value, char digit) {
  return value > INT32_MAX ? value : value * 10 + (digit - '0');
}

std::uint32_t Saturate(std::int64_t value) {
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

// Value of the digits in [p, end).
std::uint32_t DigitsValue(const char* p, const char* end) {
  std::int64_t v = 0;
  for (; p < end; ++p) v = Accumulate(v, *p);
  return Saturate(v);
}

// As atoi reads: white space, optional sign, digits (none give 0).
std::uint32_t AtoiValue(const char* p) {
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  std::int64_t v = 0;
  for (; IsDigit(*p); ++p) v = Accumulate(v, *p);
  return Saturate(negative ? -v : v);
}

const char* SkipSpace(const char* p) {
  while (IsSpace(*p)) ++p;
  return p;
}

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
