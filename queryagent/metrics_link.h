// The link to the sibling metrics agent: chosen query samples go out on the
// record stream, the sibling's own records come back.
//
//   auto stop = std::make_shared<LinkStopHolder>();
//   runtime::Go("sibling", [&] { ConnectToMetrics(samples, quit, runDir, host,
//                                                 nullptr, stop); });
//   ...
//   samples->Close();   // the writer ends the link
//   stop->Close();      // or stop it outright
//   quit->Recv();       // 1 once the link has stopped
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api-client/records.h"
#include "common/agents.h"
#include "queryagent/recstream/recstream.h"
#include "runtime/chan.h"
#include "runtime/done.h"
#include "runtime/error.h"

namespace qm::queryagent {

using QuerySampleChan = runtime::Chan<api_client::QuerySample>;
using MetricAgentDataChan = runtime::Chan<common::MetricAgentData>;

// Where the link leaves its stop request for the owner's shutdown. A
// request stored after Close is closed at once, so a shutdown that comes
// before the link has started still ends it.
class LinkStopHolder {
 public:
  void Store(std::shared_ptr<runtime::Chan<bool>> exitRequest);
  // Idempotent.
  void Close();
  bool Stored() const;

 private:
  mutable runtime::Mutex mu_;
  std::shared_ptr<runtime::Chan<bool>> req_;
  bool closed_ = false;
};

// The value item of one sample (the record form of type QuerySample,
// without the message frame), appended to `out`. Plan is never sent: the
// stream has no definition for the types a JSON value would need.
void AppendQuerySample(std::string& out, const api_client::QuerySample& s);

// Writes samples on one connection: the type definitions go out before the
// first sample, then one message per sample.
class SampleWriter {
 public:
  explicit SampleWriter(recstream::Writer::WriteFn write) : w_(std::move(write)) {}
  runtime::Status Write(const api_client::QuerySample& s);

 private:
  recstream::Writer w_;
  bool defined_ = false;
  std::string item_;
};

// Fills a MetricAgentData from the peer's record by field name.
class MetricAgentDataSink : public recstream::RecordSink {
 public:
  std::optional<recstream::FieldKind> Want(std::string_view name) override;
  runtime::Status SetUint(std::string_view name, uint64_t v) override;
  runtime::Status SetText(std::string_view name, std::string_view v) override;

  common::MetricAgentData rec;
};

// The pipe path of the sibling agent: runDir/<name>_<host>/ipc.
std::string MetricsLinkPath(std::string_view runDir, std::string_view metricsAgentName,
                            uint64_t host);

// The writer's work function: sends every sample taken from `samples`;
// returns CommFuncStop once `samples` is closed and drained. A sample whose
// write failed is sent first on the next connection, once; a second failed
// write drops it.
common::CommFunc forwardSamples(std::shared_ptr<QuerySampleChan> samples);

// The reader's work function: reads the sibling's records until the
// connection fails, putting those of a non-zero Type on `received` when
// given (a full queue holds the reader back until the connection drops).
common::CommFunc collectServerVars(std::shared_ptr<MetricAgentDataChan> received);

// Runs the link until it stops (the writer's end, or the request in `stop`
// closed), then sends 1 on `quitSendSamples`. `samples` null: only the
// reader runs. `received` null: the sibling's records are read and dropped.
void ConnectToMetrics(std::shared_ptr<QuerySampleChan> samples,
                      std::shared_ptr<runtime::Chan<int>> quitSendSamples, std::string runDir,
                      uint64_t host, std::shared_ptr<MetricAgentDataChan> received,
                      std::shared_ptr<LinkStopHolder> stop,
                      std::string metricsAgentName = "qm-redis-metrics");

}  // namespace qm::queryagent
