// Environment variables set for one test scope (the proxy variables).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qm::testing::socks5 {

// Sets (a value) or unsets (nullopt) each variable, and restores them all
// when it goes. Not for tests that run threads reading the environment.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Every proxy variable unset, then `vars` applied.
  static std::map<std::string, std::optional<std::string>> NoProxyVars(
      const std::map<std::string, std::optional<std::string>>& vars = {});

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qm::testing::socks5
