#include "qm-redis-query/handler.h"

#include "proto/redis/conn.h"
#include "snifferagent/driver.h"

namespace qm::qm_redis_query {

std::unique_ptr<proto::tcp::sniffer::TcpConnectionHandler> newConnectionHandler() {
  auto h = std::make_unique<proto::redis::RedisConnectionState>(snifferagent::QueryEvents());
  h->OnClear();
  return h;
}

}  // namespace qm::qm_redis_query
