#include "proto/redis/event.h"

namespace qm::proto::redis {

// With allocate_shared's count before it, a record fills a block of 192
// bytes: three cache lines.
static_assert(sizeof(QueryEvent) == 176);

QueryEvent::QueryEvent(const Fields& f)
    : query_(f.query),
      texts_(inline_),
      samplingDisabled_(f.samplingDisabled),
      timestamp_(f.timestamp),
      verb_(f.verb) {
  const std::size_t textSize = f.joined != nullptr ? f.joinedSize : f.text.size();
  const std::size_t total = f.origin.size() + textSize + f.digest.size();
  if (total > kInlineText) {
    texts_ = runtime::AllocateBytes(total);
    heap_ = true;
  }
  char* out = texts_;
  out = core::digest::redis::CopyText(out, f.origin);
  out = core::digest::redis::CopyText(out, f.digest);
  if (f.joined != nullptr) {
    f.joined->Write(out);
  } else {
    core::digest::redis::CopyText(out, f.text);
  }
  originSize_ = static_cast<std::uint32_t>(f.origin.size());
  digestSize_ = static_cast<std::uint32_t>(f.digest.size());
  textSize_ = static_cast<std::uint32_t>(textSize);
}

QueryEvent::~QueryEvent() {
  if (heap_) runtime::ReleaseBytes(texts_, originSize_ + digestSize_ + textSize_);
}

}  // namespace qm::proto::redis
