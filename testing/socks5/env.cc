/*
 * ScopedEnv records each variable's prior value, with absent stored as nullopt, before applying
 * the new one. Its destructor reapplies those saved values, unsetting any that were absent.
 */
#include "testing/socks5/env.h"

#include <cstdlib>

namespace qm::testing::socks5 {

namespace {

// nullopt unsets, so restoring an originally absent variable removes it again.
void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    apply(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) apply(name, value);
}

std::map<std::string, std::optional<std::string>> ScopedEnv::NoProxyVars(
    const std::map<std::string, std::optional<std::string>>& vars) {
  std::map<std::string, std::optional<std::string>> all;
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
                           "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    all[name] = std::nullopt;
  }
  // Caller entries override the unset defaults, so a proxy variable can still be set on purpose.
  for (const auto& [k, v] : vars) all[k] = v;
  return all;
}

}  // namespace qm::testing::socks5
