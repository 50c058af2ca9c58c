#include "tools/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vantro::tools {
namespace {

// "R <seq> <len>\n" then the payload and "\n": readable with less, and
// checked field by field when read back.
constexpr std::size_t kMaxHeader = 48;
constexpr std::uint64_t kMaxSegment = 4u << 20;

std::string Header(std::uint64_t seq, std::size_t len) {
  char b[kMaxHeader];
  const int n = std::snprintf(b, sizeof b, "R %llu %zu\n", static_cast<unsigned long long>(seq), len);
  return std::string(b, static_cast<std::size_t>(n));
}

// Parses a header at the start of `s`; its length, 0 when it is not one.
std::size_t ParseHeader(std::string_view s, std::uint64_t& seq, std::uint64_t& len) {
  const auto nl = s.find('\n');
  if (nl == std::string_view::npos || nl < 5 || s[0] != 'R' || s[1] != ' ') return 0;
  const char* p = s.data() + 2;
  const char* end = s.data() + nl;
  auto r = std::from_chars(p, end, seq);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return 0;
  r = std::from_chars(r.ptr + 1, end, len);
  if (r.ec != std::errc() || r.ptr != end) return 0;
  return nl + 1;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Spool::Spool(std::string dir, std::uint64_t maxBytes)
    : dir_(std::move(dir)), max_(std::max(maxBytes, kMinBytes)), segMax_(std::min(max_ / 16, kMaxSegment)) {}

Spool::~Spool() {
  Sync();
  for (Segment& s : segs_) CloseSegment(s, false);
}

std::string Spool::SegPath(std::uint64_t id) const {
  char b[32];
  std::snprintf(b, sizeof b, "/%016llx.seg", static_cast<unsigned long long>(id));
  return dir_ + b;
}

void Spool::SetError(const std::string& what) { lastError_ = what + ": " + std::strerror(errno); }

bool Spool::Open(std::string* why) {
  if (dir_.empty()) return true;
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    SetError("cannot create " + dir_);
    if (why) *why = lastError_;
    return false;
  }
  struct stat st;
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    SetError(dir_);
    if (why) *why = lastError_;
    return false;
  }
  return Recover(why);
}

bool Spool::ReadAt(const Segment& s, std::uint64_t off, std::size_t n, std::string& out) const {
  out.resize(n);
  if (dir_.empty()) {
    if (off > s.mem.size() || n > s.mem.size() - off) return false;
    std::memcpy(out.data(), s.mem.data() + off, n);
    return true;
  }
  const int fd = s.fd >= 0 ? s.fd : ::open(SegPath(s.id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  if (s.fd < 0) ::close(fd);
  out.resize(done);
  return done == n;
}

// Counts the whole records of a segment file, and cuts off a torn last one
// (the publisher stopped in the middle of a write). Returns the size kept.
std::uint64_t Spool::ScanSegment(Segment& s) {
  std::uint64_t off = 0;
  std::string buf;
  struct stat st;
  if (::fstat(s.fd, &st) != 0) return 0;
  const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  while (off < fileSize) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxHeader, fileSize - off));
    if (!ReadAt(s, off, want, buf)) break;
    std::uint64_t seq = 0, len = 0;
    const std::size_t h = ParseHeader(buf, seq, len);
    if (h == 0 || len > max_ || off + h + len + 1 > fileSize) break;
    std::string nl;
    if (!ReadAt(s, off + h + len, 1, nl) || nl != "\n") break;
    if (s.count == 0) s.lastSeq = seq;
    s.lastSeq = seq;
    ++s.count;
    off += h + len + 1;
  }
  if (off < fileSize && ::ftruncate(s.fd, static_cast<off_t>(off)) != 0) SetError("cannot cut " + SegPath(s.id));
  s.size = off;
  return off;
}

