/*
 * Reads a Redis command as words and decides which of them carry credentials. CommandWords cuts
 * the command text at blanks into trimmed pieces and appends the arguments unchanged.
 * IsCredentialArg judges each word by the verb and the words before it, and AppendSampleText joins
 * the words with every credential replaced by "?". A command whose first two words name no such
 * verb is instead joined by blanks and trimmed with TrimSpace, which knows ASCII and Unicode white
 * space in UTF-8. SplitInlineArgs separately cuts an inline line, with its quoting and escapes,
 * into words.
 */
#include "core/digest/redis/words.h"

#include "runtime/strings.h"

namespace qm::core::digest::redis {
namespace {

// Length of the white-space character starting at s[i], or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  // b(k) reads s[i+k] as unsigned, so lead bytes above 0x7F compare as positive values; each
  // multibyte case checks `left` before reading past i.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t left = s.size() - i;
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      // A sequence cut off by the end of s counts as no white space, so a lone trailing lead byte
      // is kept by TrimSpace.
      return left >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return left >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (left < 3) return 0;
      if (b(1) == 0x80) {  // U+2000-U+200A, U+2028, U+2029, U+202F
        unsigned c = b(2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:                                      // U+3000
      return left >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white-space character ending at s[end-1], or 0.
std::size_t SpaceBefore(std::string_view s, std::size_t end) {
  // Tries lengths 1, 2 and 3; SpaceAt sees s cut at `end`, so a sequence matches only when it ends
  // exactly at `end`, and a trailing continuation byte never matches at length 1 because only
  // ASCII bytes return 1.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceAt(s.substr(0, end), end - n) == n) return n;
  }
  return 0;
}

// Trims before comparing, so " set " still matches "set"; case is ignored for ASCII letters only.
bool IsWord(std::string_view w, std::string_view lower) {
  return runtime::EqualFoldASCII(TrimSpace(w), lower);
}

// Calls fn(piece) for each trimmed, non-empty piece of `command` cut at
// blanks, while fn returns true.
template <typename Fn>
void ForEachPiece(std::string_view command, Fn fn) {
  while (true) {
    // Cuts only at ' ': a tab inside a piece stays, so "k\tv" is one piece, and runs of blanks
    // give empty pieces that are skipped without calling fn.
    std::size_t cut = command.find(' ');
    std::string_view piece = TrimSpace(command.substr(0, cut));
    if (!piece.empty() && !fn(piece)) return;
    // The last piece has no blank after it; it is handled above before npos ends the loop.
    if (cut == std::string_view::npos) return;
    command.remove_prefix(cut + 1);
  }
}

// The first two words of a command without building the list; returns how
// many words there are, counting at most two.
std::size_t HeadWords(std::string_view command, std::span<const std::string_view> args,
                      std::string_view (&head)[2]) {
  // Pieces of the command fill head first and arguments fill only what is left, so for the command
  // "CONFIG SET" no argument is read. Arguments go in untrimmed, since IsWord trims when
  // comparing.
  std::size_t n = 0;
  ForEachPiece(command, [&](std::string_view piece) {
    head[n++] = piece;
    // Returning false after the second piece stops ForEachPiece early.
    return n < 2;
  });
  for (std::size_t i = 0; n < 2 && i < args.size(); ++i) head[n++] = args[i];
  return n;
}

bool MayHoldCredentials(std::string_view first, std::string_view second, std::size_t n) {
  // n says how many head entries are filled; with n == 1 `second` is never looked at. CONFIG and
  // ACL qualify only with SET or SETUSER second, so CONFIG GET gives false; the other verbs
  // qualify alone.
  if (n == 0 || !VerbMayHoldCredentials(first)) return false;
  if (IsWord(first, "config")) return n > 1 && IsWord(second, "set");
  if (IsWord(first, "acl")) return n > 1 && IsWord(second, "setuser");
  return true;
}

// An ACL SETUSER rule that sets or names a password: >pw, <pw, #hash, !hash.
bool IsPasswordRule(std::string_view rule) {
  rule = TrimSpace(rule);
  // Only the first byte after trimming decides, so rules like "~*" or "+@all" are not password
  // rules.
  return !rule.empty() && (rule[0] == '>' || rule[0] == '<' || rule[0] == '#' || rule[0] == '!');
}

// White space as the C library's isspace sees it in the C locale.
bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The bytes that end an unquoted word of an inline line.
bool EndsWord(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Maps the byte after a backslash in double quotes; any byte not listed, a quote or backslash
// included, stands for itself.
char Unescaped(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'b':
      return '\b';
    case 'a':
      return '\a';
    default:
      return c;
  }
}

}  // namespace

bool SplitInlineArgs(std::string_view line, std::string& storage,
                     std::vector<std::string_view>& words) {
  words.clear();
  storage.clear();
  // Bytes from the first NUL on are dropped, so "GET k\0AUTH s" yields only GET and k.
  line = line.substr(0, line.find('\0'));
  const std::size_t n = line.size();
  std::size_t i = 0;
  // On refusal `words` is emptied; `storage` keeps whatever was written into it.
  auto refuse = [&words] {
    words.clear();
    return false;
  };
  for (;;) {
    while (i < n && IsCSpace(line[i])) ++i;
    // Skipping uses IsCSpace, so VT and FF are passed over here, between words.
    if (i == n) return true;
    // Scans the unquoted start of a word; VT and FF do not end it, so "a\vb" stays one word.
    std::size_t j = i;
    while (j < n && !EndsWord(line[j]) && line[j] != '"' && line[j] != '\'') ++j;
    // The word ended without a quote, so it is kept as a view into `line` and `storage` is
    // untouched.
    if (j == n || EndsWord(line[j])) {
      words.push_back(line.substr(i, j - i));
      i = j;
      continue;
    }
    // A quoted word is rebuilt in `storage`. Unescaping never grows a word,
    // so room for the whole line keeps every earlier view valid.
    if (storage.capacity() < n) storage.reserve(n);
    const std::size_t start = storage.size();
    // The unquoted part before the quote joins the word, so k"x" becomes kx.
    storage.append(line.substr(i, j - i));
    // Then the quoted part, which ends the word.
    const char quote = line[j];
    i = j + 1;
    for (;;) {
      // The line ended inside the quotes.
      if (i == n) return refuse();
      const char c = line[i];
      if (c == quote) {
        // A closing quote must be followed by white space or the end of the line, so "a"b is
        // refused and no second quoted part can follow.
        if (i + 1 < n && !IsCSpace(line[i + 1])) return refuse();
        ++i;
        break;
      }
      // \x needs two hex digits after it; with \x4g this fails, the next branch turns \x into x
      // and "4g" is copied as is.
      if (quote == '"' && c == '\\' && i + 3 < n && line[i + 1] == 'x' &&
          HexValue(line[i + 2]) >= 0 && HexValue(line[i + 3]) >= 0) {
        storage.push_back(static_cast<char>(HexValue(line[i + 2]) * 16 + HexValue(line[i + 3])));
        i += 4;
      } else if (quote == '"' && c == '\\' && i + 1 < n) {
        storage.push_back(Unescaped(line[i + 1]));
        i += 2;
      } else if (quote == '\'' && c == '\\' && i + 1 < n && line[i + 1] == '\'') {
        storage.push_back('\'');
        i += 2;
      } else {
        storage.push_back(c);
        ++i;
      }
    }
    // The view is taken once the word is complete; storage never grows past the reserve, so
    // earlier views still point at live bytes.
    words.push_back(std::string_view(storage).substr(start));
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Common case: nothing at either end can be white space.
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  std::size_t b = 0;
  // Strips whole white-space characters from the front, one UTF-8 sequence at a time.
  while (b < s.size()) {
    std::size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t n = SpaceBefore(s, e);
    // Stops before a character that would reach into the stripped front, so an all-white string
    // ends empty.
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

void CommandWords::Reset(std::string_view command, std::span<const std::string_view> args) {
  // Only clears, keeping the vector's capacity; the new pieces view `command`.
  pieces_.clear();
  args_ = args;
  ForEachPiece(command, [&](std::string_view piece) {
    pieces_.push_back(piece);
    return true;
  });
}

bool VerbMayHoldCredentials(std::string_view verb) {
  return IsWord(verb, "auth") || IsWord(verb, "config") || IsWord(verb, "migrate") ||
         IsWord(verb, "hello") || IsWord(verb, "acl");
}

bool MayHoldCredentials(const CommandWords& w) {
  // Missing first or second words are passed as empty views; the count decides which are looked
  // at.
  return MayHoldCredentials(w.size() > 0 ? w[0] : std::string_view(),
                            w.size() > 1 ? w[1] : std::string_view(), w.size());
}

bool IsCredentialArg(const CommandWords& w, std::size_t i) {
  // Word 0 is the verb itself and is never masked.
  if (i == 0 || i >= w.size()) return false;
  std::string_view first = w[0];
  if (IsWord(first, "auth")) return true;
  // From index 3 every word is masked, names included: CONFIG SET a 1 b 2 masks 1, b and 2.
  if (IsWord(first, "config")) return i >= 3 && IsWord(w[1], "set");
  if (IsWord(first, "migrate")) {
    // AUTH password | AUTH2 username password
    return IsWord(w[i - 1], "auth") || IsWord(w[i - 1], "auth2") ||
           (i >= 2 && IsWord(w[i - 2], "auth2"));
  }
  if (IsWord(first, "hello")) {
    // AUTH username password
    return IsWord(w[i - 1], "auth") || (i >= 2 && IsWord(w[i - 2], "auth"));
  }
  if (IsWord(first, "acl")) {
    // ACL SETUSER name rule...: the password rules
    return i >= 3 && IsWord(w[1], "setuser") && IsPasswordRule(w[i]);
  }
  return false;
}

char* JoinedWords::Write(char* out) const {
  // Size() counted one byte per argument for the blank written before each.
  out = CopyText(out, command);
  for (std::string_view a : args) {
    *out++ = ' ';
    out = CopyText(out, a);
  }
  return out;
}

void AppendSampleText(std::string& out, std::string_view command,
                      std::span<const std::string_view> args) {
  AppendSampleText(out, command, args, true);
}

void AppendSampleText(std::string& out, std::string_view command,
                      std::span<const std::string_view> args, bool mayHoldCredentials) {
  std::string_view head[2];
  // When mayHoldCredentials is false HeadWords is skipped, n stays 0 and the plain path runs.
  std::size_t n = mayHoldCredentials ? HeadWords(command, args, head) : 0;
  if (n > 0 && MayHoldCredentials(head[0], head[1], n)) {
    // Words are rejoined by single blanks, so "AUTH  pw" with two blanks comes out as "AUTH ?";
    // this path trims nothing.
    CommandWords w(command, args);
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (i > 0) out.push_back(' ');
      if (IsCredentialArg(w, i)) {
        out.push_back('?');
      } else {
        out.append(w[i]);
      }
    }
    return;
  }
  const JoinedWords joined{command, args};
  const std::size_t start = out.size();
  // Grows `out` by exactly joined.Size() bytes after its old content; the size returned is the
  // whole new length.
  out.resize_and_overwrite(start + joined.Size(), [&](char* p, std::size_t) {
    return static_cast<std::size_t>(joined.Write(p + start) - p);
  });
  std::string_view added = std::string_view(out).substr(start);
  std::string_view kept = TrimSpace(added);
  // Offset of the first kept byte within the appended part.
  std::size_t lead = static_cast<std::size_t>(kept.data() - added.data());
  std::size_t len = kept.size();
  // The tail goes first so that start + lead still marks the kept text when the lead is erased;
  // appending " GET" to "x:" erases nothing at index 6, then one byte at index 2.
  out.erase(start + lead + len);
  out.erase(start, lead);
}

std::string SampleText(std::string_view command, std::span<const std::string_view> args) {
  std::string s;
  AppendSampleText(s, command, args);
  return s;
}

}  // namespace qm::core::digest::redis
