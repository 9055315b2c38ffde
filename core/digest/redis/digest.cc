#include "core/digest/redis/digest.h"

#include <locale.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/redis/table.h"
#include "runtime/strings.h"

namespace qm::core::digest::redis {

std::atomic<DigestFlags> DigestMode{DigestAggressive};

namespace {

// ---- precomputed table -------------------------------------------------

struct Fixed {
  std::string text;
  std::uint64_t id = 0;

  void Make(std::string t) {
    text = std::move(t);
    id = ident::IDFromString(text);
  }
  Digested As(std::string_view verb, bool credentials) const {
    return {verb, text, id, credentials};
  }
};

// The fixed digests of one head (a command, or a command and subcommand).
struct Heads {
  Fixed head;     // no arguments, or the command alone
  Fixed headQ;    // head + " ?"
  Fixed invalid;  // head + " invalidargcount"

  void Make(const std::string& h) {
    head.Make(h);
    headQ.Make(h + " ?");
    invalid.Make(h + " invalidargcount");
  }
};

struct SubInfo {
  std::string name;
  Heads heads;
};

// Retained positions an entry holds itself; the table's lists are shorter.
constexpr std::size_t kMaxKeep = 8;

// One command. What every digest of it reads lies together at the start,
// in the first two cache lines, with the bounds and positions copied in.
struct CmdInfo {
  std::string_view verb;  // views name
  std::uint32_t minArgs = 0;
  std::uint32_t maxArgs = 0;
  std::uint8_t keep[kMaxKeep] = {};  // retained positions, ascending
  std::uint8_t keepCount = 0;
  bool keepAll = false;   // digest == {-1}
  bool keepNone = false;  // digest == {}
  bool creds = false;     // may carry credentials: check each retained argument
  bool hasSub = false;    // commands with subcommands
  bool optionalSub = false;
  std::uint8_t nameLen = 0;
  std::size_t index = 0;  // in the table's order
  // The name padded with zeros to 16 bytes: copied with two stores.
  std::uint64_t name16[2] = {};
  Heads heads;  // without a recognised subcommand
  std::string name;
  Fixed unknown;  // verb + " unknown"
  std::vector<SubInfo> subs;
};

// The longest name in the table; a longer word is in no entry.
constexpr std::size_t kMaxKeyName = 16;

// A word of 1 to 16 bytes as three words that tell it from every other of
// those lengths: its length and two loads that cover all its bytes
// (overlapping for the lengths between), with ASCII capitals lowered. No
// byte outside the word is read.
struct NameKey {
  std::uint64_t lo = 0, hi = 0, len = 0;

