// The words of a Redis command and which of them are credentials. The
// digester, the sample text and the debug lines of the connection handler
// all read a command through these, so credentials are masked alike
// everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::core::digest::redis {

// White space trimmed from both ends: ASCII blank, tab, LF, VT, FF, CR and
// the other Unicode white-space characters (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view TrimSpace(std::string_view s);

// A command's words: the command text cut at blanks into trimmed, non-empty
// pieces, followed by every argument unchanged (empty ones included). Views
// only; the command text and the arguments must outlive the object. Reset()
// reuses the piece storage, so a long-lived object allocates only while it
// first grows.
class CommandWords {
 public:
  CommandWords() = default;
  CommandWords(std::string_view command, std::span<const std::string_view> args) {
    Reset(command, args);
  }
  void Reset(std::string_view command, std::span<const std::string_view> args);

  std::size_t size() const { return pieces_.size() + args_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view operator[](std::size_t i) const {
    return i < pieces_.size() ? pieces_[i] : args_[i - pieces_.size()];
  }
  // How many leading words were cut from the command text; word i for
  // i >= FromCommand() is argument i - FromCommand().
  std::size_t FromCommand() const { return pieces_.size(); }

 private:
  std::vector<std::string_view> pieces_;
  std::span<const std::string_view> args_;
};

// Splits an inline command line into the words the server runs. Words are
// separated by blanks (space, tab, CR, LF; VT and FF also count between
// words); a word may hold double-quoted parts (escapes \xHH, \n, \r, \t,
// \b, \a, and \c for any other c) and single-quoted parts (escape \'), and a
// closing quote must end its word. The line ends at a NUL byte. Words
// without quotes view `line`; the others are written to `storage` (its old
// contents are dropped), so both must outlive `words`. False, with `words`
// empty, for a line the server refuses (unbalanced quotes).
bool SplitInlineArgs(std::string_view line, std::string& storage,
                     std::vector<std::string_view>& words);

// True for the command words whose arguments may hold credentials (auth,
// config, migrate, hello, acl), without ASCII case.
bool VerbMayHoldCredentials(std::string_view verb);

// True when the command whose first words are `words` may carry credentials:
// AUTH, CONFIG SET, MIGRATE, HELLO and ACL SETUSER (words compared without
// ASCII case).
bool MayHoldCredentials(const CommandWords& words);

// True when word i (0 is the command word) is a credential that must never
// leave the process in clear: every word after AUTH; every word after the
// third of CONFIG SET (the values); in MIGRATE the word after AUTH and the
// two after AUTH2; in HELLO the user name and password after AUTH; in ACL
// SETUSER the password rules (>pw, <pw, #hash, !hash). Keywords
// match without ASCII case. A word that merely might be one (a user name
// that is itself "auth") is masked too.
bool IsCredentialArg(const CommandWords& words, std::size_t i);

// Copies `s` to `out` and returns the end: words and digests are mostly
// short, and two loads that may overlap copy them without a call.
inline char* CopyText(char* out, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else if (n < 4) {
    if (n > 0) {
      // First, middle and last byte: all of them for one to three.
      const char a = p[0], b = p[n / 2], c = p[n - 1];
      out[0] = a;
      out[n / 2] = b;
      out[n - 1] = c;
    }
  } else {
    std::memcpy(out, p, n);
  }
  return out + n;
}

// A command text and its arguments joined by single blanks: the sample text
// of a command that carries no credentials, before white space is trimmed
// from its ends.
struct JoinedWords {
  std::string_view command;
  std::span<const std::string_view> args;

  std::size_t Size() const {
    std::size_t n = command.size() + args.size();
    for (std::string_view a : args) n += a.size();
    return n;
  }
  // Writes the Size() bytes at `out`; returns their end.
  char* Write(char* out) const;
  // Whether nothing at either end is white space, so trimming leaves the
  // text as it is.
  bool Trimmed() const {
    auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
    const std::string_view last = args.empty() ? command : args.back();
    return !command.empty() && plain(command.front()) && !last.empty() && plain(last.back());
  }
};

// Appends the display text of a command (the sample text of a query event):
// for a command that may carry credentials, its words joined by single
// blanks with every credential word replaced by "?"; for any other command,
// the command text, a blank and the arguments joined by single blanks, with
// white space trimmed from both ends.
void AppendSampleText(std::string& out, std::string_view command,
                      std::span<const std::string_view> args);
// The same, for a command already known to carry no credentials when
// `mayHoldCredentials` is false (Digested::credentials of its digest).
void AppendSampleText(std::string& out, std::string_view command,
                      std::span<const std::string_view> args, bool mayHoldCredentials);
std::string SampleText(std::string_view command, std::span<const std::string_view> args);

}  // namespace qm::core::digest::redis
