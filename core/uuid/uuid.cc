#include "core/uuid/uuid.h"

#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace qm::core::uuid {

std::string Rand(std::size_t n) {
  std::vector<unsigned char> bytes(n, 0);
  // A failing source is not reported: the id then holds zero bytes.
  if (n > 0 && n <= INT_MAX) (void)RAND_bytes(bytes.data(), static_cast<int>(n));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace qm::core::uuid
