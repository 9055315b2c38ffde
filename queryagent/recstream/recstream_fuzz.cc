// Reads a peer's stream as the sibling link does: any bytes must end in an
// error or the end of data, never a crash or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "queryagent/recstream/recstream.h"

namespace {

using namespace qm::queryagent::recstream;

struct Sink : RecordSink {
  std::optional<FieldKind> Want(std::string_view name) override {
    if (name == "Type") return FieldKind::kUint;
    if (name == "Name" || name == "Value") return FieldKind::kText;
    if (name == "Flag") return FieldKind::kBool;
    if (name == "Signed") return FieldKind::kInt;
    if (name == "Ratio") return FieldKind::kFloat;
    return std::nullopt;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  // Small reads, so messages span the reader's buffer.
  Reader r(
      [&](std::span<uint8_t> buf) -> qm::runtime::Result<size_t> {
        if (pos == size) return qm::runtime::Fail(qm::runtime::ErrEOF());
        size_t n = std::min<size_t>({buf.size(), size - pos, 13});
        std::memcpy(buf.data(), data + pos, n);
        pos += n;
        return n;
      },
      64);
  Sink sink;
  while (r.Read(sink)) {
  }
  return 0;
}
