#include "core/digest/redis/digest.h"

#include <locale.h>

#include <array>
#include <atomic>
#include <cwctype>
#include <memory>
#include <mutex>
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

struct CmdInfo {
  std::string verb;
  const redisCmdType* def = nullptr;
  bool keepAll = false;   // digest == {-1}
  bool keepNone = false;  // digest == {}
  bool creds = false;     // may carry credentials: check each retained argument
  Heads heads;            // without a recognised subcommand
  // Commands with subcommands.
  bool hasSub = false;
  bool optionalSub = false;
  Fixed unknown;  // verb + " unknown"
  std::vector<SubInfo> subs;
};

// FNV-1a: the names are short, and a power-of-two table needs no division.
std::uint64_t NameHash(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h;
}

// The command entries, found through an open-addressed index.
class Compiled {
 public:
  Compiled() {
    for (const auto& [name, def] : redisCmdMap()) {
      CmdInfo& c = *infos_.emplace_back(std::make_unique<CmdInfo>());
      c.verb = name;
      c.def = &def;
      c.keepAll = def.digest.size() == 1 && def.digest[0] == -1;
      c.keepNone = def.digest.empty();
      c.creds = VerbMayHoldCredentials(name);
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
      std::size_t i = NameHash(name) & kMask;
      while (slots_[i] != nullptr) i = (i + 1) & kMask;
      slots_[i] = &c;
    }
  }

  const CmdInfo* Find(std::string_view name) const {
    for (std::size_t i = NameHash(name) & kMask;; i = (i + 1) & kMask) {
      const CmdInfo* c = slots_[i];
      if (c == nullptr || c->verb == name) return c;
    }
  }

 private:
  static constexpr std::size_t kSlots = 1024;  // well above 154: short probes
  static constexpr std::size_t kMask = kSlots - 1;
  std::vector<std::unique_ptr<CmdInfo>> infos_;
  std::array<const CmdInfo*, kSlots> slots_{};
};

const Compiled& Table() {
  static const Compiled* t = new Compiled();
  return *t;
}

// ---- bytes and words ---------------------------------------------------

using runtime::ToLowerASCII;
bool isDigitByte(char c) { return c >= '0' && c <= '9'; }
bool isDiscardByte(char c) { return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')); }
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

// Aggressive: keep up to and including the first non-letter, never into a
// digit; "?" marks a cut.
void AppendAggressive(std::string& out, std::string_view arg) {
  std::size_t o = arg.size();
  for (std::size_t p = 0; p < arg.size(); ++p) {
    if (isDiscardByte(arg[p])) {
      o = isDigitByte(arg[p]) ? p : p + 1;
      break;
    }
  }
  if (o > 0) AppendLowered(out, TrimSpace(arg.substr(0, o)));
  if (o < arg.size()) out.push_back('?');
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

Digester::Digester() { Table(); }

Digester::Digester(ident::IdCache* cache) : taskCache_(false), cache_(cache) { Table(); }

Digested Digester::Digest(std::string_view command, std::span<const std::string_view> args) {
  return Digest(DigestMode.load(), command, args);
}

Digested Digester::Digest(DigestFlags mode, std::string_view command,
                          std::span<const std::string_view> args) {
  static const Compiled& table = Table();
  words_.Reset(command, args);
  if (words_.empty()) return {};

  // Words cut from the command text are lowered; a verb taken from the
  // arguments is looked up as sent.
  std::array<char, kMaxName> nameBuf;
  bool fits = true;
  std::string_view verbWord = words_[0];
  if (words_.FromCommand() > 0) verbWord = LowerInto(verbWord, nameBuf, fits);
  if (!fits) return {};
  const CmdInfo* found = table.Find(verbWord);
  if (found == nullptr) return {};
  const CmdInfo& cmd = *found;
  const std::string_view verb = cmd.verb;

  const Heads* heads = &cmd.heads;
  std::size_t base = 1;  // word index of argument position 0
  if (cmd.hasSub) {
    if (words_.size() == 1) return cmd.heads.head.As(verb, cmd.creds);
    std::string_view sub = LowerInto(TrimSpace(words_[1]), nameBuf, fits);
    const SubInfo* known = nullptr;
    if (fits) {
      for (const SubInfo& si : cmd.subs) {
        if (si.name == sub) {
          known = &si;
          break;
        }
      }
    }
    if (known != nullptr) {
      heads = &known->heads;
      base = 2;
    } else if (!cmd.optionalSub) {
      return cmd.unknown.As(verb, cmd.creds);
    }
  }

  const redisCmdType& def = *cmd.def;
  const std::size_t n = words_.size() - base;
  const auto n32 = static_cast<std::uint32_t>(n);
  if (n32 < def.minArgs || n32 > def.maxArgs) return heads->invalid.As(verb, cmd.creds);
  if (n == 0) return heads->head.As(verb, cmd.creds);
  if (cmd.keepNone || (mode & DigestCmdonly) != 0) return heads->headQ.As(verb, cmd.creds);

  const bool aggressive = (mode & DigestAggressive) != 0;
  const PrefixMap* prefixes = aggressive ? nullptr : gPrefixes.load(std::memory_order_acquire);
  const std::vector<std::int64_t>& keep = def.digest;
  buf_.assign(heads->head.text);
  std::size_t l = 0;
  bool mark = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!cmd.keepAll && l >= keep.size() && mark) break;
    bool retained = cmd.keepAll;
    if (!retained && l < keep.size() && keep[l] == static_cast<std::int64_t>(k)) {
      retained = true;
      ++l;
    }
    if (retained && cmd.creds && IsCredentialArg(words_, base + k)) retained = false;
    if (!retained) {
      buf_.append(" ?");
      mark = true;
      continue;
    }
    std::string_view arg = words_[base + k];
    if (arg.empty()) {
      buf_.append(" \"\"");
    } else {
      buf_.push_back(' ');
      if (aggressive) {
        AppendAggressive(buf_, arg);
      } else {
        scratch_.clear();
        AppendLowered(scratch_, TrimSpace(arg));
        AppendHexterminator(buf_, scratch_, prefixes);
      }
    }
    mark = false;
  }
  while (buf_.ends_with(" ? ?")) buf_.resize(buf_.size() - 2);

  std::uint64_t id = taskCache_          ? ident::TaskIdCache().ID(buf_)
                    : cache_ != nullptr ? cache_->ID(buf_)
                                        : ident::IDFromString(buf_);
  return {verb, buf_, id, cmd.creds};
}

std::pair<std::string, std::string> Digest(std::string_view command,
                                           std::span<const std::string_view> args) {
  Digester d;
  Digested r = d.Digest(command, args);
  return {std::string(r.verb), std::string(r.digest)};
}

}  // namespace qm::core::digest::redis
