// The built-in Redis command table: for each known command, the bounds on
// its argument count, the argument positions kept in its digest and its
// subcommands. Built once, on first use, and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::core::digest::redis {

// Hash and equality that let string-keyed maps be searched with a view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Lower-case subcommand name -> 1. The key "" marks the subcommand optional.
using redisSubcmdType = std::unordered_map<std::string, int, TextHash, std::equal_to<>>;

inline constexpr std::uint32_t kNoBound = 0xFFFFFFFF;

struct redisCmdType {
  std::optional<redisSubcmdType> subCmd;  // absent: no subcommands
  std::uint32_t minArgs = 0;
  std::uint32_t maxArgs = 0;  // kNoBound: no upper bound
  // Retained argument positions, ascending; {-1} keeps all, {} none.
  // Position 0 is the first argument after the command or its subcommand.
  std::vector<std::int64_t> digest;
};

using redisCmdMapType = std::unordered_map<std::string, redisCmdType, TextHash, std::equal_to<>>;

// The table (154 commands).
const redisCmdMapType& redisCmdMap();

}  // namespace qm::core::digest::redis
