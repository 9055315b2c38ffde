#include "queryagent/metrics_link.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "checkin/checkin.h"
#include "log/log.h"
#include "log/spell.h"
#include "queryagent/recstream/records.h"
#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/select.h"

namespace qm::queryagent {

namespace rs = recstream;

void LinkStopHolder::Store(std::shared_ptr<runtime::Chan<bool>> exitRequest) {
  std::lock_guard lk(mu_);
  req_ = std::move(exitRequest);
  if (closed_ && req_) req_->Close();
}

void LinkStopHolder::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (req_) req_->Close();
}

bool LinkStopHolder::Stored() const {
  std::lock_guard lk(mu_);
  return req_ != nullptr;
}

void AppendQuerySample(std::string& out, const api_client::QuerySample& s) {
  rs::StructWriter w(out);
  w.Uint(rs::kQuery, s.Query);
  w.Bytes(rs::kDatabase, s.Database);
  w.Bytes(rs::kUser, s.User);
  w.Bytes(rs::kOrigin, s.Origin);
  w.Bytes(rs::kApplicationName, s.ApplicationName);
  w.Uint(rs::kHost, s.Host);
  w.Uint(rs::kTs, s.Ts);
  w.Float(rs::kLatency, s.Latency);
  w.Bytes(rs::kText, s.Text);
  w.Bool(rs::kTruncated, s.Truncated);
  w.Bytes(rs::kSampleError, s.SampleError);
  w.Uint(rs::kSampleWarnings, s.SampleWarnings);
  if (!s.FailedRules.empty()) {
    w.Field(rs::kFailedRules);
    rs::AppendUint(out, s.FailedRules.size());
    for (const api_client::RuleResult& r : s.FailedRules) {
      rs::StructWriter e(out);
      e.Bytes(0, r.Id);
      e.Bytes(1, r.Message);
      e.End();
    }
  }
  // A present record is written even when all its fields are zero, so the
  // peer sees it present.
  if (s.ExplainError) {
    w.Field(rs::kExplainError);
    rs::StructWriter e(out);
    e.Int(0, s.ExplainError->Code);
    e.Bytes(1, s.ExplainError->CodeStr);
    e.Bytes(2, s.ExplainError->Message);
    e.End();
  }
  w.Bytes(rs::kConnectionId, s.ConnectionId);
  // An empty map cannot be told from an absent one here: both stay out.
  if (!s.Internal.empty()) {
    w.Field(rs::kInternal);
    rs::AppendUint(out, s.Internal.size());
    for (const auto& [k, v] : s.Internal) {
      rs::AppendBytes(out, k);
      rs::AppendBytes(out, v);
    }
  }
  w.Bytes(rs::kTextEmptyReason, s.TextEmptyReason);
  w.End();
}

runtime::Status SampleWriter::Write(const api_client::QuerySample& s) {
  if (!defined_) {
    for (const rs::TypeDef& t : rs::QuerySampleDefinitions()) {
      if (auto st = w_.Define(t); !st) return st;
    }
    defined_ = true;
  }
  item_.clear();
  AppendQuerySample(item_, s);
  return w_.Value(rs::kQuerySampleId, item_);
}

std::optional<rs::FieldKind> MetricAgentDataSink::Want(std::string_view name) {
  if (name == "Type") return rs::FieldKind::kUint;
  if (name == "Name" || name == "Value") return rs::FieldKind::kText;
  return std::nullopt;
}

runtime::Status MetricAgentDataSink::SetUint(std::string_view name, uint64_t v) {
  if (name != "Type") return {};
  if (v > UINT8_MAX) {
    return runtime::Fail(runtime::Format("record stream: MetricAgentData Type %d is above 255", v));
  }
  rec.Type = static_cast<common::MetricAgentDataType>(v);
  return {};
}

runtime::Status MetricAgentDataSink::SetText(std::string_view name, std::string_view v) {
  if (name == "Name") rec.Name = std::string(v);
  if (name == "Value") rec.Value = std::string(v);
  return {};
}

std::string MetricsLinkPath(std::string_view runDir, std::string_view metricsAgentName,
                            uint64_t host) {
  return (std::filesystem::path(runDir) / runtime::Format("%s_%d", metricsAgentName, host) / "ipc")
      .string();
}

namespace {

// The sample a failed write left, for the writer on the next connection.
// Only one writer runs at a time: the link redials after every work
// function has returned.
struct unsent {
  std::optional<api_client::QuerySample> sample;
  int failures = 0;
};

constexpr int kWriteAttempts = 2;

// The WARN of an error that ends a connection, at most once a minute: a
// sibling that refuses every stream would otherwise get one per connection.
// The lines left out are counted in the next one.
class connWarning {
 public:
  explicit connWarning(std::string_view what) : what_(what) {}
  void Warn(const runtime::Error& err) {
    std::lock_guard lk(mu_);
    const auto left = spell_.Failed(runtime::GetClock().Steady());
    if (!left) return;
    if (*left == 0) {
      log::Warnln(what_, err);
    } else {
      log::Warnln(what_, err, runtime::Format("(and %d more since the last)", *left));
    }
  }