  friend bool operator==(const NameKey&, const NameKey&) = default;
};

std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint64_t Load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Eight bytes with ToLowerASCII applied to each.
std::uint64_t LowerBytes(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t low7 = x & ~kHigh;
  const std::uint64_t geA = low7 + (0x80 - 'A') * kOnes;  // high bit: at least 'A'
  const std::uint64_t gtZ = low7 + (0x7F - 'Z') * kOnes;  // high bit: above 'Z'
  const std::uint64_t upper = (geA ^ gtZ) & ~x & kHigh;   // and below 0x80
  return x | (upper >> 2);
}

// Whether any of the eight bytes is a blank (" ").
bool HasBlank(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t v = x ^ (kOnes * ' ');
  return ((v - kOnes) & ~v & (kOnes * 0x80)) != 0;
}

// The key of `s` (1 to kMaxKeyName bytes); `blank` tells whether it holds a
// blank.
[[gnu::always_inline]] inline NameKey KeyOf(std::string_view s, bool& blank) {
  constexpr std::uint64_t kPad = 0x0101010101010101ULL;  // no blank, no capital
  const char* p = s.data();
  const std::size_t n = s.size();
  auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  std::uint64_t lo = 0;
  std::uint64_t hi = kPad;
  if (n >= 8) {
    lo = Load8(p);
    hi = Load8(p + n - 8);
  } else if (n >= 4) {
    lo = Load4(p) | Load4(p + n - 4) << 32;
  } else {
    lo = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16 | kPad << 24;
  }
  blank = HasBlank(lo) || HasBlank(hi);
  return {LowerBytes(lo), LowerBytes(hi), n};
}

// The bytes of `s` (1 to kMaxKeyName) as KeyOf loads them, before lowering.
[[gnu::always_inline]] inline void RawName(std::string_view s, std::uint64_t (&raw)[3]) {
  const char* p = s.data();
  const std::size_t n = s.size();
  auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  if (n >= 8) {
    raw[0] = Load8(p);
    raw[1] = Load8(p + n - 8);
  } else if (n >= 4) {
    raw[0] = Load4(p) | Load4(p + n - 4) << 32;
    raw[1] = 0;
  } else {
    raw[0] = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
    raw[1] = 0;
  }
  raw[2] = n;
}

// The command entries, found through an open-addressed index of name keys.
class Compiled {
 public:
  Compiled() {
    for (const auto& [name, def] : redisCmdMap()) {
      CmdInfo& c = *infos_.emplace_back(std::make_unique<CmdInfo>());
      c.index = infos_.size() - 1;
      c.name = name;
      c.verb = c.name;
      c.minArgs = def.minArgs;
      c.maxArgs = def.maxArgs;
      c.keepAll = def.digest.size() == 1 && def.digest[0] == -1;
      c.keepNone = def.digest.empty();
      if (!c.keepAll) {
        if (def.digest.size() > kMaxKeep) std::abort();  // the built-in table has at most 4
        for (std::int64_t k : def.digest) {
          if (k < 0 || k > 255) std::abort();
          c.keep[c.keepCount++] = static_cast<std::uint8_t>(k);
        }
      }
      c.creds = VerbMayHoldCredentials(name);
      if (name.size() > sizeof c.name16) std::abort();  // longer than kMaxKeyName
      c.nameLen = static_cast<std::uint8_t>(name.size());
      std::memcpy(c.name16, name.data(), name.size());
      c.heads.Make(name);
      if (def.subCmd) {
        c.hasSub = true;
        c.unknown.Make(name + " unknown");
        for (const auto& [sub, one] : *def.subCmd) {
          (void)one;
          // The "" key makes the subcommand optional, and is also found by
          // an empty (or blank) second word like any other key.
          if (sub.empty()) c.optionalSub = true;
          SubInfo& si = c.subs.emplace_back();
          si.name = sub;
          si.heads.Make(name + " " + sub);
        }
      }
      bool blank = false;
      const NameKey key = KeyOf(name, blank);
      std::size_t i = Slot(key);
      while (slots_[i].info != nullptr) i = (i + 1) & kMask;
      slots_[i] = {key, &c};
    }
  }

  // `name` as sent, lowered here.
  const CmdInfo* Find(std::string_view name) const {
    if (name.empty() || name.size() > kMaxKeyName) return nullptr;
    bool blank = false;
    return Find(KeyOf(name, blank));
  }
  std::size_t Count() const { return infos_.size(); }

  const CmdInfo* Find(const NameKey& key) const {
    for (std::size_t i = Slot(key);; i = (i + 1) & kMask) {
      const Entry& e = slots_[i];
      if (e.info == nullptr || e.key == key) return e.info;
    }
  }

