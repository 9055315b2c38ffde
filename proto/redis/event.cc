/*
 * Builds a Redis query event whose origin, digest and query text share one buffer. The buffer is
 * inline in the record when the texts fit and comes from the runtime byte allocator otherwise; the
 * destructor returns a heap buffer. Static checks pin the record's size, its shared-count
 * placement and field offsets, which fetches ahead rely on.
 */
#include "proto/redis/event.h"

#include <cstddef>
#include <memory>

#include "proto/query/ahead.h"

namespace qm::proto::redis {

// With allocate_shared's count before it, a record fills a block of 192
// bytes: three cache lines.
static_assert(sizeof(QueryEvent) == 176);
#if defined(__GLIBCXX__)
// On libstdc++ the control block must be exactly the count plus the event, so the event starts
// kSharedCountBytes into the block.
static_assert(sizeof(std::_Sp_counted_ptr_inplace<QueryEvent, runtime::PoolAllocator<QueryEvent>,
                                                  __gnu_cxx::__default_lock_policy>) ==
                  query::kSharedCountBytes + sizeof(QueryEvent),
              "the shared count is not where the fetches ahead look for it");
#endif

QueryEvent::QueryEvent(const Fields& f)
    : query_(f.query),
      texts_(inline_),
      samplingDisabled_(f.samplingDisabled),
      timestamp_(f.timestamp),
      verb_(f.verb) {
  // The layout the consumers' fetches count on (offsetof on this type: the
  // compilers lay it out as a plain one).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(QueryEvent, verb_) + sizeof(verb_) == kFieldsEnd);
  // All the fields read by consumers lie before kFieldsEnd, so one fetch of that prefix covers
  // them.
  static_assert(
      offsetof(QueryEvent, query_) < kFieldsEnd && offsetof(QueryEvent, duration_) < kFieldsEnd &&
      offsetof(QueryEvent, texts_) < kFieldsEnd && offsetof(QueryEvent, textSize_) < kFieldsEnd &&
      offsetof(QueryEvent, heap_) < kFieldsEnd && offsetof(QueryEvent, timestamp_) < kFieldsEnd);
  static_assert(offsetof(QueryEvent, inline_) == kInlineTextAt);
#pragma GCC diagnostic pop
  // A joined text is measured by joinedSize, because only its Write produces the bytes.
  const std::size_t textSize = f.joined != nullptr ? f.joinedSize : f.text.size();
  const std::size_t total = f.origin.size() + textSize + f.digest.size();
  // For example, an origin of 9 bytes, a digest of 10 and a text of 20 need 39 bytes, which stay
  // inline unless 39 exceeds kInlineText.
  if (total > kInlineText) {
    texts_ = runtime::AllocateBytes(total);
    heap_ = true;
  }
  // The layout is origin, then digest, then text, and readers find each part by the stored sizes.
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
  // The size freed is the same sum that was allocated, rebuilt from the three stored sizes.
  if (heap_) runtime::ReleaseBytes(texts_, originSize_ + digestSize_ + textSize_);
}

}  // namespace qm::proto::redis
