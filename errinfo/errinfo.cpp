// Error information records: open/close, storing an error, the tests and
// the plain queries.
#include "errinfo/errinfo.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/handle.hpp"

namespace vantro {
namespace {

constinit HandleTable g_eiHandles(HandleFamily::kErrInfo, &DeleteRecord<EiRecord>);

using EiRef = HandleRef<EiRecord>;

bool Valid(const EiRef& rec) { return rec && rec->magic == kEiMagic; }

// Identifier, group and template position, once per stored error.
void ParseStored(EiRecord* rec) {
  const char* colon = static_cast<const char*>(std::memchr(rec->id, ':', std::strlen(rec->id)));
  if (colon == nullptr) {
    rec->msgTemplate = rec->id;
    rec->errLen = 0;
    rec->groupLen = 0;
    return;
  }
  const auto p = static_cast<std::uint32_t>(colon - rec->id);
  const char* t = colon + 1;
  while (*t == ' ') ++t;
  rec->msgTemplate = t;
  rec->errLen = p;
  std::uint32_t group = 0;
  for (std::uint32_t i = p; i > 0; --i) {
    if (rec->id[i - 1] == '.') {
      group = i - 1;
      break;
    }
  }
  rec->groupLen = group;
}

// Whole-name match: `text` starts with the stored `len` bytes and the name
// ends there (at its end or at `stop`). An empty stored name keeps the plain
// prefix test, so an empty `text` matches.
int32_t NameIs(const EiRecord* rec, std::uint32_t len, const char* text, char stop) {
  if (len == 0) return std::strncmp(text, rec->id, std::strlen(text)) == 0 ? 1 : 0;
  // Equal over len bytes means text is at least len bytes long: stored bytes
  // before the name's end are never NUL.
  if (std::strncmp(text, rec->id, len) != 0) return 0;
  return (text[len] == '\0' || text[len] == stop) ? 1 : 0;
}

}  // namespace

bool EiPeekForTesting(EI_ID ei, EiParseView* view) noexcept {
  EiRef rec(g_eiHandles, ei);
  if (!Valid(rec) || view == nullptr) return false;
  view->errLen = rec->errLen;
  view->groupLen = rec->groupLen;
  view->templateOffset = static_cast<std::size_t>(rec->msgTemplate - rec->id);
  return true;
}

}  // namespace vantro

using vantro::EiRecord;
using vantro::EiRef;
using vantro::g_eiHandles;
using vantro::kEiMagic;
using vantro::kEiTextSize;
using vantro::Valid;

extern "C" {

void EiInitSpecs(EI_SPECS* specs, uint32_t size) {
  if (specs == nullptr) return;
  const EI_SPECS defaults = {kEiMagic};
  if (size <= sizeof defaults) {
    std::memcpy(specs, &defaults, size);
    return;
  }
  std::memset(specs, 0, size);
  std::memcpy(specs, &defaults, sizeof defaults);
}

EI_ID EiOpen(const EI_SPECS* specs, uint32_t size) {
  if (specs != nullptr && (specs->magic != kEiMagic || size > sizeof(EI_SPECS))) return nullptr;
  // The record has no option besides magic: nothing to copy from specs.
  const std::uintptr_t token = vantro::CreateRecord<EiRecord>(g_eiHandles, [](EiRecord& rec) {
    rec.magic = kEiMagic;
    rec.msgTemplate = rec.id;
  });
  return token == 0 ? nullptr : vantro::HandleFromToken<EI_ID>(token);
}

int32_t EiClose(EI_ID ei) {
  EiRef rec(g_eiHandles, ei);
  if (!Valid(rec)) return -1;
  rec->magic = 0;
  // The record is freed when this call's reference goes.
  return g_eiHandles.Retire(rec.token()) ? 0 : -1;
}

void EiSetVa(EI_ID ei, const char* id, const char* argFmt, va_list argList) {
  if (id == nullptr) return;
  EiRef ref(g_eiHandles, ei);
  if (!Valid(ref)) return;
  EiRecord* rec = ref.get();

  // Format first: a value may be this record's own id or args text, which
  // must be read before either is overwritten.
  char args[kEiTextSize];
  args[0] = '\0';
  if (argFmt != nullptr && std::vsnprintf(args, sizeof args, argFmt, argList) < 0) args[0] = '\0';

  // id may lie inside the record too (EiGetId's text): memmove.
  const std::size_t len = strnlen(id, kEiTextSize - 1);
  std::memmove(rec->id, id, len);
  std::memset(rec->id + len, 0, kEiTextSize - len);
  vantro::ParseStored(rec);
  std::memcpy(rec->args, args, kEiTextSize);
}

void EiSet(EI_ID ei, const char* id, const char* argFmt, ...) {
  va_list ap;
  va_start(ap, argFmt);
  EiSetVa(ei, id, argFmt, ap);
  va_end(ap);
}

int32_t EiErrIs(EI_ID ei, const char* err) {
  if (err == nullptr) return 0;
  EiRef rec(g_eiHandles, ei);
  if (!Valid(rec)) return 0;
  return vantro::NameIs(rec.get(), rec->errLen, err, ':');
}

int32_t EiGroupIs(EI_ID ei, const char* group) {
  if (group == nullptr) return 0;
  EiRef rec(g_eiHandles, ei);
  if (!Valid(rec)) return 0;
  return vantro::NameIs(rec.get(), rec->groupLen, group, '.');
}

const char* EiGetId(EI_ID ei) {
  EiRef rec(g_eiHandles, ei);
  if (!Valid(rec)) return vantro::kEiNotInitialized;
  if (rec->id[0] == '\0') return vantro::kEiNotSet;
  return rec->id;
}

const char* EiGetArgs(EI_ID ei) {
  EiRef rec(g_eiHandles, ei);
  if (!Valid(rec)) return "";
  return rec->args;
}

const char* EiGetMsg(EI_ID ei) {
  EiRef rec(g_eiHandles, ei);
  if (!Valid(rec)) return vantro::kEiNotInitialized;
  if (rec->id[0] == '\0') return vantro::kEiNotSet;
  vantro::EiExpandMsg(rec->msg, rec->msgTemplate, rec->args);
  return rec->msg;
}

}  // extern "C"
