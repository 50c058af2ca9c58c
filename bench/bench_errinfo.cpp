// EiGetMsg on a typical error and on the worst inputs a record can hold;
// the time must grow with the template and the argument list, not with
// their product.
#include <string>

#include "VantroDll.h"
#include "bench_support.hpp"

namespace {

// 0: a typical error; 1: 100 placeholders for argument 100 of 101; 2: the
// record's worst case: a 511-byte template of "{510}" and 511 form feeds,
// so that every placeholder names the list's last existing argument.
void BM_EiGetMsg(benchmark::State& state) {
  EI_ID ei = EiOpen(nullptr, 0);
  std::string tmpl, args;
  switch (state.range(0)) {
    case 0:
      tmpl = "PComLibErr.ReplyTooShort: The reply from the device at address {0} for command {1} was too short.";
      args = "2\f123";
      break;
    case 1:
      for (int i = 0; i < 100; ++i) tmpl += "{100}";
      for (int i = 0; i < 100; ++i) args += "\f";
      args += "x";
      break;
    default:
      while (tmpl.size() + 5 <= 511) tmpl += "{510}";
      args.assign(511, '\f');
      break;
  }
  EiSet(ei, tmpl.c_str(), "%s", args.c_str());
  std::size_t len = 0;
  for (auto _ : state) {
    const char* m = EiGetMsg(ei);
    benchmark::DoNotOptimize(m);
    len = std::char_traits<char>::length(m);
  }
  state.counters["msg_len"] = static_cast<double>(len);
  EiClose(ei);
}
BENCHMARK(BM_EiGetMsg)->DenseRange(0, 2)->Unit(benchmark::kNanosecond);

}  // namespace
