// The trace's decoder on hostile streams from both sides, in hostile
// pieces and at hostile times. Invariants: every byte fed ends in exactly
// one record of its direction, records are numbered in order, a reply names
// only a command that was seen, and nothing is left after Finish().
#include <cstddef>
#include <cstdint>
#include <set>

#include "fuzz_common.hpp"
#include "tools/trace_decoder.hpp"

using namespace vantro::trace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder d(DecoderOptions{20, 5});
  std::int64_t ms = 0;
  std::size_t fed[2] = {0, 0}, logged[2] = {0, 0};
  std::uint64_t lastSeq = 0;
  std::set<std::uint64_t> commands;
  auto take = [&] {
    for (const Record& r : d.Take()) {
      FUZZ_CHECK(r.seq == lastSeq + 1);
      lastSeq = r.seq;
      const int dir = r.dir == Dir::kToHost ? 1 : 0;
      if (r.kind != Kind::kNoReply) logged[dir] += r.byteCount;
      if (r.kind == Kind::kStray) FUZZ_CHECK(r.bytes.size() <= Decoder::kMaxStrayKept && r.byteCount >= r.bytes.size());
      else if (r.kind != Kind::kNoReply) FUZZ_CHECK(r.bytes.size() == r.byteCount);
      if (r.kind == Kind::kCommand) commands.insert(r.seq);
      if ((r.kind == Kind::kReply && !(r.flags & kFlagUnasked)) || r.kind == Kind::kNoReply)
        FUZZ_CHECK(commands.count(r.commandSeq) == 1);
      if (r.kind == Kind::kReply && r.error) FUZZ_CHECK(r.isError);
    }
  };
  // Pieces: [control byte][n bytes]: bit 7 the direction, bits 0-6 the
  // length; a control byte with length 0 advances the clock by the next byte.
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t c = data[i++];
    const std::size_t n = c & 0x7F;
    if (n == 0) {
      if (i < size) ms += data[i++];
      d.Tick({ms * 1000, ms * 1000});
      take();
      continue;
    }
    const std::size_t take_n = n < size - i ? n : size - i;
    const Dir dir = (c & 0x80) ? Dir::kToHost : Dir::kToDevice;
    d.Feed(dir, data + i, take_n, {ms * 1000, ms * 1000});
    fed[dir == Dir::kToHost ? 1 : 0] += take_n;
    i += take_n;
    take();
  }
  d.Finish({ms * 1000, ms * 1000});
  take();
  FUZZ_CHECK(logged[0] == fed[0]);
  FUZZ_CHECK(logged[1] == fed[1]);
  FUZZ_CHECK(!d.NextDeadline());
  return 0;
}
