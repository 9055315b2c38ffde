/*
 * Drains the sample channel into an aggregator client in one of two ways. SendToAggregator packs
 * text lines into datagrams one sample at a time. SendBatchesToAggregator hands the channel to
 * sendBatchesToAggregatorPacket, which waits on the channel and a 29 ms ticker through one Select
 * and feeds a pacedSender. pacedSender sends late samples at once and queues the rest until ticks
 * release them. After each sample, both paths call dropSpell::check. Other send errors are logged
 * at most once a minute, and senderExit closes the client on every way out.
 */
#include "core/aggregator/sender.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include "core/aggregator/encode.h"
#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/select.h"

namespace qm::core::aggregator {

namespace tm = core::telemetry;
using namespace std::chrono_literals;

namespace {

// 25 ticks of 29 ms make up the 725 ms pacing window.
constexpr std::int64_t kPaceTickNs = 29'000'000;
constexpr std::int64_t kPaceWindowNs = 725'000'000;
constexpr auto kReportEvery = 60s;

// The % operator keeps the sign of a time before the epoch, so adding a second maps -0.3 s to
// 700,000,000 ns.
std::int64_t nanosIntoSecond(runtime::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ns %= 1'000'000'000;
  return ns < 0 ? ns + 1'000'000'000 : ns;
}

core::ts::Ts unixSecond(runtime::WallTime t) {
  return static_cast<core::ts::Ts>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

std::unique_ptr<Client> makeClient(std::string_view address, const log::Logger& logger) {
  auto c = NewClient("auto", address);
  if (!c) logger.Fatalln("unable to create client for", address, ":", c.error());
  return std::move(*c);
}

// Closes the client on every way out; tells `done` only on a normal return.
struct senderExit {
  Client& client;
  std::shared_ptr<DoneChan> done;
  bool normal = false;
  // Close runs even when the loop leaves by a fault. Done is sent only after the caller has set
  // normal.
  ~senderExit() {
    (void)client.Close();
    if (normal && done) done->Send(1);
  }
};

}  // namespace

// Dropped() is a running total, so the difference from the last value seen is the number of new
// drops. When nothing new was dropped, Worked may report the spell's total once the spell ends.
void dropSpell::check(const Client& client, const log::Logger& logger) {
  const std::uint64_t dropped = client.Dropped();
  const auto now = runtime::GetClock().Steady();
  if (dropped != seen_) {
    if (spell_.Failed(now, dropped - seen_)) {
      logger.Warnf("aggregator queue full: dropping telemetry datagrams until it reads again");
    }
  } else if (auto n = spell_.Worked(now)) {
    logger.Printf("aggregator reading again: %d telemetry datagrams dropped", *n);
  }
  seen_ = dropped;
}

void SendToAggregator(std::shared_ptr<SampleChan> samples, std::shared_ptr<DoneChan> done,
                      std::string_view address, std::string_view agentName,
                      const log::Logger& logger) {
  std::unique_ptr<Client> client = makeClient(address, logger);
  senderExit exit{*client, std::move(done)};
  if (!client->IsPacketOriented()) runtime::Panic("plain over unix socket not yet supported");
  const std::string countName = countPointName(agentName);
  std::string buf;
  buf.reserve(kTextBufferSize);
  std::optional<runtime::SteadyTime> lastReport;
  dropSpell drops;
  while (auto s = samples->Recv()) {
    // Empty samples get no count point and produce no datagram.
    if (s->Points.empty()) continue;
    addCountPoint(*s, countName);
    buf.clear();
    for (const auto& [key, sp] : s->Points) {
      encodeObservation(s->Host, sp.Name, sp.Value, sp.Type, buf);
      // The size check comes after a line is appended, so the datagram holding it can exceed 508
      // bytes. The results of these mid-sample writes are discarded.
      if (buf.size() >= kDatagramSize) {
        (void)client->Write(buf);  // a cut datagram ends without a newline
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    if (!buf.empty()) {
      auto w = client->Write(buf);
      // Dropped datagrams are left to drops.check rather than this once-a-minute error line.
      if (!w && w.error() != ErrDatagramDropped()) {
        auto now = runtime::GetClock().Steady();
        if (!lastReport || now - *lastReport > kReportEvery) {
          lastReport = now;
          logger.Printf("error sending message to aggregator: %s", w.error().Text());
        }
      }
    }
    drops.check(*client, logger);
  }
  // Reached only when Recv reports the channel closed.
  exit.normal = true;
}

void SendBatchesToAggregator(std::shared_ptr<SampleChan> samples, std::shared_ptr<DoneChan> done,
                             std::string_view address, std::string_view agentName,
                             const log::Logger& logger) {
  std::unique_ptr<Client> client = makeClient(address, logger);
  senderExit exit{*client, std::move(done)};
  sendBatchesToAggregatorPacket(*samples, logger, *client, agentName);
  exit.normal = true;
}

void sendBatchesToAggregatorPacket(SampleChan& samples, const log::Logger& logger, Client& client,
                                   std::string_view agentName) {
  runtime::Clock& clock = runtime::GetClock();
  {
    // Hosts that start together do not tick together.
    auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
                    .count();
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    std::uniform_int_distribution<std::int64_t> pick(0, kPaceTickNs - 1);
    clock.Sleep(runtime::Duration(pick(rng)));
  }
  pacedSender ps(client, logger, agentName);
  runtime::Ticker ticker = clock.NewTicker(runtime::Duration(kPaceTickNs));
  // Select wants a shared channel; the ticker's stays alive with `ticker`.
  std::shared_ptr<SampleChan> queue(std::shared_ptr<SampleChan>(), &samples);
  bool open = true;
  runtime::Select sel(clock);
  // An empty receive means the channel closed. The loop then stops and flush sends whatever is
  // still queued.
  sel.Recv(queue, [&](std::optional<tm::Sample> s) {
    if (!s) {
      open = false;
      return;
    }
    ps.onSample(std::move(*s), clock.Now());
  });
  sel.Recv(ticker.C(), [&](std::optional<runtime::WallTime>) { ps.onTick(clock.Now()); });
  while (open) sel.Wait();
  ps.flush();
}

pacedSender::pacedSender(Client& client, const log::Logger& logger, std::string_view agentName)
    : client_(client), logger_(logger), countName_(countPointName(agentName)) {
  buf_.reserve(kDatagramSize);
}

void pacedSender::onSample(tm::Sample s, runtime::WallTime now) {
  addCountPoint(s, countName_);
  const std::int64_t ns = nanosIntoSecond(now);
  // Three cases. A sample stamped before the current second goes out at once. Inside the first 725
  // ms, it is queued and counted. After the window, the queue is emptied, the average is updated
  // and the sample is sent directly.
  if (s.Timestamp < unixSecond(now)) {
    sendSample(s);  // a late second goes ahead of what is queued
  } else if (ns < kPaceWindowNs) {
    queuedSinceUpdate_ += static_cast<std::int64_t>(s.Points.size());
    pending_.push_back(std::move(s));
  } else {
    if (!pending_.empty()) pace(true, 0);
    if (queuedSinceUpdate_ != 0) {
      // A moving average weighting the last second 1 in 15: old 100 and 250 queued give (250 +
      // 1400) / 15 = 110.
      obsPerCycle_ = (static_cast<double>(queuedSinceUpdate_) + 14 * obsPerCycle_) / 15;
      queuedSinceUpdate_ = 0;
    }
    sendSample(s);
  }
}

void pacedSender::onTick(runtime::WallTime now) {
  const std::int64_t ns = nanosIntoSecond(now);
  // The first 29 ms of a second release nothing, and elapsed time is counted from there. After the
  // window, everything queued is flushed.
  if (ns > kPaceTickNs) pace(ns > kPaceWindowNs, ns - kPaceTickNs);
}

void pacedSender::pace(bool flushAll, std::int64_t elapsedNs) {
  if (pending_.empty()) return;
  if (flushAll) {
    while (!pending_.empty()) {
      sendSample(pending_.front());
      pending_.pop_front();
    }
    obsSent_ = 0;
    return;
  }
  // The quota per tick is 6% of the average, rounded: 100 observations a second give (300 + 25) /
  // 50 = 6. Due is the share of the average that elapsed time allows, minus what was already sent:
  // 290 ms at 100 gives 40 - obsSent_.
  const std::int64_t quota = (static_cast<std::int64_t>(3 * obsPerCycle_) + 25) / 50;
  const auto due = static_cast<std::int64_t>(static_cast<double>(elapsedNs) /
                                                 static_cast<double>(kPaceWindowNs) * obsPerCycle_ -
                                             static_cast<double>(obsSent_));
  const std::int64_t goal = obsSent_ + std::min(quota, due);
  // At least one sample leaves on each call, even when due is zero or negative. obsSent_ goes back
  // to zero only on a flush.
  do {
    obsSent_ += static_cast<std::int64_t>(pending_.front().Points.size());
    sendSample(pending_.front());
    pending_.pop_front();
  } while (obsSent_ < goal && !pending_.empty());
}

bool pacedSender::reportDue(std::optional<runtime::SteadyTime>& last) {
  auto now = runtime::GetClock().Steady();
  // The first call always reports. Later calls report only when strictly more than a minute has
  // passed.
  if (last && now - *last <= kReportEvery) return false;
  last = now;
  return true;
}

void pacedSender::sendSample(const tm::Sample& s) {
  std::vector<tm::Observation> obs = s.GetObservations();
  // A batch names each observation with a one-byte length: longer names are
  // left out (and reported) so the rest of the sample still goes.
  std::erase_if(obs, [&](const tm::Observation& o) {
    // Each skipped observation is counted, but the warning naming it appears at most once a minute
    // and carries the running total.
    if (o.Name.size() <= kMaxNameSize) return false;
    ++skippedNames_;
    if (reportDue(lastNameWarn_)) {
      logger_.Warnf("skipped observation with a name of %d bytes (more than %d): %q (%d skipped)",
                    o.Name.size(), kMaxNameSize, o.Name, skippedNames_);
    }
    return true;
  });
  std::span<const tm::Observation> rest(obs);
  while (!rest.empty()) {
    std::size_t n = encodeObservationsBinbuf(rest, buf_, kDatagramSize);
    // On zero, the rest of the sample is abandoned.
    if (n == 0) {
      if (reportDue(lastPrintErr_)) logger_.Printf("encodeObservationsBinbuf returned 0");
      return;
    }
    auto w = client_.Write(std::span<const std::uint8_t>(buf_));
    if (!w && w.error() == ErrDatagramDropped()) {
      // told by drops_
    } else if (!w || *w != static_cast<std::int64_t>(buf_.size())) {
      if (reportDue(lastPrintErr_)) {
        logger_.Printf("error sending %d observations in %d bytes to aggregator (%d written): %v",
                       n, buf_.size(), w ? *w : 0,
                       w ? std::string("short write") : w.error().Text());
      }
      // For a datagram client, Reset drops the held Unix target, so the next write looks up the
      // socket at the path again.
      client_.Reset();
    }
    rest = rest.subspan(n);
  }
  // Checked once per sample, after all of its batches.
  drops_.check(client_, logger_);
}

}  // namespace qm::core::aggregator
