/*
 * Runs Redis traffic, from a capture file or a live device, through the TCP sniffer with Redis
 * connection handlers, builds a Summary of per-verb and per-query counts, and renders it as JSON
 * or a text table. Replay::Start builds the sniffer and three tasks: one runs the sniffer loop,
 * one drains query events into OnEvent, and one counts connection state changes. Wait joins the
 * run task first, then closes both channels so the two drain tasks end, and only then reads the
 * counters. Capture statistics come from the file handle's own counts for a file, or from the
 * snapshot KeepStats takes when the sniffer closes a live handle.
 */
#include "testing/redisserver/replay/replay.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/digest/redis/table.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "runtime/clock.h"
#include "runtime/format.h"
#include "sys/ps/bindings.h"

namespace qm::testing::redisserver::replay {

using proto::pcap::stat::Stat;
using proto::tcp::sniffer::ConnectionState;
using proto::tcp::sniffer::TcpPacket;
using proto::tcp::sniffer::TcpPacketGenerator;
using runtime::Fail;
using runtime::Result;

// The sniffer's packet source seen through: it keeps the handle's last
// statistics when the sniffer closes it (afterwards the handle has none to
// give). The capture loop's callback goes to the handle as it is, so a frame
// pays no extra call.
class Replay::KeepStats final : public TcpPacketGenerator {
 public:
  explicit KeepStats(std::shared_ptr<TcpPacketGenerator> inner) : inner_(std::move(inner)) {}

  void BreakLoop() override { inner_->BreakLoop(); }
  // The statistics are read under the lock before the inner Close, since the closed handle has
  // none left to give. Only the first Close takes the snapshot, and a failed read leaves kept_
  // empty with the reason in why_.
  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        closed_ = true;
        auto st = inner_->GetStats();
        if (st) {
          kept_ = std::move(*st);
        } else {
          why_ = st.error().Text();
        }
      }
    }
    inner_->Close();
  }
  int32_t Datalink() const override { return inner_->Datalink(); }
  Result<TcpPacket> GetPacket() override { return inner_->GetPacket(); }
  Result<Stat> GetStats() override { return inner_->GetStats(); }
  runtime::Status LoopWithCallback(int count, proto::pcap::Pcap::KeepCallback callback) override {
    return inner_->LoopWithCallback(count, std::move(callback));
  }
  runtime::Status LoopWithCallbackAllocless(int count,
                                            proto::pcap::Pcap::Callback callback) override {
    return inner_->LoopWithCallbackAllocless(count, std::move(callback));
  }
  Result<uint32_t> Setfilter(const std::string& text) override { return inner_->Setfilter(text); }

  // Empty if Close has not run yet or if reading the statistics failed.
  std::optional<Stat> Kept() const {
    std::lock_guard lk(mu_);
    return kept_;
  }

 private:
  std::shared_ptr<TcpPacketGenerator> inner_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<Stat> kept_;
  std::string why_;
};

namespace {

// The nearest rank's index (0-based) of percentile p among n values.
size_t RankIndex(size_t n, double p) {
  // rank = ceil(p/100·n) clamped to [1, n], minus 1. For n=10: p=50 gives ceil(5)=5, so index 4;
  // p=99 gives ceil(9.9)=10, so index 9; p=0 gives 0, clamped to 1, so index 0.
  auto rank = static_cast<int64_t>(std::ceil(p / 100.0 * static_cast<double>(n)));
  return static_cast<size_t>(std::clamp<int64_t>(rank, 1, static_cast<int64_t>(n)) - 1);
}

}  // namespace

// The input must already be sorted; an empty vector yields 0.
int64_t Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[RankIndex(sorted.size(), p)];
}