bool Spool::Recover(std::string* why) {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    SetError("cannot read " + dir_);
    if (why) *why = lastError_;
    return false;
  }
  std::vector<std::uint64_t> ids;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() != 20 || name.substr(16) != ".seg") continue;
    std::uint64_t id = 0;
    auto r = std::from_chars(name.data(), name.data() + 16, id, 16);
    if (r.ec == std::errc() && r.ptr == name.data() + 16) ids.push_back(id);
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end());

  // The head file: "<segment id> <records already released in it> <dropped
  // not yet reported> <first> <last seq dropped>".
  std::uint64_t headSeg = 0, headSkip = 0;
  {
    Segment tmp;
    tmp.fd = ::open((dir_ + "/head").c_str(), O_RDONLY | O_CLOEXEC);
    if (tmp.fd >= 0) {
      char b[160] = {};
      const ssize_t n = ::read(tmp.fd, b, sizeof b - 1);
      ::close(tmp.fd);
      unsigned long long v[5];
      if (n > 0 && std::sscanf(b, "%llx %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) {
        headSeg = v[0];
        headSkip = v[1];
        gap_ = {v[2], v[3], v[4]};
      }
    }
  }
  for (std::uint64_t id : ids) {
    if (id < headSeg) {
      ::unlink(SegPath(id).c_str());
      continue;
    }
    Segment s;
    s.id = id;
    s.fd = ::open(SegPath(id).c_str(), O_RDWR | O_CLOEXEC);
    if (s.fd < 0) continue;
    ScanSegment(s);
    s.first = tail_;
    tail_ += s.count;
    bytes_ += s.size;
    ::close(s.fd);
    s.fd = -1;
    segs_.push_back(std::move(s));
    nextSegId_ = id + 1;
  }
  if (!segs_.empty() && segs_.front().id == headSeg) head_ = std::min(headSkip, segs_.front().count);
  cursor_ = head_;
  if (!segs_.empty()) {
    cursorSeg_ = segs_.front().id;
    // Walk to the first unreleased record of the first segment.
    cursorOff_ = 0;
    std::string buf;
    for (std::uint64_t i = 0; i < head_; ++i) {
      std::uint64_t seq = 0, len = 0;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kMaxHeader, segs_.front().size - cursorOff_));
      if (!ReadAt(segs_.front(), cursorOff_, want, buf)) break;
      const std::size_t h = ParseHeader(buf, seq, len);
      if (h == 0) break;
      cursorOff_ += h + len + 1;
    }
  }
  // New records go to a segment of their own, after what was there.
  return true;
}

bool Spool::NewSegment() {
  Segment s;
  s.id = nextSegId_++;
  s.first = tail_;
  if (!dir_.empty()) {
    s.fd = ::open(SegPath(s.id).c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (s.fd < 0) {
      SetError("cannot create " + SegPath(s.id));
      return false;
    }
  }
  if (segs_.empty() || cursor_ == tail_) {
    cursorSeg_ = s.id;
    cursorOff_ = 0;
  }
  if (!segs_.empty() && segs_.back().fd >= 0) {
    ::close(segs_.back().fd);
    segs_.back().fd = -1;
  }
  segs_.push_back(std::move(s));
  return true;
}

void Spool::CloseSegment(Segment& s, bool remove) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  if (remove && !dir_.empty()) ::unlink(SegPath(s.id).c_str());
}

void Spool::DropOldest() {
  Segment& s = segs_.front();
  const std::uint64_t end = s.first + s.count;
  if (cursor_ < end) {
    // Records not yet handed out are lost: counted for the gap record.
    std::uint64_t firstSeq = s.lastSeq;
    std::string buf;
    const std::uint64_t off = cursorSeg_ == s.id ? cursorOff_ : 0;
    std::uint64_t seq = 0, len = 0;
    if (ReadAt(s, off, static_cast<std::size_t>(std::min<std::uint64_t>(kMaxHeader, s.size - off)), buf) &&
        ParseHeader(buf, seq, len) != 0)
      firstSeq = seq;
    if (gap_.dropped == 0) gap_.firstSeq = firstSeq;
    gap_.dropped += end - cursor_;
    gap_.lastSeq = s.lastSeq;
    droppedTotal_ += end - cursor_;
  }
  bytes_ -= s.size;
  CloseSegment(s, true);
  segs_.pop_front();
  head_ = std::max(head_, end);
  if (cursor_ < end) {
    cursor_ = end;
    cursorSeg_ = segs_.empty() ? nextSegId_ : segs_.front().id;
    cursorOff_ = 0;
  }
  Sync();
}

bool Spool::Append(std::uint64_t seq, const std::string& payload) {
  // A record that would take a quarter of the spool is refused: the spool
  // is for many records, and one such would push them all out.
  auto lost = [&] {
    if (gap_.dropped == 0) gap_.firstSeq = seq;
    ++gap_.dropped;
    gap_.lastSeq = seq;
    ++droppedTotal_;
    return false;
  };
  if (payload.size() > max_ / 4) return lost();
  std::string rec = Header(seq, payload.size());
  rec += payload;
  rec += '\n';
  if (segs_.empty() || segs_.back().size + rec.size() > segMax_ || (!dir_.empty() && segs_.back().fd < 0)) {
    if (!NewSegment()) return lost();
  }
  Segment& s = segs_.back();
  if (dir_.empty()) {
    s.mem += rec;
  } else if (!WriteAll(s.fd, rec.data(), rec.size())) {
    SetError("cannot write " + SegPath(s.id));
    // Whatever part went in is cut off again.
    if (::ftruncate(s.fd, static_cast<off_t>(s.size)) != 0) SetError("cannot cut " + SegPath(s.id));
    return lost();
  }
  s.size += rec.size();
  s.lastSeq = seq;
  ++s.count;
  ++tail_;
  bytes_ += rec.size();
  while (bytes_ > max_ && segs_.size() > 1) DropOldest();
  return true;
}

