// IP addresses and networks as the dialers and address parsers see them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::xnet::addr {

// An IPv4 address (4 bytes) or an IPv6 address (16 bytes). An IPv6 address
// that maps an IPv4 one is always held in its 4-byte form, so equal
// addresses compare equal whichever way they were written.
class IP {
 public:
  static IP V4(std::array<uint8_t, 4> b);
  static IP V6(std::array<uint8_t, 16> b);

  size_t Len() const { return len_; }
  bool Is4() const { return len_ == 4; }
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  // The address in 16 bytes (4-byte addresses as ::ffff:a.b.c.d).
  std::array<uint8_t, 16> As16() const;

  // Dotted decimal, or the IPv6 text of RFC 5952 (lower case, the longest
  // run of two or more zero groups as "::", the first such run on a tie).
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) {
    return a.len_ == b.len_ && a.bytes_ == b.bytes_;
  }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// The most bytes PutIPv4 or PutIPv6 writes.
inline constexpr size_t kMaxIPText = 46;

// How PutIPv6 writes an IPv4-mapped address (::ffff:0:0/96).
enum class MappedText {
  kHex,     // as any other: ::ffff:a01:203
  kDotted,  // the last 32 bits in dotted decimal: ::ffff:10.1.2.3
};

// Write dotted decimal, or the IPv6 text of RFC 5952, at `out` and return
// the end; they allocate nothing, so the capture path can use them.
char* PutIPv4(char* out, std::span<const uint8_t, 4> b);
char* PutIPv6(char* out, const std::array<uint8_t, 16>& b, MappedText mapped);

// Parses a literal IPv4 address (four decimal parts, no leading zeros) or
// IPv6 address (no brackets, no zone).
std::optional<IP> ParseIP(std::string_view text);

// An IP network. An IPv4 network of prefix p is held as the IPv6 network of
// mapped addresses with prefix 96+p, so one comparison serves both families.
// A network holds addresses of its own family only: ::/0 holds no IPv4
// address, and a network written with a mapped address no IPv6 one.
class IPNet {
 public:
  // `prefix` counts bits of `ip`'s own length (at most 32 for IPv4).
  IPNet(const IP& ip, int prefix);
  bool Contains(const IP& ip) const;
  std::string String() const;

 private:
  friend std::optional<IPNet> ParseCIDR(std::string_view text);
  IPNet() = default;
  void mask();

  std::array<uint8_t, 16> net_{};  // masked to prefix16_
  int prefix16_ = 0;
  bool is4_ = false;      // written in IPv4 form
  bool family4_ = false;  // holds IPv4 addresses (else IPv6 ones)
};

// Parses "address/prefix" with a decimal prefix of at most 32 or 128 bits.
std::optional<IPNet> ParseCIDR(std::string_view text);

}  // namespace qm::xnet::addr
