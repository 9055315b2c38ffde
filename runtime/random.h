// Seeds for pseudo-random generators: the one place that reads the system's
// random device. Code that draws numbers seeds its generator here, or takes
// the source its tests inject.
#pragma once

#include <cstdint>

namespace qm::runtime {

// 64 bits drawn afresh from the random device at every call.
std::uint64_t RandomSeed();

}  // namespace qm::runtime
