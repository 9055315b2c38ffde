// The server's bind list ("binding"): a comma-separated list of binds, each
// "addr:port" or "[addr]:port" (host names too, when resolving), optionally
// inside a network namespace as "ns@(binds)".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sys::ps {

struct Bindings {
  // Normalised binds: "a.b.c.d:port" or "[v6]:port".
  std::vector<std::string> bind;
  // The network namespace, empty when none was given ("namespace" is a
  // keyword).
  std::string ns;

  // The binds joined with ",".
  std::string GetBinds() const;
  // True when some bind is an IPv6 one.
  bool RequiresIPv6() const;
  // "ns@(binds)" with a namespace, else GetBinds().
  std::string String() const;
};

// Parses `text`; none when it is not a valid bind list. With `resolve`
// a host name stands for every address it resolves to, and the binds come
// out sorted bytewise (duplicates kept).
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// The member forms, giving "" (or false) for none.
std::string GetBinds(const std::optional<Bindings>& b);
bool RequiresIPv6(const std::optional<Bindings>& b);
std::string String(const std::optional<Bindings>& b);

// Enters the default network namespace and gives the action that leaves it.
// Linux builds run in the agent's own namespace: both do nothing.
std::function<void()> SetDefaultNetNamespace();

}  // namespace qm::sys::ps
