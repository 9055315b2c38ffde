// Format strings, duration texts and quoting on arbitrary bytes: no crash,
// no out-of-bounds read, and durations read back what they print.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "runtime/duration.h"
#include "runtime/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::runtime;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::vector<int> list{1, -2};
  (void)Format(in, 42, "text", -1.5, list, Duration(1500), true, Error("e"), in);
  (void)Format(in);
  (void)Errorf(in, Error("cause"), 7u);
  (void)Quote(in);
  (void)Quote(in, true);

  if (auto d = ParseDuration(in)) {
    auto back = ParseDuration(FormatDuration(*d));
    if (!back || *back != *d) std::abort();
  }
  (void)FormatDuration(Duration(static_cast<std::int64_t>(size) * 7919 - 1000000));
  return 0;
}
