#include "runtime/strings.h"

namespace qm::runtime {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (auto at = s.find(sep); at != std::string_view::npos; at = s.find(sep)) {
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
}

std::string_view TrimASCIISpace(std::string_view s) {
  return TrimRightASCII(TrimLeftASCII(s, " \t\n\v\f\r"), " \t\n\v\f\r");
}

std::string_view TrimLeftASCII(std::string_view s, std::string_view cut) {
  auto at = s.find_first_not_of(cut);
  return at == std::string_view::npos ? s.substr(s.size()) : s.substr(at);
}

std::string_view TrimRightASCII(std::string_view s, std::string_view cut) {
  auto at = s.find_last_not_of(cut);
  return at == std::string_view::npos ? s.substr(0, 0) : s.substr(0, at + 1);
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

}  // namespace qm::runtime
