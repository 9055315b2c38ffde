#include "runtime/error.h"

namespace qm::runtime {

Error::Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr})) {}

Error::Error(std::string text, const Error& cause)
    : rep_(
          std::make_shared<const Rep>(Rep{std::move(text), std::make_shared<const Error>(cause)})) {
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (*e == target) return true;
  }
  return false;
}

const Error& ErrEOF() {
  static const Error eof("EOF");
  return eof;
}

}  // namespace qm::runtime
