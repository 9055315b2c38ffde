/*
 * Holds a mutex-guarded position on a two-entry ladder of digest modes and stores the entry it
 * moves to into the shared digest mode. From position 0, Increase succeeds once; after that it
 * fails until Reset.
 */
#include "proto/redis/digestlevel/digestlevel.h"

#include <array>

#include "core/digest/redis/digest.h"

namespace qm::proto::redis::digestlevel {
namespace {

namespace dr = core::digest::redis;
constexpr std::array<dr::DigestFlags, 2> kLadder = {dr::DigestAggressive, dr::DigestCmdonly};

}  // namespace

bool Level::Increase() {
  std::lock_guard lock(mu_);
  // With two entries, only position 0 can climb; at the top nothing is stored, so a mode set
  // elsewhere stays.
  if (pos_ + 1 >= static_cast<std::int64_t>(kLadder.size())) return false;
  ++pos_;
  dr::DigestMode.exchange(kLadder[pos_]);
  return true;
}

void Level::Reset() {
  std::lock_guard lock(mu_);
  pos_ = 0;
  dr::DigestMode.exchange(kLadder[0]);
}

std::int64_t Level::Position() const {
  std::lock_guard lock(mu_);
  return pos_;
}

Level& RedisLevel() {
  // Built on first call and never destroyed, so it can still be used during static teardown.
  static Level* level = new Level();
  return *level;
}

}  // namespace qm::proto::redis::digestlevel
