/*
 * Builds errors that share one representation, matches errors through their cause chains by
 * identity, and turns errno values into lower-case message text.
 */
#include "runtime/error.h"

#include <cstring>

namespace qm::runtime {

Error::Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr})) {}

Error::Error(std::string text, const Error& cause)
    : rep_(
          std::make_shared<const Rep>(Rep{std::move(text), std::make_shared<const Error>(cause)})) {
}

bool Error::Is(const Error& target) const {
  // Comparison is by shared identity, so an error with equal text that was built separately does
  // not match.
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (*e == target) return true;
  }
  return false;
}

QM_SENTINEL_ERROR(ErrEOF, "EOF");

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // Lowers only when the second letter is not a capital: "Connection refused" becomes "connection
  // refused", while "RFS specific error" stays as it is.
  if (s.size() >= 2 && upper(s[0]) && !upper(s[1])) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace qm::runtime
