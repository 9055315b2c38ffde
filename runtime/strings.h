// Small text helpers shared by the parsers of settings and environment values.
#pragma once

#include <string_view>
#include <vector>

namespace qm::runtime {

// Every piece of `s` between occurrences of `sep` (not empty), empty pieces
// included: "" gives one empty piece, "a," gives "a" and "".
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// `s` without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimASCIISpace(std::string_view s);

}  // namespace qm::runtime
