/*
 * Holds IP values, folding an IPv4-mapped IPv6 address into the 4-byte form so that equality
 * ignores how an address was written. Addresses are written as text into caller buffers without
 * allocating, and literals are parsed with inet_pton. IPNet keeps every network in 16 bytes with
 * the prefix counted over 128 bits and the host bits cleared, so Contains compares whole bytes and
 * then one partial byte. ParseCIDR fills IPNet's private fields directly through friendship.
 */
#include "xnet/addr/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace qm::xnet::addr {

namespace {

// These are the first 12 bytes of ::ffff:0:0/96; an address that starts with them maps an IPv4
// address.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

char* PutIPv4(char* out, std::span<const uint8_t, 4> b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    // A byte is at most 255, so 3 characters always suffice.
    out = std::to_chars(out, out + 3, b[i]).ptr;
  }
  return out;
}

// Written by hand: inet_ntop prints some addresses (such as ::102:304) in
// the old IPv4-compatible dotted form, which RFC 5952 does not allow.
char* PutIPv6(char* out, const std::array<uint8_t, 16>& b, MappedText mapped) {
  if (mapped == MappedText::kDotted &&
      std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b.begin())) {
    for (char c : std::string_view("::ffff:")) *out++ = c;
    return PutIPv4(out, std::span<const uint8_t, 4>(b.data() + 12, 4));
  }
  unsigned groups[8];
  // Each group is built big-endian from a pair of bytes.
  for (int i = 0; i < 8; ++i) groups[i] = unsigned{b[2 * i]} << 8 | b[2 * i + 1];
  // The longest run of two or more zero groups (the first of equals)
  // becomes "::".
  int bestStart = -1, bestLen = 0;
  // The strict '>' keeps the first of equally long runs. For 2001:db8:0:0:1:0:0:1, runs start at 2
  // and 5, both of length 2, so the result is "2001:db8::1:0:0:1".
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A lone zero group stays "0" instead of becoming "::".
  if (bestLen < 2) bestStart = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *out++ = ':';
      *out++ = ':';
      // The run is skipped here; the loop's ++i then moves to the group after it. For "1::" the
      // run covers groups 1..7 and the loop ends right away.
      i += bestLen - 1;
      continue;
    }
    // No separator is written right after "::", since "::" already ends in a colon. For ::1, i=7
    // equals bestStart+bestLen, so only "1" follows.
    if (i > 0 && i != bestStart + bestLen) *out++ = ':';
    // Groups come out in lower-case hex without leading zeros. Eight groups of 4 digits with 7
    // colons give the widest text, 39 characters.
    out = std::to_chars(out, out + 4, groups[i], 16).ptr;
  }
  return out;
}

IP IP::V4(std::array<uint8_t, 4> b) {
  IP ip;
  std::copy(b.begin(), b.end(), ip.bytes_.begin());
  ip.len_ = 4;
  return ip;
}

IP IP::V6(std::array<uint8_t, 16> b) {
  // Mapped addresses fold to IPv4 here, so a 16-byte IP never carries the mapped prefix.
  if (std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b.begin())) {
    return V4({b[12], b[13], b[14], b[15]});
  }
  IP ip;
  ip.bytes_ = b;
  ip.len_ = 16;
  return ip;
}

std::array<uint8_t, 16> IP::As16() const {
  // A 4-byte address expands to ::ffff:a.b.c.d.
  if (len_ == 16) return bytes_;
  std::array<uint8_t, 16> out{};
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, out.begin() + 12);
  return out;
}

// A default IP has length 0 and gives "".
std::string IP::String() const {
  char buf[kMaxIPText];
  if (len_ == 16) return std::string(buf, PutIPv6(buf, bytes_, MappedText::kHex));
  if (len_ == 4)
    return std::string(buf, PutIPv4(buf, std::span<const uint8_t, 4>(bytes_.data(), 4)));
  return "";
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string; anything this long is no address.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = '\0';
  std::array<uint8_t, 4> v4;
  if (inet_pton(AF_INET, buf, v4.data()) == 1) return IP::V4(v4);
  std::array<uint8_t, 16> v6;
  if (inet_pton(AF_INET6, buf, v6.data()) == 1) return IP::V6(v6);
  return std::nullopt;
}

IPNet::IPNet(const IP& ip, int prefix) : net_(ip.As16()), is4_(ip.Is4()), family4_(ip.Is4()) {
  prefix16_ = std::clamp(is4_ ? prefix + 96 : prefix, 0, 128);
  mask();
}

void IPNet::mask() {
  for (int bit = prefix16_; bit < 128; ++bit) {
    // Every bit from prefix16_ onward is cleared; bit 112 is byte 14, mask 0x80.
    net_[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
}

bool IPNet::Contains(const IP& ip) const {
  // A family mismatch rejects the address before any byte is compared, so ::/0 does not contain
  // 10.0.0.1.
  if (ip.Is4() != family4_) return false;
  auto b = ip.As16();
  int full = prefix16_ / 8;
  if (!std::equal(b.begin(), b.begin() + full, net_.begin())) return false;
  int rest = prefix16_ % 8;
  if (rest == 0) return true;
  // Only the top rest bits of the partial byte count: with prefix16_ 108, full is 13 and rest is
  // 4, so bits is 0xf0. net_ is already masked, so the masked target byte can be compared
  // directly.
  auto bits = static_cast<uint8_t>(0xff00u >> rest);
  return (b[full] & bits) == net_[full];
}

std::string IPNet::String() const {
  // V6 folds the mapped bytes back to IPv4, so the text reads as dotted decimal with the prefix
  // back in 32-bit terms.
  if (is4_) return IP::V6(net_).String() + "/" + std::to_string(prefix16_ - 96);
  char buf[kMaxIPText];
  return std::string(buf, PutIPv6(buf, net_, MappedText::kHex)) + "/" + std::to_string(prefix16_);
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  // The prefix has 1 to 3 digits and no leading zero other than "0" alone; "08" is refused.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  // A network written in IPv6 syntax counts its prefix over 128 bits, even
  // when its address maps an IPv4 one.
  bool v6Text = addr.find(':') != std::string_view::npos;
  if (prefix > (v6Text ? 128 : 32)) return std::nullopt;
  IPNet net;
  net.net_ = ip->As16();
  net.prefix16_ = v6Text ? prefix : prefix + 96;
  // A mapped address counts as written in IPv4 form only when its prefix reaches into the last 32
  // bits; otherwise String prints the 128-bit form.
  net.is4_ = net.prefix16_ >= 96 && ip->Is4();
  // The family follows the address, so a network written with a mapped address holds IPv4
  // addresses only.
  net.family4_ = ip->Is4();
  net.mask();
  return net;
}

}  // namespace qm::xnet::addr
