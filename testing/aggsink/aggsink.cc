/*
 * Decodes aggregator telemetry datagrams in two forms, a length-prefixed binary batch and
 * space-separated text lines, and receives them on a UDP or Unix datagram socket. Decode picks the
 * form by checking whether the first two bytes, read big-endian, equal the datagram's length. It
 * then runs DecodeBatch or DecodeText and turns any failure into a kMalformed Datagram that
 * carries the reason. Sink owns the socket: Next waits for one datagram and decodes it, Drain
 * repeats Next until a quiet gap, and RecordLine prints a record back as one line.
 */
#include "testing/aggsink/aggsink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "runtime/format.h"

namespace qm::testing::aggsink {

namespace {

bool knownType(char t) { return t == 'c' || t == 'd' || t == 'g' || t == 't'; }

// Reads sizeof(T) bytes at `at` as a big-endian integer, e.g. bytes 01 02 give 0x0102 = 258. The
// caller must first check that those bytes lie inside the span.
template <typename T>
T getBig(std::span<const std::uint8_t> b, size_t at) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b[at + i]);
  return v;
}

// Plain positional decimal: optional '-', digits, optional '.' and digits.
std::optional<double> plainNumber(std::string_view s) {
  // The shape is checked by hand first, so "-", "1.", ".5" and "1e3" are all refused, whatever
  // from_chars alone would take.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (digits == 0) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac;
    if (frac == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  // chars_format::fixed parses no exponent, and the end-pointer check refuses any leftover
  // characters.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

runtime::Result<std::vector<Record>> DecodeBatch(std::span<const std::uint8_t> b) {
  // The header holds the total length (u16 at 0), the observation count (u16 at 2), the host (u64
  // at 4) and the time stamp (u32 at 12), all big-endian, 16 bytes in all.
  if (b.size() < 16) return runtime::Fail(runtime::Errorf("batch of %d bytes is shorter than its header", b.size()));
  auto total = getBig<std::uint16_t>(b, 0);
  auto count = getBig<std::uint16_t>(b, 2);
  if (total != b.size()) return runtime::Fail(runtime::Errorf("header length %d, datagram %d bytes", total, b.size()));
  if (count == 0) return runtime::Fail("batch with no observations");
  auto host = getBig<std::uint64_t>(b, 4);
  auto ts = getBig<std::uint32_t>(b, 12);
  std::vector<Record> out;
  // Each observation is 10 fixed bytes: the value's bits as a big-endian u64, a type byte and a
  // name-length byte. That many name bytes follow. One observation named "a" makes a 27-byte batch
  // (16 + 10 + 1).
  size_t at = 16;
  for (size_t i = 0; i < count; ++i) {
    if (at + 10 > b.size()) return runtime::Fail(runtime::Errorf("observation %d cut short", i));
    Record r;
    r.host = host;
    r.ts = ts;
    // bit_cast reinterprets the 64 bits as a double without converting them.
    r.value = std::bit_cast<double>(getBig<std::uint64_t>(b, at));
    r.type = static_cast<char>(b[at + 8]);
    size_t len = b[at + 9];
    // The type is checked after the length byte is read but before the name bounds, so a bad type
    // is reported even when the name would also be cut short.
    if (!knownType(r.type)) return runtime::Fail(runtime::Errorf("observation %d has type %d", i, b[at + 8]));
    at += 10;
    if (len == 0) return runtime::Fail(runtime::Errorf("observation %d has an empty name", i));
    if (at + len > b.size()) return runtime::Fail(runtime::Errorf("name of observation %d runs past the end", i));
    r.name.assign(reinterpret_cast<const char*>(b.data() + at), len);
    at += len;
    out.push_back(std::move(r));
  }
  // Trailing bytes are refused, so the count must describe exactly what follows the header.
  if (at != b.size()) return runtime::Fail(runtime::Errorf("%d bytes after the last observation", b.size() - at));
  return out;
}

runtime::Result<std::vector<Record>> DecodeText(std::string_view text) {
  if (text.empty()) return runtime::Fail("empty text");
  // Only one final newline is dropped. A second one leaves an empty last line, which splits into
  // one field and fails.
  if (text.back() == '\n') text.remove_suffix(1);
  std::vector<Record> out;
  size_t lineNo = 0;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    ++lineNo;
    std::vector<std::string_view> f;
    size_t start = 0;
    while (true) {
      size_t sp = line.find(' ', start);
      // Splits on each single space, so two spaces in a row give an empty field, and the line then
      // fails the field count or the empty-name check.
      f.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    if (f.size() != 3 && f.size() != 4) {
      return runtime::Fail(runtime::Errorf("line %d: %d fields: %q", lineNo, f.size(), line));
    }
    Record r;
    if (f.size() == 4) {
      auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), r.host);
      // The host must be nonzero decimal with no leading zero. from_chars also refuses a sign, so
      // "042", "0" and "+7" all fail.
      if (ec != std::errc() || p != f[0].data() + f[0].size() || r.host == 0 || f[0][0] == '0') {
        return runtime::Fail(runtime::Errorf("line %d: bad host %q", lineNo, f[0]));
      }
      // Dropping the host leaves name, value and type at indexes 0, 1 and 2 for both line shapes.
      f.erase(f.begin());
    }
    r.name = f[0];
    if (r.name.empty()) return runtime::Fail(runtime::Errorf("line %d: empty name", lineNo));
    if (f[2].size() != 1 || !knownType(f[2][0])) {
      return runtime::Fail(runtime::Errorf("line %d: bad type %q", lineNo, f[2]));
    }
    r.type = f[2][0];
    std::string_view value = f[1];
    if (r.type == 't') {
      // A timing needs the "us" suffix: "1.5us" is parsed as 1.5 and then stored as 1500, in
      // nanoseconds.
      if (!value.ends_with("us")) return runtime::Fail(runtime::Errorf("line %d: timing %q without us", lineNo, value));
      value.remove_suffix(2);
    }
    auto v = plainNumber(value);
    if (!v) return runtime::Fail(runtime::Errorf("line %d: bad value %q", lineNo, f[1]));
    // Timings are scaled from microseconds to nanoseconds; other types keep the value as written.
    r.value = r.type == 't' ? *v * 1000 : *v;
    out.push_back(std::move(r));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Datagram Decode(std::span<const std::uint8_t> bytes) {
  Datagram d;
  d.bytes.assign(bytes.begin(), bytes.end());
  // The only path that yields kEmpty: no bytes means no records and no error.
  if (bytes.empty()) return d;
  runtime::Result<std::vector<Record>> r;
  // The choice rests on the length prefix alone, so any datagram whose first two bytes equal its
  // length is decoded as a batch. A one-byte datagram cannot carry the prefix and goes to the text
  // decoder.
  if (bytes.size() >= 2 && getBig<std::uint16_t>(bytes, 0) == bytes.size()) {
    d.form = Form::kBatch;
    r = DecodeBatch(bytes);
  } else {
    d.form = Form::kText;
    r = DecodeText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  if (r) {
    d.records = std::move(*r);
  } else {
    // A decode error keeps no partial records: a malformed datagram carries only its bytes and the
    // reason.
    d.form = Form::kMalformed;
    d.error = r.error().Text();
  }
  return d;
}

runtime::Result<std::unique_ptr<Sink>> Sink::ListenUDP(const std::string& host, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  // Any colon marks an IPv6 literal. Names are not resolved; only numeric addresses pass
  // inet_pton.
  bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return runtime::Fail("bad address " + host);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return runtime::Fail("bad address " + host);
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return runtime::Fail(std::string("socket: ") + std::strerror(errno));
  // A larger receive buffer holds more unread datagrams before the kernel drops new ones. The
  // kernel may cap the size, and a refusal is ignored.
  int big = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // getsockname after bind reads back the port actually bound, which is how port 0 becomes the
  // free port that Address() reports.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return runtime::Fail("bind " + host + ": " + err);
  }
  std::uint16_t bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // IPv6 addresses are bracketed so the port's colon stays unambiguous, e.g. "[::1]:40123".
  std::string addr = v6 ? "[" + host + "]:" + std::to_string(bound) : host + ":" + std::to_string(bound);
  return std::unique_ptr<Sink>(new Sink(fd, addr, ""));
}

runtime::Result<std::unique_ptr<Sink>> Sink::ListenUnix(const std::string& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL that the zeroed sockaddr_un supplies, so its
  // length is at most sizeof sun_path - 1.
  if (path.empty() || path.size() >= sizeof sun.sun_path) return runtime::Fail("bad socket path " + path);
  std::memcpy(sun.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return runtime::Fail(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return runtime::Fail("bind " + path + ": " + err);
  }
  // The path is kept so the destructor can unlink the socket file. A UDP sink passes an empty path
  // and unlinks nothing.
  return std::unique_ptr<Sink>(new Sink(fd, path, path));
}

Sink::~Sink() {
  ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<Datagram> Sink::Next(runtime::Duration timeout) {
  pollfd p{fd_, POLLIN, 0};
  // Truncated to whole milliseconds, so a timeout below 1 ms polls without waiting.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(ms));
  } while (rc < 0 && errno == EINTR);
  // A timeout (rc 0) or a poll error gives nullopt, the same as no datagram.
  if (rc <= 0) return std::nullopt;
  // 64 KiB holds the largest UDP payload, so a UDP datagram is read whole.
  std::uint8_t buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  Datagram d = Decode(std::span(buf, static_cast<size_t>(n)));
  // Stamped with the steady clock after decoding.
  d.received = std::chrono::steady_clock::now();
  return d;
}

std::vector<Datagram> Sink::Drain(runtime::Duration quiet) {
  // Each Next waits the full quiet period afresh, so Drain runs for as long as datagrams keep
  // arriving within `quiet` of one another.
  std::vector<Datagram> out;
  while (auto d = Next(quiet)) out.push_back(std::move(*d));
  return out;
}

std::string RecordLine(const Record& r) {
  char v[400];
  // Fixed notation never uses an exponent, and 400 chars covers the 309 integer digits of the
  // largest double.
  auto [end, ec] = std::to_chars(v, v + sizeof v, r.value, std::chars_format::fixed);
  return runtime::Format("%d %d %s %s %c", r.host, r.ts, r.name, std::string_view(v, end), r.type);
}

}  // namespace qm::testing::aggsink