 private:
  static constexpr std::size_t kSlots = 512;  // well above 154: short probes
  static constexpr std::size_t kMask = kSlots - 1;
  static std::size_t Slot(const NameKey& k) {
    const std::uint64_t h = (k.lo * 0x9E3779B97F4A7C15ULL) ^ (k.hi * 0xC2B2AE3D27D4EB4FULL) ^ k.len;
    return static_cast<std::size_t>((h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ULL >> 55) & kMask;
  }
  struct Entry {
    NameKey key;
    const CmdInfo* info = nullptr;
  };
  std::vector<std::unique_ptr<CmdInfo>> infos_;
  std::array<Entry, kSlots> slots_{};
};

const Compiled& Table() {
  static const Compiled* t = new Compiled();
  return *t;
}

// ---- bytes and words ---------------------------------------------------

using runtime::ToLowerASCII;
bool isDigitByte(char c) { return c >= '0' && c <= '9'; }
bool IsWordByte(char c) { return isDigitByte(c) || (c >= 'a' && c <= 'z'); }

// Lowers `s` into `buf` when it fits; names longer than any in the table
// are not in it anyway.
constexpr std::size_t kMaxName = 32;
std::string_view LowerInto(std::string_view s, std::array<char, kMaxName>& buf, bool& fits) {
  fits = s.size() <= buf.size();
  if (!fits) return {};
  for (std::size_t i = 0; i < s.size(); ++i) buf[i] = ToLowerASCII(s[i]);
  return std::string_view(buf.data(), s.size());
}

void AppendLowered(std::string& out, std::string_view s) {
  std::size_t at = out.size();
  out.append(s);
  for (std::size_t i = at; i < out.size(); ++i) out[i] = ToLowerASCII(out[i]);
}

// ---- collapsible prefixes ----------------------------------------------

// Prefix texts by the delimiter byte that must stand before the word (0:
// the word starts the argument).
struct PrefixMap {
  std::array<std::vector<std::string>, 256> byDelim;
};

// Published maps are kept for the life of the process, so a digest that
// loaded a pointer can go on reading it whatever rebuilds meanwhile.
std::atomic<const PrefixMap*> gPrefixes{nullptr};
std::mutex gPrefixesMu;
std::vector<std::unique_ptr<PrefixMap>>& PrefixMaps() {
  static auto* v = new std::vector<std::unique_ptr<PrefixMap>>();
  return *v;
}

// Full Unicode lower-casing of UTF-8 text; bytes that are not valid UTF-8
// stay as they are.
std::string LowerUnicode(std::string_view s) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t n = 0;
    if (b0 < 0x80) {
      cp = b0, n = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F, n = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F, n = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07, n = 4;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out.push_back(s[i++]);
      continue;
    }
    if (cp < 0x80) {
      cp = static_cast<char32_t>(ToLowerASCII(static_cast<char>(cp)));
    } else if (loc != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    i += n;
  }
  return out;
}

// ---- argument transforms -----------------------------------------------

bool isSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends up to `most` bytes that write(p) puts at p, returning where they end.
template <typename Write>
[[gnu::always_inline]] inline void AppendUpTo(std::string& out, std::size_t most, Write write) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(
      at + most, [&](char* p, std::size_t) { return static_cast<std::size_t>(write(p + at) - p); });
}

template <std::size_t N>
void AppendShort(std::string& out, const char (&s)[N]) {
  AppendUpTo(out, N - 1, [&s](char* p) {
    std::memcpy(p, s, N - 1);
    return p + N - 1;
  });
}

// The argument positions of a command, visited in order: which are
// retained, and when the rest need not be looked at (every retained one is
// past and a "?" was written last).
struct Retained {
  const CmdInfo& cmd;
  std::size_t next = 0;  // in cmd.keep

  bool At(std::size_t k) {
    if (cmd.keepAll) return true;
    if (next < cmd.keepCount && cmd.keep[next] == k) {
      ++next;
      return true;
    }
    return false;
  }
  bool Done(bool mark) const { return !cmd.keepAll && next >= cmd.keepCount && mark; }
};

// The n bytes at p (1 to 8 of them) in one word, zero above them; no byte
// outside them is read.
[[gnu::always_inline]] inline std::uint64_t LoadUpTo8(const char* p, std::size_t n) {
  if (n >= 8) return Load8(p);
  if (n >= 4) return Load4(p) | Load4(p + n - 4) << (8 * (n - 4));
  auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  return byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1));
}

// Bytes past a piece's end that whole-word stores may write.
constexpr std::size_t kSlack = 16;

// Aggressive: keep up to and including the first non-letter, never into a
// digit, lowered and trimmed; "?" marks a cut. The kept part is letters and
// at most one other byte after them, so only that byte can be white space
// to trim (a multi-byte space needs two bytes above 0x7F). Keeps at most
// arg.size() + 1 bytes, and may write kSlack bytes past them: the letters
// go eight at a time (bit 5 lowers a capital and makes only letters fall in
// a-z) to the end of the argument, the last word loaded without reading
// past it. `arg` is not empty.
[[gnu::always_inline]] inline char* WriteAggressive(char* out, std::string_view arg) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const char* a = arg.data();
  const std::size_t n = arg.size();
  std::size_t p = 0;
  for (;;) {
    // Zeros above a short last word turn to blanks: they stop the letters.
    const std::uint64_t x = LoadUpTo8(a + p, n - p) | kOnes * 0x20;
    std::memcpy(out + p, &x, 8);
    const std::uint64_t low7 = x & ~kHigh;
    const std::uint64_t letters =
        ((low7 + (0x80 - 'a') * kOnes) ^ (low7 + (0x7F - 'z') * kOnes)) & ~x & kHigh;
    const auto k = static_cast<std::size_t>(std::countr_zero(~letters & kHigh)) / 8;
    p += k;
    if (k < 8 || p == n) break;
  }
  out += p;
  if (p == n) return out;
  const char c = a[p];
  if (isDigitByte(c)) {
    *out++ = '?';
    return out;
  }
  if (!isSpaceByte(c)) *out++ = c;
  if (p + 1 < n) *out++ = '?';
  return out;
}

