// A spell of failures (a full disk, a peer that does not read, a link that
// keeps breaking) told in a few lines instead of one per failure: its first
// failure, then at most one line per `every` while it lasts, each counting
// the failures left out since the line before, and its end, with the
// spell's count, once things work again and no failure came for `quiet`.
// The owner writes the lines (their texts are its own) and keeps the spell
// to one task at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/duration.h"

namespace qm::log {

class FailureSpell {
 public:
  struct Options {
    // One line per this long while the spell lasts; max: its first only.
    runtime::Duration every = runtime::Duration::max();
    // How long after its last failure a working call ends the spell.
    runtime::Duration quiet = runtime::Duration::zero();
  };

  FailureSpell() = default;
  explicit FailureSpell(Options o) : o_(o) {}

  // `n` failures at `now` (a spell without `every` or `quiet` needs no
  // time). A line is due: the failures left out since the last line told;
  // else empty.
  std::optional<std::uint64_t> Failed(runtime::SteadyTime now = {}, std::uint64_t n = 1) {
    lastFailure_ = now;
    const bool starts = !failing_;
    if (starts) {
      failing_ = true;
      count_ = 0;
    }
    count_ += n;
    if (!starts && (o_.every == runtime::Duration::max() || now - lastTold_ < o_.every)) {
      leftOut_ += n;
      return std::nullopt;
    }
    lastTold_ = now;
    const std::uint64_t left = leftOut_;
    leftOut_ = 0;
    return left;
  }

  // A call that worked, at `now`. It ends the spell: the spell's failures;
  // else empty.
  std::optional<std::uint64_t> Worked(runtime::SteadyTime now = {}) {
    if (!failing_ || now - lastFailure_ < o_.quiet) return std::nullopt;
    failing_ = false;
    leftOut_ = 0;
    return count_;
  }

  bool Failing() const { return failing_; }

 private:
  Options o_;
  bool failing_ = false;
  std::uint64_t count_ = 0;    // failures of this spell
  std::uint64_t leftOut_ = 0;  // failures not told since the last line
  runtime::SteadyTime lastFailure_{};
  runtime::SteadyTime lastTold_{};
};

}  // namespace qm::log