namespace {

// A zero or negative duration gives a rate of 0 instead of a division.
double Rate(uint64_t n, double seconds) {
  return seconds > 0 ? static_cast<double>(n) / seconds : 0.0;
}

// Queries most frequent first; ties by id so the order is stable.
std::vector<const QueryStats*> ByCount(const Summary& s) {
  // The pointers point into s.queries and stay valid only while s is unchanged.
  std::vector<const QueryStats*> out;
  out.reserve(s.queries.size());
  for (const auto& [id, q] : s.queries) out.push_back(&q);
  std::sort(out.begin(), out.end(), [](const QueryStats* a, const QueryStats* b) {
    if (a->count != b->count) return a->count > b->count;
    return a->id < b->id;
  });
  return out;
}

struct Spread {
  double p50, p99, max;  // microseconds
};
// Selects the ranks instead of sorting: a busy query has hundreds of
// thousands of durations.
Spread SpreadOf(const QueryStats& q) {
  auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  // Without recorded durations (keepDurations off), all three figures are zero.
  if (q.durationsNs.empty()) return {0, 0, 0};
  // A copy, because nth_element reorders and q must stay untouched.
  std::vector<int64_t> d = q.durationsNs;
  const auto at = [&](size_t i) { return d.begin() + static_cast<ptrdiff_t>(i); };
  const size_t i50 = RankIndex(d.size(), 50);
  const size_t i99 = RankIndex(d.size(), 99);
  // Afterwards nothing after i99 is smaller than d[i99], so the maximum can be searched in that
  // tail alone. For n=200, i50=99 and i99=197.
  std::nth_element(d.begin(), at(i99), d.end());
  // Nothing before the p99 is greater, so p50 is selected among those.
  std::nth_element(d.begin(), at(i50), at(i99));
  return {us(d[i50]), us(d[i99]), us(*std::max_element(at(i99), d.end()))};
}

}  // namespace

nlohmann::ordered_json ToJson(const Summary& s) {
  nlohmann::ordered_json j;
  j["frames"] = s.frames;
  j["decode_errors"] = nlohmann::ordered_json::object();
  for (const auto& [name, n] : s.decodeErrors) j["decode_errors"][name] = n;
  j["dropped"] = s.dropped;
  j["connections_opened"] = s.opened;
  j["connections_closed"] = s.closed;
  j["events"] = s.events;
  j["seconds"] = s.seconds;
  j["frames_per_second"] = Rate(s.frames, s.seconds);
  j["events_per_second"] = Rate(s.events, s.seconds);
  j["verbs"] = nlohmann::ordered_json::object();
  for (const auto& [verb, n] : s.verbs) j["verbs"][verb] = n;
  j["queries"] = nlohmann::ordered_json::array();
  for (const QueryStats* q : ByCount(s)) {
    const Spread sp = SpreadOf(*q);
    nlohmann::ordered_json o;
    // The id is written as 16 zero-padded hex digits.
    o["id"] = runtime::Format("%016x", q->id);
    o["verb"] = q->verb;
    o["digest"] = q->digest;
    o["count"] = q->count;
    o["text"] = q->text;
    o["p50_us"] = sp.p50;
    o["p99_us"] = sp.p99;
    o["max_us"] = sp.max;
    j["queries"].push_back(std::move(o));
  }
  return j;
}

std::string DumpJson(const nlohmann::ordered_json& j) {
  // Compact output; invalid UTF-8, which captured query text may contain, is replaced instead of
  // making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Table(const Summary& s, const CommandCalls* server, size_t top) {
  const auto& table = core::digest::redis::redisCmdMap();
  // Keyed by verb, so both sources merge into one row. A verb only the server reported shows 0
  // events, and one the server lacks shows "-" in its calls column.
  std::map<std::string, std::pair<uint64_t, std::optional<uint64_t>>> rows;
  for (const auto& [verb, n] : s.verbs) rows[verb].first = n;
  if (server != nullptr) {
    for (const auto& [verb, n] : *server) rows[verb].second = n;
  }
  std::string out = runtime::Format("%-18s %10s %12s\n", "verb", "events",
                                    server != nullptr ? "server calls" : "");
  for (const auto& [verb, r] : rows) {
    const std::string calls = r.second ? std::to_string(*r.second) : std::string("-");
    out += runtime::Format("%-18s %10d %12s%s\n", verb, r.first, server != nullptr ? calls : "",
                           table.contains(verb) ? "" : "  (not a known command)");
  }
  out += runtime::Format("\n%d events, %d connections opened, %d closed, %d frames, %d dropped\n",
                         s.events, s.opened, s.closed, s.frames, s.dropped);
  out += runtime::Format("\ntop digests:\n%10s %10s %10s  %s\n", "count", "p50_us", "p99_us",
                         "digest");
  size_t shown = 0;
  for (const QueryStats* q : ByCount(s)) {
    // The test comes before the increment, so exactly `top` rows are shown and a top of 0 shows
    // none.
    if (shown++ == top) break;
    const Spread sp = SpreadOf(*q);
    out += runtime::Format("%10d %10.1f %10.1f  %s\n", q->count, sp.p50, sp.p99, q->digest);
  }
  return out;
}