// Reduce in aggressive mode for a command without subcommands whose retained
// arguments need no credential check, with n within its bounds, n > 0 and
// some position retained: written with plain stores into the room `buf`
// has. False, with nothing built, when that room may be too small.
bool BuildAggressive(const CmdInfo& cmd, std::span<const std::string_view> args, std::string& buf) {
  const std::size_t n = args.size();
  bool fits = true;
  buf.resize_and_overwrite(buf.capacity(), [&](char* b, std::size_t cap) -> std::size_t {
    if (cap < sizeof cmd.name16 + kSlack) {
      fits = false;
      return 0;
    }
    // Every piece ends by `limit`; its stores may pass it by kSlack.
    char* const limit = b + cap - kSlack;
    std::memcpy(b, cmd.name16, sizeof cmd.name16);
    char* p = b + cmd.nameLen;
    Retained kept{cmd};
    bool mark = false;
    std::size_t trailingQ = 0;  // as in Reduce
    for (std::size_t k = 0; k < n; ++k) {
      if (kept.Done(mark)) break;
      if (!kept.At(k)) {
        if (limit - p < 2) {
          fits = false;
          return 0;
        }
        std::memcpy(p, " ?", 2);
        p += 2;
        mark = true;
        ++trailingQ;
        continue;
      }
      const std::string_view arg = args[k];
      if (static_cast<std::size_t>(limit - p) < arg.size() + 3) {
        fits = false;
        return 0;
      }
      const std::size_t before = trailingQ;
      trailingQ = 0;
      if (arg.empty()) {
        std::memcpy(p, " \"\"", 3);
        p += 3;
      } else {
        *p = ' ';
        char* end = WriteAggressive(p + 1, arg);
        if (end == p + 2 && p[1] == '?') trailingQ = before + 1;  // " ?" too
        p = end;
      }
      mark = false;
    }
    if (trailingQ > 1) p -= 2 * (trailingQ - 1);
    return static_cast<std::size_t>(p - b);
  });
  return fits;
}

// Room for BuildAggressive of the command with these arguments: an
// argument that is not retained needs no room for its bytes.
std::size_t AggressiveRoom(const CmdInfo& cmd, std::span<const std::string_view> args) {
  std::size_t n = 16 + kSlack;
  Retained kept{cmd};
  for (std::size_t k = 0; k < args.size(); ++k) n += kept.At(k) ? args[k].size() + 3 : 2;
  return n;
}

struct WordShape {
  std::size_t len = 0;    // u
  std::ptrdiff_t w = -1;  // first digit, -1 none
  std::ptrdiff_t v = -1;  // start of the hexadecimal tail, -1 none
};

WordShape skipWord(std::string_view s) {
  WordShape ws;
  std::size_t j = 0;
  for (; j < s.size() && IsWordByte(s[j]); ++j) {
    char c = s[j];
    auto pos = static_cast<std::ptrdiff_t>(j);
    if (isDigitByte(c)) {
      if (ws.w < 0) ws.w = pos;
      if (ws.v < 0) ws.v = pos;
    } else if (c <= 'f') {
      if (ws.v < 0) ws.v = pos;
    } else {
      ws.v = -1;
    }
  }
  ws.len = j;
  return ws;
}

// Hexterminator: words lose their hexadecimal or numeric tails; collapsible
// prefixes cut the rest of the argument. `s` is already trimmed and lowered.
void AppendHexterminator(std::string& out, std::string_view s, const PrefixMap* prefixes) {
  unsigned char d = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (!IsWordByte(c)) {
      out.push_back(c);
      d = static_cast<unsigned char>(c);
      ++i;
      continue;
    }
    std::string_view rest = s.substr(i);
    WordShape ws = skipWord(rest);
    std::string_view word = rest.substr(0, ws.len);
    if (prefixes != nullptr) {
      for (const std::string& p : prefixes->byDelim[d]) {
        if (word.starts_with(p)) {
          out.append(p);
          if (word.size() > p.size() || ws.len < rest.size()) out.push_back('?');
          return;
        }
      }
    }
    if (ws.v == 0) {
      if (i != 0) {
        out.push_back('?');
      } else if (ws.w < 0) {
        out.append(word);
      } else {
        out.append(word.substr(0, static_cast<std::size_t>(ws.w)));
        out.push_back('?');
      }
    } else if (ws.w < 0) {
      out.append(word);
    } else if (ws.v > 0 && ws.v < ws.w) {
      out.append(word.substr(0, static_cast<std::size_t>(ws.v)));
      out.push_back('?');
    } else {
      out.append(word.substr(0, static_cast<std::size_t>(ws.w)));
      out.push_back('?');
    }
    i += ws.len;
  }
}

}  // namespace

