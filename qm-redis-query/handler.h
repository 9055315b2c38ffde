// The connection handler the sniffers make for every new client connection.
#pragma once

#include <memory>

#include "proto/tcp/sniffer/stream/handler.h"

namespace qm::qm_redis_query {

// A fresh Redis decoder writing to the process's query-event queue.
std::unique_ptr<proto::tcp::sniffer::TcpConnectionHandler> newConnectionHandler();

}  // namespace qm::qm_redis_query
