// Any bytes decode to records or a reason, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "testing/aggsink/aggsink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = qm::testing::aggsink::Decode(std::span(data, size));
  (void)d;
  return 0;
}
