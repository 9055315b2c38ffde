// The Redis digester: reduces a command to its verb (the lower-case command
// name) and its digest (command, subcommand and the arguments that shape the
// command, shortened; every other argument "?"), and gives the query id of
// the digest.
//
// Hot-path use (one Digester per task or per connection, reused):
//
//   Digested d = digester.Digest(command, args);   // args: views into the payload
//   if (d.verb.empty()) { /* not a known command: no event */ }
//   event.digest.assign(d.digest); event.query = d.id;
//
// No allocation on the common path once the Digester's buffers have grown:
// fixed digests (the verb alone, "<head> ?", "<head> invalidargcount",
// "<verb> unknown") and their ids are made once with the table, and the ids
// of built digests come from a bounded cache of the calling task's (no
// lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digest/redis/words.h"
#include "core/ident/ident.h"

namespace qm::core::digest::redis {

using DigestFlags = std::uint32_t;
inline constexpr DigestFlags DigestAggressive = 1;
inline constexpr DigestFlags DigestHexterminator = 2;
inline constexpr DigestFlags DigestCmdonly = 4;

// The process-wide mode word, aggressive from the start. Writers store with
// exchange(); every digest reads it once with load(). Read by its bits:
// Cmdonly set: command only; else Aggressive set: aggressive; else (0, 2)
// hexterminator.
extern std::atomic<DigestFlags> DigestMode;

// The mode of an option value of "digest-mode": "default" and "aggressive"
// give DigestAggressive, "hexterminator" DigestHexterminator, "cmdonly"
// DigestCmdonly; anything else nothing.
std::optional<DigestFlags> DigestModeFromName(std::string_view name);

// Rebuilds the collapsible prefixes of hexterminator mode from
// core::digest::GetCollapsibleIdPrefix(). Called by the configuration step
// before any traffic; safe against concurrent digests regardless.
void ProcessCollapsibleSubpartPrefixes();

// One digest. `verb` views the command table; `digest` views the table or
// the Digester's buffer and is valid until that Digester's next call. An
// unknown command gives empty texts and id 0.
struct Digested {
  std::string_view verb;
  std::string_view digest;
  std::uint64_t id = 0;  // core::ident::IDFromString(digest)
  // The command is one whose arguments may hold credentials (AUTH, CONFIG,
  // MIGRATE, ...); false means none of its words is one.
  bool credentials = false;
};

class Digester {
 public:
  // Ids of built digests come from the calling task's cache
  // (core::ident::TaskIdCache), looked up at each call.
  Digester();
  // From `cache`, which tasks may share; nullptr computes each with MD5.
  explicit Digester(core::ident::IdCache* cache);

  // Reads DigestMode once.
  Digested Digest(std::string_view command, std::span<const std::string_view> args) {
    return Digest(DigestMode.load(), command, args);
  }
  // With the mode given, for callers that must not depend on the global word.
  Digested Digest(DigestFlags mode, std::string_view command,
                  std::span<const std::string_view> args);

 private:
  bool taskCache_ = true;
  core::ident::IdCache* cache_ = nullptr;
  CommandWords words_;
  std::string buf_;      // the digest being built
  std::string scratch_;  // one lowered argument
  // By command: the last digest built (when short) and its id.
  struct Last {
    std::string text;
    std::uint64_t id = 0;
  };
  std::vector<Last> last_;
  // The last one-word command text found, as its raw bytes (two loads that
  // cover them, and the length), and its table entry: a pipeline sends the
  // same command many times in a row.
  std::uint64_t lastName_[3] = {};
  const void* lastEntry_ = nullptr;
};

// Convenience form: (verb, digest) as owned texts, both empty for a command
// that is not in the table.
std::pair<std::string, std::string> Digest(std::string_view command,
                                           std::span<const std::string_view> args);

}  // namespace qm::core::digest::redis