std::optional<DigestFlags> DigestModeFromName(std::string_view name) {
  if (name == "default" || name == "aggressive") return DigestAggressive;
  if (name == "hexterminator") return DigestHexterminator;
  if (name == "cmdonly") return DigestCmdonly;
  return std::nullopt;
}

void ProcessCollapsibleSubpartPrefixes() {
  std::vector<std::string> configured = GetCollapsibleIdPrefix();
  std::lock_guard lock(gPrefixesMu);
  if (configured.empty()) {
    gPrefixes.store(nullptr, std::memory_order_release);
    return;
  }
  auto m = std::make_unique<PrefixMap>();
  for (const std::string& text : configured) {
    if (text.empty()) continue;
    std::string p = LowerUnicode(text);
    auto first = static_cast<unsigned char>(p[0]);
    if (first < 'a' || first > 'z') {
      m->byDelim[first].push_back(p.substr(1));
    } else {
      m->byDelim[0].push_back(std::move(p));
    }
  }
  gPrefixes.store(m.get(), std::memory_order_release);
  PrefixMaps().push_back(std::move(m));
}

Digester::Digester() : last_(Table().Count()) {}

Digester::Digester(ident::IdCache* cache) : taskCache_(false), cache_(cache) { Table(); }

namespace {

// The words of a command whose text is its one word: the arguments alone.
struct ArgWords {
  std::span<const std::string_view> args;
  std::string_view operator[](std::size_t i) const { return args[i]; }
};

// The digest of a known command with its head chosen: a fixed one, or
// nullptr with the text built in `buf`. Argument position k is word
// base + k of `w`; there are n.
template <typename Words>
const Fixed* Reduce(DigestFlags mode, const CmdInfo& cmd, const Heads& heads, const Words& w,
                    std::size_t base, std::size_t n, std::string& buf, std::string& scratch) {
  const auto n32 = static_cast<std::uint32_t>(n);
  if (n32 < cmd.minArgs || n32 > cmd.maxArgs) return &heads.invalid;
  if (n == 0) return &heads.head;
  if (cmd.keepNone || (mode & DigestCmdonly) != 0) return &heads.headQ;

  const bool aggressive = (mode & DigestAggressive) != 0;
  const PrefixMap* prefixes = aggressive ? nullptr : gPrefixes.load(std::memory_order_acquire);
  buf.clear();
  AppendUpTo(buf, heads.head.text.size(),
             [&heads](char* p) { return CopyText(p, heads.head.text); });
  Retained kept{cmd};
  bool mark = false;
  // Aggressive words hold no blank, so the digest ends in " ? ?" exactly
  // when its last two pieces are " ?": counted here rather than read back
  // from bytes just written (a load across several fresh stores stalls).
  std::size_t trailingQ = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (kept.Done(mark)) break;
    bool retained = kept.At(k);
    if constexpr (std::is_same_v<Words, CommandWords>) {
      if (retained && cmd.creds && IsCredentialArg(w, base + k)) retained = false;
    }
    if (!retained) {
      AppendShort(buf, " ?");
      mark = true;
      ++trailingQ;
      continue;
    }
    std::string_view arg = w[base + k];
    const std::size_t before = trailingQ;
    trailingQ = 0;
    if (arg.empty()) {
      AppendShort(buf, " \"\"");
    } else if (aggressive) {
      AppendUpTo(buf, arg.size() + 2 + kSlack, [arg, before, &trailingQ](char* p) {
        *p = ' ';
        char* end = WriteAggressive(p + 1, arg);
        if (end == p + 2 && p[1] == '?') trailingQ = before + 1;  // " ?" too
        return end;
      });
    } else {
      buf.push_back(' ');
      scratch.clear();
      AppendLowered(scratch, TrimSpace(arg));
      AppendHexterminator(buf, scratch, prefixes);
    }
    mark = false;
  }
  if (aggressive) {
    if (trailingQ > 1) buf.resize(buf.size() - 2 * (trailingQ - 1));
  } else {
    while (buf.ends_with(" ? ?")) buf.resize(buf.size() - 2);
  }
  return nullptr;
}

