// The entry point's configuration step: the program's identity, the two
// options the entry point owns ("rtime-warn", "digest-mode"), the defaults
// that differ from the registered ones, the agent's own step
// (snifferagent::ConfigInit) and the digest and sampling settings derived
// after it.
#pragma once

#include <string_view>

#include "config/config.h"

namespace qm::qm_redis_query {

inline constexpr std::string_view kName = "qm-redis-query";
inline constexpr std::string_view kVersion = "1.7.919";
inline constexpr std::string_view kConfigFile =
    "/etc/quillmoor/qm-redis-query.conf,/etc/quillmoor/global.conf";
inline constexpr std::string_view kEnvPrefix = "QM";

// The whole configuration step on the process's one Config; on return the
// driver may start. Ends the process when a check fails.
void configInit(config::Config& cfg);

}  // namespace qm::qm_redis_query
