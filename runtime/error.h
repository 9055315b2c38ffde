// Error values and results. Failures travel as values; faults (programming
// errors) are runtime::Fault exceptions, see fault.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/expected.h"

namespace qm::runtime {

// An error: a whole message text and an optional cause. Copies share one
// identity, so a sentinel compares equal to every copy of itself and Is()
// finds it anywhere in a chain of causes.
class Error {
 public:
  explicit Error(std::string text);
  // `text` is the whole message (callers put the cause's text in it when
  // they want it shown); `cause` is kept for Is() and Cause().
  Error(std::string text, const Error& cause);

  const std::string& Text() const { return rep_->text; }
  const char* what() const { return rep_->text.c_str(); }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }

  // True when this error or one of its causes is `target` (same identity).
  bool Is(const Error& target) const;
  std::string String() const { return rep_->text; }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// return Fail(err); from a function giving Result<T> or Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// The end-of-data error, text "EOF".
const Error& ErrEOF();

// Defines `const Error& name()`, a sentinel: one error of fixed text that
// callers test for with Is(). It is made on first use, so another static's
// initialiser may use it.
#define QM_SENTINEL_ERROR(name, text)          \
  const ::qm::runtime::Error& name() {         \
    static const ::qm::runtime::Error e(text); \
    return e;                                  \
  }                                            \
  static_assert(true)

// The system's text for errno `err` with its first letter lowered, as our
// own messages read ("connection refused"); a text that starts with an
// abbreviation ("RPC struct is bad") keeps it.
std::string ErrnoText(int err);

}  // namespace qm::runtime