 private:
  runtime::Mutex mu_;
  std::string what_;
  log::FailureSpell spell_{{.every = std::chrono::minutes(1)}};
};

}  // namespace

common::CommFunc forwardSamples(std::shared_ptr<QuerySampleChan> samples) {
  auto left = std::make_shared<unsent>();
  auto warning = std::make_shared<connWarning>("error encoding sample:");
  return [samples, left, warning](const common::Conn& conn,
                                  const runtime::Done& restart) -> common::CommFuncExitcode {
    auto st = checkin::Start("forwardSamples");
    checkin::ExitOnReturn exit(*st);
    st->Warn("");
    bool writeFailed = false;
    SampleWriter w([&](std::span<const uint8_t> b) -> runtime::Status {
      npipe::IoResult r = conn->Write(b);
      if (!r.err) return {};
      writeFailed = true;
      return runtime::Fail(*r.err);
    });
    // False when the connection is to be dropped. `failures`: the failed
    // writes of this sample before.
    auto send = [&](api_client::QuerySample&& s, int failures) {
      writeFailed = false;
      auto res = w.Write(s);
      if (res) {
        // Every sample written: the check-in's time shows the link still works.
        st->Ok();
        return true;
      }
      st->Error("");
      warning->Warn(res.error());
      // The peer never decodes a message cut short, so sending the whole
      // sample again on the next connection cannot duplicate it.
      if (writeFailed && failures + 1 < kWriteAttempts) {
        left->sample = std::move(s);
        left->failures = failures + 1;
      }
      return false;
    };
    if (left->sample) {
      api_client::QuerySample s = std::move(*left->sample);
      left->sample.reset();
      if (!send(std::move(s), left->failures)) return common::CommFuncRestart;
    }
    std::optional<api_client::QuerySample> got;
    bool closed = false;
    bool restarted = false;
    runtime::Select sel;
    sel.OnDone(restart, [&] { restarted = true; });
    sel.Recv(samples, [&](std::optional<api_client::QuerySample> v) {
      if (v) {
        got = std::move(v);
      } else {
        closed = true;
      }
    });
    for (;;) {
      sel.Wait();
      if (restarted) return common::CommFuncRestart;
      if (closed) return common::CommFuncStop;
      if (!send(std::move(*got), 0)) return common::CommFuncRestart;
      got.reset();
    }
  };
}

common::CommFunc collectServerVars(std::shared_ptr<MetricAgentDataChan> received) {
  auto warning = std::make_shared<connWarning>("error reading server vars:");
  return [received, warning](const common::Conn& conn,
                             const runtime::Done& restart) -> common::CommFuncExitcode {
    auto st = checkin::Start("collectServerVars");
    checkin::ExitOnReturn exit(*st);
    st->Warn("");
    rs::Reader r(
        [&conn](std::span<uint8_t> b) -> runtime::Result<size_t> {
          npipe::IoResult res = conn->Read(b);
          if (res.n > 0) return static_cast<size_t>(res.n);
          return runtime::Fail(res.err ? *res.err : runtime::ErrEOF());
        },
        4096);
    for (;;) {
      MetricAgentDataSink sink;
      if (auto res = r.Read(sink); !res) {
        st->Error("");
        warning->Warn(res.error());
        return common::CommFuncRestart;
      }
      st->Ok();
      // Waits for room, but never past the connection's end, so a stalled
      // consumer cannot keep the link from stopping.
      if (sink.rec.Type != 0 && received) received->Send(std::move(sink.rec), restart);
    }
  };
}

void ConnectToMetrics(std::shared_ptr<QuerySampleChan> samples,
                      std::shared_ptr<runtime::Chan<int>> quitSendSamples, std::string runDir,
                      uint64_t host, std::shared_ptr<MetricAgentDataChan> received,
                      std::shared_ptr<LinkStopHolder> stop, std::string metricsAgentName) {
  std::vector<common::CommFunc> funcs{collectServerVars(std::move(received))};
  if (samples) funcs.push_back(forwardSamples(std::move(samples)));
  common::AgentLink link =
      common::ConnectAgents(MetricsLinkPath(runDir, metricsAgentName, host), "connectToMetrics",
                            true, nullptr, std::move(funcs));
  if (stop) stop->Store(link.exitRequest);
  link.exitCompleted->Recv();
  if (quitSendSamples) quitSendSamples->Send(1);
}

}  // namespace qm::queryagent
