/*
 * Reads the process clock as 32-bit Unix seconds and picks a repeatable second within a period by
 * hashing the start time plus a salt with MD5, so each start and salt always give the same offset.
 */
#include "core/ts/ts.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>

#include "runtime/clock.h"
#include "runtime/fault.h"

namespace qm::core::ts {

Ts Now() {
  auto since = runtime::GetClock().Now().time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
  // Casting through uint64 keeps the low 32 bits, so a count past 2^32 seconds wraps.
  return static_cast<Ts>(static_cast<std::uint64_t>(secs));
}

runtime::WallTime Time(Ts t) { return runtime::WallTime(std::chrono::seconds(t)); }

Ts RandomlyWithinNext(Ts t, std::uint32_t period, std::initializer_list<std::uint32_t> salt) {
  if (period == 0) runtime::Panic("RandomlyWithin with a zero period");
  Ts v = salt.size() > 0 ? static_cast<Ts>(t + *salt.begin()) : t;
  // The salted start is hashed as four big-endian bytes, and the first four digest bytes, read
  // big-endian, give the offset modulo period.
  const unsigned char in[4] = {static_cast<unsigned char>(v >> 24),
                               static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdLen = 0;
  if (EVP_Digest(in, sizeof in, md.data(), &mdLen, EVP_md5(), nullptr) != 1 || mdLen < 4) {
    runtime::Panic("RandomlyWithin: MD5 unavailable");
  }
  std::uint32_t r = (std::uint32_t{md[0]} << 24) | (std::uint32_t{md[1]} << 16) |
                    (std::uint32_t{md[2]} << 8) | std::uint32_t{md[3]};
  return static_cast<Ts>(t + r % period);
}

Ts RandomlyWithin(Ts t, std::uint32_t period, std::initializer_list<std::uint32_t> salt) {
  if (period == 0) runtime::Panic("RandomlyWithin with a zero period");
  // t - t % period is the start of t's period: 150 with period 60 becomes 120.
  return RandomlyWithinNext(static_cast<Ts>(t - t % period), period, salt);
}

}  // namespace qm::core::ts
