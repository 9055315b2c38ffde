// The nesting bound of every JSON text read from outside the process
// (configuration files, the cloud's answers, the parameter store). The
// parser itself keeps no stack, but everything that walks a parsed value
// (text forms, dumps, record decoding) recurses once per level, so a deep
// text must be refused before it is parsed.
#pragma once

#include <string_view>

#include "runtime/error.h"

namespace qm::runtime {

// Far above any real configuration or answer, far below a stack's reach.
inline constexpr int kMaxJSONDepth = 64;

// Fails with "JSON nested deeper than 64 levels" when arrays and objects in
// `text` open more than `maxDepth` levels at once. Brackets inside strings
// do not count; the text is not otherwise checked.
Status CheckJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

}  // namespace qm::runtime
