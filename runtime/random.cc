/*
 * Joins two random-device draws into one 64-bit seed.
 */
#include "runtime/random.h"

#include <random>

namespace qm::runtime {

std::uint64_t RandomSeed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace qm::runtime
