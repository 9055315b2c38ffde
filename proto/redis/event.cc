#include "proto/redis/event.h"

namespace qm::proto::redis {

QueryEvent::QueryEvent(const Fields& f)
    : query_(f.query),
      verb_(f.verb),
      textEmptyReason_(f.samplingDisabled ? "sampling-disabled" : ""),
      timestamp_(f.timestamp) {
  const std::size_t textSize = f.joined != nullptr ? f.joined->Size() : f.text.size();
  const std::size_t total = f.origin.size() + textSize + f.digest.size();
  char* out = inline_;
  if (total > kInlineText) {
    heap_ = runtime::PooledBytes(total);
    out = heap_.data();
  }
  auto place = [&out](std::string_view s) {
    if (s.empty()) return std::string_view();
    std::string_view placed(out, s.size());
    out = core::digest::redis::CopyText(out, s);
    return placed;
  };
  origin_ = place(f.origin);
  digest_ = place(f.digest);
  if (f.joined != nullptr) {
    text_ = std::string_view(out, textSize);
    f.joined->Write(out);
  } else {
    text_ = place(f.text);
  }
}

}  // namespace qm::proto::redis
