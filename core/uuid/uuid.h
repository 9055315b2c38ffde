// Random ids for events sent to the cloud.
#pragma once

#include <cstddef>
#include <string>

namespace qm::core::uuid {

// 2n lower-case hexadecimal digits made from n bytes of the system's secure
// random source.
std::string Rand(std::size_t n = 16);

}  // namespace qm::core::uuid