Result<Binds> ResolveBinds(std::string_view binding, std::string_view supportIPv6) {
  if (supportIPv6 != "auto" && supportIPv6 != "true" && supportIPv6 != "false") {
    return Fail(runtime::Format("unknown IPv6 choice %q (auto, true or false)", supportIPv6));
  }
  std::optional<sys::ps::Bindings> parsed = sys::ps::ParseBindings(binding, /*resolve=*/true);
  if (!parsed) return Fail(runtime::Format("invalid binding %q", binding));
  // A binding that names a namespace is rejected.
  if (!parsed->ns.empty()) return Fail(runtime::Format("invalid binding namespace %q", binding));
  Binds out;
  out.binds = parsed->GetBinds();
  // "auto" lets the parsed binding decide whether IPv6 is needed; otherwise only "true" enables
  // it.
  out.ipv6 = supportIPv6 == "auto" ? parsed->RequiresIPv6() : supportIPv6 == "true";
  return out;
}

Result<std::unique_ptr<Replay>> Replay::Start(const Options& opts) {
  namespace sn = proto::tcp::sniffer;
  // Exactly one of file and device must be set; both or neither is an error.
  if (opts.file.empty() == opts.device.empty()) return Fail("give one of a file or a device");
  std::unique_ptr<Replay> r(new Replay());
  r->opts_ = opts;
  // This sets the process-wide digest mode, which every Redis handler reads, not only this
  // replay's.
  if (opts.digestMode) core::digest::redis::DigestMode.exchange(*opts.digestMode);
  r->queryEvents_ = runtime::MakeTicketChan<proto::query::QueryEventPtr>(1024);
  r->connEvents_ = runtime::MakeChan<ConnectionState>(64);

  // Every handler holds a shared pointer to the event channel, which keeps the channel alive as
  // long as any handler lives.
  std::shared_ptr<proto::redis::QueryEventChan> events = r->queryEvents_;
  sn::TcpConnectionHandlerFactory factory =
      [events]() -> std::unique_ptr<sn::TcpConnectionHandler> {
    auto h = std::make_unique<proto::redis::RedisConnectionState>(events);
    h->OnClear();
    return h;
  };

  auto binds = ResolveBinds(opts.binding, opts.supportIPv6);
  if (!binds) return Fail(binds.error());
  // A placeholder error that one of the two branches below always replaces.
  Result<std::shared_ptr<sn::TcpConnectionSniffer>> made = Fail("unreachable");
  if (!opts.file.empty()) {
    // Our own handle on the file, so its counts are read from the pass the
    // sniffer makes: a file has no library statistics.
    auto opened = proto::pcap::Pcap::OpenOffline(opts.file);
    if (!opened) return Fail(runtime::Errorf("%s: %w", opts.file, opened.error()));
    // The handle is kept so that Wait can read the counts of the sniffer's single pass.
    r->file_ = *opened;
    made = sn::NewTcpDumpSniffer(r->file_, binds->binds, binds->ipv6, 0, 0, 0, factory);
  } else {
    sn::Netdevice dev = sn::DenormalizeBindings(binds->binds, binds->ipv6, true, opts.device);
    if (dev.Err) return Fail(*dev.Err);
    // A device on which none of the binds exists would capture nothing, so it is an error.
    if (dev.Binds.empty()) {
      return Fail(runtime::Format("no bind of %s on %s", opts.binding, opts.device));
    }
    made = sn::NewTcpConnectionSniffer(dev, opts.bufLen, opts.snapLen, 0, 0, 0, 0, factory,
                                       binds->ipv6);
  }
  if (!made) return Fail(made.error());
  r->sniffer_ = std::move(*made);
  r->sniffer_->syncMode = opts.mode;
  r->sniffer_->ConnectionEvent = r->connEvents_;
  r->sniffer_->reportIncompletePayload = true;
  // The sniffer's handle is replaced by the wrapper, so the sniffer's own Close goes through
  // KeepStats and leaves a snapshot behind.
  r->source_ = std::make_shared<KeepStats>(r->sniffer_->handle);
  r->sniffer_->handle = r->source_;

  // The tasks use a raw pointer; the destructor runs Stop and Wait, so they end before the Replay
  // is freed.
  Replay* self = r.get();
  r->eventTask_ = runtime::Go("replay-events", [self] {
    std::vector<proto::query::QueryEventPtr> batch;
    // RecvBatch returns 0 once the channel is closed and drained, which ends the task after Wait
    // closes the channel.
    while (self->queryEvents_->RecvBatch(batch, 256) > 0) {
      for (const auto& e : batch) self->OnEvent(*e);
      batch.clear();
    }
  });
  r->connTask_ = runtime::Go("replay-conns", [self] {
    std::vector<ConnectionState> batch;
    while (self->connEvents_->RecvBatch(batch, 64) > 0) {
      for (ConnectionState c : batch) {
        switch (c) {
          case sn::ConnOpenSyn:
          case sn::ConnOpenNoSyn:
          case sn::ConnOpenHint:
            self->opened_.fetch_add(1);
            break;
          case sn::ConnEncrypted:
            self->encrypted_.fetch_add(1);
            break;
          // Every state that is neither an opening nor encrypted counts as a close.
          default:
            self->closed_.fetch_add(1);
        }
      }
      batch.clear();
    }
  });
  r->runTask_ = runtime::Go("replay-run", [self] {
    self->began_ = runtime::GetClock().Steady();
    // began_ and ended_ bracket the Run, and their difference becomes Summary.seconds; a failed
    // run leaves its text in fault_.
    if (auto st = self->sniffer_->Run(self->opts_.maxConn); !st) self->fault_ = st.error().Text();
    self->ended_ = runtime::GetClock().Steady();
    // Closing finished_ wakes StopWhenQuiet as soon as the loop ends by itself.
    self->finished_.Close();
  });
  return r;
}