std::optional<Spool::Gap> Spool::TakeGap() {
  if (gap_.dropped == 0) return std::nullopt;
  Gap g = gap_;
  gap_ = {};
  Sync();
  return g;
}

std::optional<Spool::Item> Spool::Next() {
  if (cursor_ >= tail_) return std::nullopt;
  auto it = std::find_if(segs_.begin(), segs_.end(),
                         [&](const Segment& s) { return cursor_ >= s.first && cursor_ < s.first + s.count; });
  if (it == segs_.end()) return std::nullopt;
  // Moved on to another segment: its first record.
  if (it->id != cursorSeg_) {
    cursorSeg_ = it->id;
    cursorOff_ = 0;
  }
  std::string buf;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxHeader, it->size - cursorOff_));
  std::uint64_t seq = 0, len = 0;
  std::size_t h = 0;
  Item item;
  if (!ReadAt(*it, cursorOff_, want, buf) || (h = ParseHeader(buf, seq, len)) == 0 ||
      !ReadAt(*it, cursorOff_ + h, static_cast<std::size_t>(len), item.payload)) {
    // The file changed under us (it is ours alone): skip the segment.
    lastError_ = "unreadable record in " + SegPath(it->id) + ": skipped to the next segment";
    const std::uint64_t end = it->first + it->count;
    if (gap_.dropped == 0) gap_.firstSeq = it->lastSeq;
    gap_.dropped += end - cursor_;
    gap_.lastSeq = it->lastSeq;
    droppedTotal_ += end - cursor_;
    cursor_ = end;
    return Next();
  }
  item.index = cursor_++;
  item.seq = seq;
  cursorOff_ += h + len + 1;
  return item;
}

void Spool::Rewind() {
  cursor_ = head_;
  if (segs_.empty()) return;
  // Back to the first unreleased record: walk the first segment.
  const Segment& s = segs_.front();
  cursorSeg_ = s.id;
  cursorOff_ = 0;
  std::string buf;
  for (std::uint64_t i = s.first; i < head_; ++i) {
    std::uint64_t seq = 0, len = 0;
    if (!ReadAt(s, cursorOff_, static_cast<std::size_t>(std::min<std::uint64_t>(kMaxHeader, s.size - cursorOff_)),
                buf))
      break;
    const std::size_t h = ParseHeader(buf, seq, len);
    if (h == 0) break;
    cursorOff_ += h + len + 1;
  }
}

void Spool::Release(std::uint64_t index) {
  if (index < head_) return;
  const std::uint64_t upTo = std::min(index + 1, cursor_);
  releasedSinceSync_ += upTo - head_;
  head_ = upTo;
  bool removed = false;
  while (!segs_.empty() && head_ >= segs_.front().first + segs_.front().count &&
         (segs_.size() > 1 || head_ == tail_)) {
    bytes_ -= segs_.front().size;
    CloseSegment(segs_.front(), true);
    segs_.pop_front();
    removed = true;
  }
  if (segs_.empty()) {
    cursorSeg_ = nextSegId_;
    cursorOff_ = 0;
  }
  if (removed || releasedSinceSync_ >= 64) Sync();
}

void Spool::Sync() {
  if (dir_.empty()) return;
  releasedSinceSync_ = 0;
  char b[160];
  const std::uint64_t seg = segs_.empty() ? nextSegId_ : segs_.front().id;
  const std::uint64_t skip = segs_.empty() ? 0 : head_ - segs_.front().first;
  const int n = std::snprintf(b, sizeof b, "%llx %llu %llu %llu %llu\n", static_cast<unsigned long long>(seg),
                              static_cast<unsigned long long>(skip), static_cast<unsigned long long>(gap_.dropped),
                              static_cast<unsigned long long>(gap_.firstSeq),
                              static_cast<unsigned long long>(gap_.lastSeq));
  const std::string tmp = dir_ + "/head.new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetError("cannot write " + tmp);
    return;
  }
  const bool ok = WriteAll(fd, b, static_cast<std::size_t>(n));
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), (dir_ + "/head").c_str()) != 0) SetError("cannot write " + dir_ + "/head");
}

}  // namespace vantro::tools
