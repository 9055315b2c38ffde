#include "sys/ps/bindings.h"

#include <algorithm>

#include "runtime/strings.h"
#include "xnet/addr/addr.h"

namespace qm::sys::ps {
std::string Bindings::GetBinds() const {
  std::string out;
  for (const auto& b : bind) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

bool Bindings::RequiresIPv6() const {
  return std::any_of(bind.begin(), bind.end(),
                     [](const std::string& b) { return b.starts_with('['); });
}

std::string Bindings::String() const {
  if (ns.empty()) return GetBinds();
  return ns + "@(" + GetBinds() + ")";
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings out;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    auto parts = runtime::Split(text, "@(");
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || !parts[1].ends_with(')')) {
      return std::nullopt;
    }
    out.ns = std::string(parts[0]);
    list = parts[1].substr(0, parts[1].size() - 1);
  }
  for (std::string_view part : runtime::Split(list, ",")) {
    if (resolve) {
      auto binds = xnet::addr::GetOrResolveBindStr(part);
      if (binds.empty()) return std::nullopt;
      for (auto& b : binds) out.bind.push_back(std::move(b));
    } else {
      auto b = xnet::addr::GetBindStr(part);
      if (b.empty()) return std::nullopt;
      out.bind.push_back(std::move(b));
    }
  }
  if (resolve) std::sort(out.bind.begin(), out.bind.end());
  if (out.bind.empty()) return std::nullopt;
  return out;
}

std::string GetBinds(const std::optional<Bindings>& b) { return b ? b->GetBinds() : ""; }

bool RequiresIPv6(const std::optional<Bindings>& b) { return b && b->RequiresIPv6(); }

std::string String(const std::optional<Bindings>& b) { return b ? b->String() : ""; }

std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

}  // namespace qm::sys::ps
