#include "qm-redis-query/configinit.h"

#include "core/digest/redis/digest.h"
#include "dbagent/config.h"
#include "proto/redis/conn.h"
#include "snifferagent/config.h"
#include "snifferagent/settings.h"

namespace qm::qm_redis_query {

void configInit(config::Config& cfg) {
  auto& s = snifferagent::Current();
  auto& o = s.options;
  auto& p = s.process;

  o.digestMode = config::NewStringChooseMap(
      {{"default", 1}, {"aggressive", 1}, {"hexterminator", 2}, {"cmdonly", 4}}, "default");
  p.metricsAgentName = "qm-redis-metrics";
  p.agentName = "qm_redis_query";
  p.dbKind = "redis";
  cfg.Name = kName;
  cfg.Version = std::string(kVersion);
  cfg.ConfigFile = kConfigFile;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.ParameterStorePrefix.clear();
  if (cfg.Synopsis.empty()) cfg.Synopsis = "the query-monitoring agent for Redis";
  p.reportIncompletePayload = true;
  o.digestPfxCollapse.items.clear();

  cfg.Init();
  cfg.Add(&o.rtimeWarn, "rtime-warn",
          "If response time is higher than rtime-warn, log extra debug");
  cfg.Add(&o.digestMode, "digest-mode",
          "Digest mode: aggressive (default): strips after first non alpha; hexterminator: tries "
          "to preserve structure stripping hex suffixes/parts; cmdonly: preserves only the "
          "command");
  // Registration takes these as the defaults the usage shows.
  o.streamLengthLimit = 100;
  o.captureMode = "auto";

  snifferagent::ConfigInit(cfg, p.buildVersion);

  p.DigestMode = static_cast<uint32_t>(o.digestMode.Int());
  core::digest::redis::DigestMode.exchange(p.DigestMode);
  core::digest::redis::ProcessCollapsibleSubpartPrefixes();
  p.SamplingEnabled =
      (!o.disableSampling || !dbagent::Options().queryLog.empty()) && o.queryCommentPattern.empty();
  proto::redis::SamplingEnabled.store(p.SamplingEnabled);
  p.timedDurationFloor = -1;
  // Redis events carry no tags, databases or users.
  auto& q = dbagent::Options();
  q.disableTagging = true;
  q.disableDbMetrics = true;
  q.disableUserMetrics = true;
}

}  // namespace qm::qm_redis_query