// Can stand at either end of a word that TrimSpace leaves as it is.
bool plainByte(char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; }

}  // namespace

Digested Digester::Digest(DigestFlags mode, std::string_view command,
                          std::span<const std::string_view> args) {
  static const Compiled& table = Table();
  const CmdInfo* cmd = nullptr;
  const Fixed* fixed = nullptr;
  // The common command: its text one word, with no white space around it.
  // Only subcommands and credentials need the general word list.
  bool blank = true;
  if (!command.empty() && command.size() <= kMaxKeyName && plainByte(command.front()) &&
      plainByte(command.back())) {
    std::uint64_t raw[3];
    RawName(command, raw);
    if (raw[0] == lastName_[0] && raw[1] == lastName_[1] && raw[2] == lastName_[2]) {
      cmd = static_cast<const CmdInfo*>(lastEntry_);
      blank = false;
    } else {
      const NameKey key = KeyOf(command, blank);
      if (!blank) {
        cmd = table.Find(key);
        if (cmd == nullptr) return {};
        std::memcpy(lastName_, raw, sizeof raw);
        lastEntry_ = cmd;
      }
    }
    if (!blank) {
      const std::size_t n = args.size();
      if (cmd->hasSub || cmd->creds) {
        cmd = nullptr;
      } else if ((mode & (DigestCmdonly | DigestAggressive)) != DigestAggressive || n == 0 ||
                 cmd->keepNone || n < cmd->minArgs || n > cmd->maxArgs) {
        fixed = Reduce(mode, *cmd, cmd->heads, ArgWords{args}, 0, n, buf_, scratch_);
      } else {
        while (!BuildAggressive(*cmd, args, buf_)) buf_.reserve(AggressiveRoom(*cmd, args));
      }
    }
  }
  if (cmd == nullptr) {
    words_.Reset(command, args);
    if (words_.empty()) return {};
    // Words cut from the command text are lowered; a verb taken from the
    // arguments is looked up as sent.
    const std::string_view verbWord = words_[0];
    cmd = table.Find(verbWord);
    if (cmd == nullptr || (words_.FromCommand() == 0 && cmd->verb != verbWord)) return {};

    const Heads* heads = &cmd->heads;
    std::size_t base = 1;  // word index of argument position 0
    if (cmd->hasSub) {
      if (words_.size() == 1) return cmd->heads.head.As(cmd->verb, cmd->creds);
      std::array<char, kMaxName> nameBuf;
      bool fits = true;
      std::string_view sub = LowerInto(TrimSpace(words_[1]), nameBuf, fits);
      const SubInfo* known = nullptr;
      if (fits) {
        for (const SubInfo& si : cmd->subs) {
          if (si.name == sub) {
            known = &si;
            break;
          }
        }
      }
      if (known != nullptr) {
        heads = &known->heads;
        base = 2;
      } else if (!cmd->optionalSub) {
        return cmd->unknown.As(cmd->verb, cmd->creds);
      }
    }
    fixed = Reduce(mode, *cmd, *heads, words_, base, words_.size() - base, buf_, scratch_);
  }
  if (fixed != nullptr) return fixed->As(cmd->verb, cmd->creds);

  if (!taskCache_) {
    return {cmd->verb, buf_, cache_ != nullptr ? cache_->ID(buf_) : ident::IDFromString(buf_),
            cmd->creds};
  }
  // A command mostly gives the digest it gave last time: that one's id
  // answers without a hash.
  Last& last = last_[cmd->index];
  if (!runtime::SameText(last.text, buf_)) {
    last.id = ident::TaskIdCache().ID(buf_);
    // A long digest is not kept: each command would hold a copy of one.
    constexpr std::size_t kKeep = 128;
    if (buf_.size() <= kKeep) {
      last.text.assign(buf_);
    } else {
      last.text.clear();
    }
  }
  return {cmd->verb, buf_, last.id, cmd->creds};
}

std::pair<std::string, std::string> Digest(std::string_view command,
                                           std::span<const std::string_view> args) {
  Digester d;
  Digested r = d.Digest(command, args);
  return {std::string(r.verb), std::string(r.digest)};
}

}  // namespace qm::core::digest::redis
