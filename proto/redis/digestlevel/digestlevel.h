// The Redis digest level: a two-step ladder of digest modes (aggressive,
// then command only) that the digest-rate control climbs when distinct
// digests come too fast.
#pragma once

#include <cstdint>
#include <mutex>

namespace qm::proto::redis::digestlevel {

// A ladder of digest coarseness that can be raised one step at a time.
class DigestLevel {
 public:
  virtual ~DigestLevel() = default;
  // Raises the level by one step; false when already at the top.
  virtual bool Increase() = 0;
  // Back to the bottom step.
  virtual void Reset() = 0;
};

// The Redis ladder: position 0 DigestAggressive, position 1 DigestCmdonly.
// Each step stores its mode into core::digest::redis::DigestMode. The
// position starts at 0 whatever "digest-mode" chose.
class Level final : public DigestLevel {
 public:
  bool Increase() override;
  void Reset() override;
  std::int64_t Position() const;

 private:
  mutable std::mutex mu_;
  std::int64_t pos_ = 0;
};

// The package's one level.
Level& RedisLevel();

}  // namespace qm::proto::redis::digestlevel
