// A bounded queue of records kept until the broker has taken them: on disk
// in a directory of its own (records survive the publisher), or in memory.
// When it is full the oldest records go first, and the count of those
// dropped, with their first and last sequence numbers, comes out ahead of
// the next record, so a gap is never silent.
//
// On disk the records are appended to segment files; a segment is deleted
// once every record in it has been released (sent and acknowledged), and a
// small head file says where the unreleased records start. After a crash
// the records released since the head file was last written come out again:
// a receiver sees them twice, as it may under QoS 1 anyway.
//
// Not thread-safe: its owner locks.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vantro::tools {

class Spool {
 public:
  struct Item {
    std::uint64_t index = 0;   // the spool's own running number
    std::uint64_t seq = 0;     // the record's sequence number
    std::string payload;
  };
  struct Gap {
    std::uint64_t dropped = 0;
    std::uint64_t firstSeq = 0, lastSeq = 0;
  };

  // dir "" keeps the records in memory. maxBytes bounds what is kept (at
  // least kMinBytes). Open() reads what an earlier run left in dir.
  Spool(std::string dir, std::uint64_t maxBytes);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  static constexpr std::uint64_t kMinBytes = 16 * 1024;

  // False with the reason when the directory cannot be used.
  bool Open(std::string* why);

  // Adds a record; drops the oldest when the bound is passed. False (the
  // record dropped and counted) when it cannot be stored at all.
  bool Append(std::uint64_t seq, const std::string& payload);

  // The drops not yet reported, cleared by the call.
  std::optional<Gap> TakeGap();
  // Records dropped so far in this run, reported or not.
  std::uint64_t droppedTotal() const { return droppedTotal_; }

  // The next record not yet handed out; nullopt when there is none.
  std::optional<Item> Next();
  // Hands out again from the oldest unreleased record.
  void Rewind();
  // Every record up to and including `index` has been taken by the broker.
  void Release(std::uint64_t index);

  std::uint64_t pending() const { return tail_ - head_; }    // unreleased
  std::uint64_t unsent() const { return tail_ - cursor_; }   // not handed out
  std::uint64_t bytes() const { return bytes_; }
  const std::string& lastError() const { return lastError_; }

  // Writes the head file (on disk only); also done on the way.
  void Sync();

 private:
  struct Segment {
    std::uint64_t id = 0;
    std::uint64_t first = 0;   // index of its first record
    std::uint64_t count = 0;   // records in it
    std::uint64_t size = 0;    // bytes in it
    std::uint64_t lastSeq = 0;
    std::string mem;           // the records, in memory mode
    int fd = -1;               // on disk: open for reading and appending
  };

  std::string SegPath(std::uint64_t id) const;
  bool NewSegment();
  void DropOldest();
  void CloseSegment(Segment& s, bool remove);
  bool ReadAt(const Segment& s, std::uint64_t off, std::size_t n, std::string& out) const;
  bool Recover(std::string* why);
  std::uint64_t ScanSegment(Segment& s);
  void SetError(const std::string& what);

  std::string dir_;
  std::uint64_t max_;
  std::uint64_t segMax_;
  std::deque<Segment> segs_;
  std::uint64_t head_ = 0, cursor_ = 0, tail_ = 0;
  std::uint64_t headOff_ = 0;     // byte offset of head_ in the first segment
  std::uint64_t cursorSeg_ = 0;   // segment id and offset of cursor_
  std::uint64_t cursorOff_ = 0;
  std::uint64_t bytes_ = 0;
  Gap gap_;
  std::uint64_t droppedTotal_ = 0;
  std::uint64_t releasedSinceSync_ = 0;
  std::uint64_t nextSegId_ = 1;
  std::string lastError_;
};

}  // namespace vantro::tools
