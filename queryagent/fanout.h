// The fan-out of query events: every event taken from the process-wide
// queue goes to each output in turn. A waiting output (the metrics task)
// never loses one and passes back-pressure upstream; a dropping output (the
// sample task) gets an event only when it has room.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "proto/query/query.h"
#include "runtime/chan.h"
#include "runtime/ticketchan.h"

namespace qm::queryagent {

using QueryEventChan = runtime::Chan<proto::query::QueryEventPtr>;
// The process-wide queue the fan-out reads.
using QueryEventQueue = runtime::TicketChan<proto::query::QueryEventPtr>;

// Makes waiting + dropping outputs of `capacity` each (the waiting ones
// first), starts the task that feeds them and returns them at once. Every
// output gets the same shared record. When `in` is closed and drained the
// task closes every output, in order, and ends.
std::vector<std::shared_ptr<QueryEventChan>> FanOut(std::shared_ptr<QueryEventQueue> in,
                                                    std::size_t capacity, int waiting,
                                                    int dropping);

}  // namespace qm::queryagent