Replay::~Replay() {
  // A Replay whose Start failed has no loop to end.
  if (!waited_ && runTask_.Joinable()) {
    Stop();
    Wait();
  }
}

uint64_t Replay::BytesSeen() const { return sniffer_->BytesSeen(); }

// This only breaks the capture loop; Wait is still needed to join the tasks and collect the
// Summary.
void Replay::Stop() { source_->BreakLoop(); }

// Each round waits up to `quiet` for the loop to end by itself and returns without Stop if it
// does. A round with no new bytes, or reaching the deadline, ends in Stop. For example, with quiet
// 100 ms and bound 2 s, traffic that pauses for 100 ms is stopped, and a stream that never pauses
// is stopped after about 2 s.
void Replay::StopWhenQuiet(runtime::Duration quiet, runtime::Duration bound) {
  runtime::Clock& clock = runtime::GetClock();
  const runtime::SteadyTime deadline = clock.Steady() + bound;
  uint64_t last = BytesSeen();
  while (clock.Steady() < deadline) {
    if (finished_.WaitFor(quiet)) return;
    const uint64_t now = BytesSeen();
    if (now == last) break;
    last = now;
  }
  Stop();
}

void Replay::OnEvent(const proto::query::QueryEvent& e) {
  // The lookup comes first so that a verb already seen does not build a new string key.
  auto v = verbs_.find(e.Verb());
  if (v == verbs_.end()) v = verbs_.emplace(std::string(e.Verb()), 0).first;
  ++v->second;
  // The identity fields are filled only the first time a query id is seen; later events only raise
  // its count.
  auto [it, fresh] = queries_.try_emplace(e.QueryID());
  QueryStats& q = it->second;
  if (fresh) {
    q.id = e.QueryID();
    q.verb = e.Verb();
    q.digest = e.Digest();
    q.text = e.Text();
  }
  ++q.count;
  // Durations are stored only on request, since a busy query can collect hundreds of thousands of
  // them.
  if (opts_.keepDurations) q.durationsNs.push_back(e.Duration().count());
  events_.fetch_add(1);
}

Summary Replay::Wait() {
  Summary s;
  // A second Wait returns an empty Summary, since the maps below were already moved out.
  if (waited_) return s;
  waited_ = true;
  runTask_.Join();
  // The loop is over and every connection flushed: no more events come.
  queryEvents_->Close();
  connEvents_->Close();
  eventTask_.Join();
  connTask_.Join();

  s.opened = opened_.load();
  s.closed = closed_.load();
  s.encrypted = encrypted_.load();
  s.events = events_.load();
  s.seconds = std::chrono::duration<double>(ended_ - began_).count();
  s.fault = fault_;
  for (const auto& [verb, n] : verbs_) s.verbs[verb] = n;
  // The map is moved rather than copied; that is possible because Wait builds its Summary only
  // once.
  s.queries = std::move(queries_);

  // A file uses its own handle's counts, which never include drops; a live capture uses the
  // snapshot taken at Close, if there is one.
  if (file_) {
    // The counts of the one pass the sniffer made; nothing is dropped.
    const proto::pcap::stat::Stat st = file_->Counts();
    s.statsKnown = true;
    s.frames = st.Captured;
    for (const auto& [name, n] : st.DecodeErr) s.decodeErrors[name] = n;
  } else if (auto st = source_->Kept()) {
    s.statsKnown = true;
    s.frames = st->Captured;
    for (const auto& [name, n] : st->DecodeErr) s.decodeErrors[name] = n;
    // Drops are the sum of those the kernel reported and those the interface reported.
    s.dropped = uint64_t{st->Dropped} + st->IfDropped;
  }
  return s;
}

}  // namespace qm::testing::redisserver::replay
