#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/aggregator/client.h"
#include "core/aggregator/encode.h"
#include "core/aggregator/sender.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/task.h"
#include "testing/aggsink/aggsink.h"

namespace qm::core::aggregator {
namespace {

namespace tm = core::telemetry;
namespace as = qm::testing::aggsink;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

tm::Observation Obs(std::string name, double v, uint8_t type, uint64_t host = 7,
                    uint32_t ts = 1000) {
  return tm::Observation{host, std::move(name), v, type, ts, 0};
}

std::unique_ptr<as::Sink> UdpSink() {
  auto s = as::Sink::ListenUDP();
  EXPECT_TRUE(s) << s.error().Text();
  return std::move(*s);
}

std::unique_ptr<Client> ClientTo(const as::Sink& sink) {
  auto c = NewClient("auto", sink.Address());
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

TEST(Batch, TwoObservationsIn39Bytes) {
  std::vector<tm::Observation> obs{Obs("a", 1, 'c'), Obs("bc", 0.5, 'g')};
  std::vector<uint8_t> buf;
  ASSERT_EQ(encodeObservationsBinbuf(obs, buf), 2u);
  const std::vector<uint8_t> want{0x00, 0x27, 0x00, 0x02, 0,    0, 0, 0, 0, 0,   0,    0x07, 0x00,
                                  0x00, 0x03, 0xE8, 0x3F, 0xF0, 0, 0, 0, 0, 0,   0,    'c',  0x01,
                                  'a',  0x3F, 0xE0, 0,    0,    0, 0, 0, 0, 'g', 0x02, 'b',  'c'};
  EXPECT_EQ(buf, want);

  auto sink = UdpSink();
  auto client = ClientTo(*sink);
  ASSERT_TRUE(client->Write(std::span<const uint8_t>(buf)));
  auto d = sink->Next(5s);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->form, as::Form::kBatch) << d->error;
  EXPECT_THAT(d->records,
              ElementsAre(as::Record{7, 1000, "a", 1, 'c'}, as::Record{7, 1000, "bc", 0.5, 'g'}));
}

TEST(Batch, WhatFitsA508ByteDatagram) {
  std::vector<uint8_t> buf;
  // Two names of 236 bytes fill a batch exactly; one byte more and the
  // second waits for the next batch.
  std::vector<tm::Observation> two{Obs(std::string(236, 'n'), 1, 'c'),
                                   Obs(std::string(236, 'm'), 2, 'c')};
  EXPECT_EQ(encodeObservationsBinbuf(two, buf), 2u);
  EXPECT_EQ(buf.size(), 508u);
  EXPECT_EQ(as::DecodeBatch(buf)->size(), 2u);
  two[1].Name.push_back('m');
  EXPECT_EQ(encodeObservationsBinbuf(two, buf), 1u);
  EXPECT_EQ(buf.size(), 262u);
  // A name of 482 bytes would fill 508 bytes, but its length does not fit
  // the length byte: it is never encoded (nor one of 483).
  for (size_t len : {482u, 483u, 256u}) {
    std::vector<tm::Observation> one{Obs(std::string(len, 'n'), 1, 'c')};
    EXPECT_EQ(encodeObservationsBinbuf(one, buf, 4000), 0u) << len;
    EXPECT_TRUE(buf.empty());
  }
  std::vector<tm::Observation> max{Obs(std::string(255, 'n'), 1, 'c')};
  EXPECT_EQ(encodeObservationsBinbuf(max, buf), 1u);
  EXPECT_EQ(as::DecodeBatch(buf)->at(0).name.size(), 255u);
  // 41 names of 2 bytes fill a batch exactly.
  std::vector<tm::Observation> many;
  for (int i = 0; i < 60; ++i) many.push_back(Obs("m" + std::to_string(i % 10), i, 'd'));
  EXPECT_EQ(encodeObservationsBinbuf(many, buf), 41u);  // 16 + 41 * 12 = 508
  EXPECT_EQ(as::DecodeBatch(buf)->size(), 41u);
}

TEST(Line, Forms) {
  struct Case {
    uint64_t host;
    double value;
    uint8_t type;
    std::string want;
  } cases[] = {
      {7, 1500, 't', "7 n 1.5us t"},
      {7, 1e21, 'c', "7 n 1000000000000000000000 c"},
      {0, 0.1, 'g', "n 0.1 g"},
      {12, -3, 'd', "12 n -3 d"},
  };
  for (const auto& c : cases) {
    std::string buf;
    EXPECT_EQ(encodeObservation(c.host, "n", c.value, c.type, buf), c.want);
    auto r = as::DecodeText(buf);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_THAT(*r, ElementsAre(as::Record{c.host, 0, "n", c.value, static_cast<char>(c.type)}));
  }
  std::string buf;
  try {
    encodeObservation(1, "n", 1, 'x', buf);
    ADD_FAILURE() << "no fault";
  } catch (const runtime::Fault& f) {
    EXPECT_EQ(f.Message(), "unimplemented type x");
  }
}

TEST(Client, KindsByAddress) {
  EXPECT_TRUE(NewClient("auto", "127.0.0.1:8034"));
  EXPECT_TRUE(NewClient("udp4", "localhost:8034"));
  EXPECT_FALSE(NewClient("udp", "127.0.0.1:nosuchservice"));
  EXPECT_THROW(NewClient("tcp", "127.0.0.1:1"), runtime::Fault);

  // An address beginning "/" is a Unix datagram socket.
  std::string path = ::testing::TempDir() + "aggsink-" + std::to_string(::getpid());
  auto missing = NewClient("auto", path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE((*missing)->Write(std::string_view("")));  // nobody there
  auto sink = as::Sink::ListenUnix(path);
  ASSERT_TRUE(sink) << sink.error().Text();
  auto c = NewClient("auto", path);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->IsPacketOriented());
  ASSERT_TRUE((*c)->Write(std::string_view("h.x 1 c\n")));
  auto d = (*sink)->Next(5s);
  ASSERT_TRUE(d);
  EXPECT_THAT(d->records, ElementsAre(as::Record{0, 0, "h.x", 1, 'c'}));

  auto dummy = NewClient("udp", "STA_test_dummy");
  ASSERT_TRUE(dummy);
  (void)(*dummy)->Write(std::string_view("a"));
  (void)(*dummy)->Write(std::string_view("b\n"));
  (void)(*dummy)->Write(std::string_view(""));
  EXPECT_EQ(DummyBuffer(), "a\nb\n");
  EXPECT_TRUE(NewClient("auto", "STA_test_dummy"));
  EXPECT_EQ(DummyBuffer(), "");
}

std::unique_ptr<as::Sink> UnixSink(const std::string& tag) {
  std::string path = ::testing::TempDir() + "aggsink-" + tag + "-" + std::to_string(::getpid());
  auto s = as::Sink::ListenUnix(path);
  EXPECT_TRUE(s) << s.error().Text();
  return std::move(*s);
}

// Only a socket at the path itself takes the datagrams: a link put in its
// place is refused (it could lead to any other socket), and an aggregator
// that makes its socket anew is reached at the next write.
TEST(Client, AUnixPathIsNotFollowedThroughALink) {
  auto sink = UnixSink("real");
  const std::string link = ::testing::TempDir() + "aggsink-link-" + std::to_string(::getpid());
  const std::string plain = link + ".file";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(sink->Address(), link);
  std::ofstream(plain) << "";
  for (const auto& [path, reason] : {std::pair{link, std::string("a symbolic link, not followed")},
                                     std::pair{plain, std::string("not a socket")}}) {
    auto c = NewClient("auto", path);
    ASSERT_TRUE(c);
    auto w = (*c)->Write(std::string_view("h.x 1 c\n"));
    ASSERT_FALSE(w) << path;
    EXPECT_EQ(w.error().Text(), "write unix " + path + ": " + reason);
  }
  EXPECT_FALSE(sink->Next(100ms));
  std::filesystem::remove(link);
  std::filesystem::remove(plain);

  auto c = ClientTo(*sink);
  ASSERT_TRUE(c->Write(std::string_view("h.x 1 c\n")));
  EXPECT_TRUE(sink->Next(5s));
  const std::string path = sink->Address();
  sink.reset();
  auto again = as::Sink::ListenUnix(path);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(c->Write(std::string_view("h.x 2 c\n")));
  EXPECT_TRUE((*again)->Next(5s));
}

// A Unix aggregator that stops reading fills its queue: the writes that find
// it full drop their datagram and count it instead of waiting for room.
TEST(Client, AFullUnixQueueDropsAndCounts) {
  auto sink = UnixSink("full");
  auto client = ClientTo(*sink);
  constexpr int kWrites = 300;
  uint64_t failed = 0;
  for (int i = 0; i < kWrites; ++i) {
    auto w = client->Write(std::string_view("h.x 1 c\n"));
    if (w) continue;
    EXPECT_EQ(w.error(), ErrDatagramDropped()) << w.error().Text();
    ++failed;
  }
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(client->Dropped(), failed);
  EXPECT_EQ(sink->Drain(100ms).size() + failed, static_cast<size_t>(kWrites));
  // Read again: the next write goes through.
  EXPECT_TRUE(client->Write(std::string_view("h.x 2 c\n")));
  EXPECT_EQ(client->Dropped(), failed);
  EXPECT_TRUE(sink->Next(5s));
}

TEST(CountPoint, AddedToSamplesWithPoints) {
  tm::Sample s;
  addCountPoint(s, countPointName("qm-redis query"));
  EXPECT_TRUE(s.Points.empty());
  s.Points["x"] = tm::Specimen{"x", 1, 'c'};
  s.Points["y"] = tm::Specimen{"y", 1, 'c'};
  addCountPoint(s, countPointName("qm-redis query"));
  ASSERT_TRUE(s.Points.contains("agents.qm_redis_query.metrics_sent.count"));
  EXPECT_EQ(s.Points["agents.qm_redis_query.metrics_sent.count"].Value, 2);
  EXPECT_EQ(countPointName(""), "");
}

tm::Sample SampleOf(size_t points, uint32_t ts, size_t nameLen = 20) {
  tm::Sample s;
  s.Host = 99;
  s.Timestamp = ts;
  for (size_t i = 0; i < points; ++i) {
    std::string name = "p" + std::to_string(i);
    name.resize(nameLen, '.');
    s.Points[name] = tm::Specimen{name, static_cast<double>(i), 'g'};
  }
  return s;
}

// name -> record, each name once.
std::map<std::string, as::Record> ByName(const std::vector<as::Datagram>& ds) {
  std::map<std::string, as::Record> out;
  for (const auto& d : ds) {
    EXPECT_NE(d.form, as::Form::kMalformed) << d.error;
    for (const auto& r : d.records) EXPECT_TRUE(out.emplace(r.name, r).second) << r.name;
  }
  return out;
}

TEST(TextSender, CutsAt508AndEndsEachSampleWithANewline) {
  auto sink = UdpSink();
  auto samples = runtime::MakeChan<tm::Sample>(8);
  auto done = runtime::MakeChan<int>(1);
  samples->Send(tm::Sample{});  // no points: no datagram
  samples->Send(SampleOf(60, 5));
  samples->Close();
  SendToAggregator(samples, done, sink->Address(), "qm_redis_query", log::Logger{});
  EXPECT_EQ(done->TryRecv(), 1);
  auto ds = sink->Drain(200ms);
  ASSERT_GE(ds.size(), 2u);
  for (size_t i = 0; i < ds.size(); ++i) {
    ASSERT_EQ(ds[i].form, as::Form::kText) << ds[i].error;
    bool last = i + 1 == ds.size();
    EXPECT_EQ(ds[i].bytes.back() == '\n', last) << i;
    if (!last) {
      EXPECT_GE(ds[i].bytes.size(), 508u);
    }
  }
  auto got = ByName(ds);
  EXPECT_EQ(got.size(), 61u);
  EXPECT_EQ(got["agents.qm_redis_query.metrics_sent.count"].value, 60);
  std::string p7 = "p7";
  p7.resize(20, '.');
  EXPECT_EQ(got[p7], (as::Record{99, 0, p7, 7, 'g'}));
}

TEST(TextSender, AFaultHandsNothingOff) {
  auto sink = UdpSink();
  auto samples = runtime::MakeChan<tm::Sample>(2);
  auto done = runtime::MakeChan<int>(0);  // nobody waits: a hand-off would hang
  tm::Sample bad;
  bad.Points["x"] = tm::Specimen{"x", 1, 'q'};
  samples->Send(std::move(bad));
  EXPECT_THROW(SendToAggregator(samples, done, sink->Address(), "a", log::Logger{}),
               runtime::Fault);
}

TEST(BatchSender, SendsEverythingQueuedAtTheClose) {
  auto sink = UdpSink();
  auto samples = runtime::MakeChan<tm::Sample>(8);
  auto done = runtime::MakeChan<int>(0);
  auto t = runtime::Go("agg", [&] {
    SendBatchesToAggregator(samples, done, sink->Address(), "qm_redis_query", log::Logger{});
  });
  const auto now = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  samples->Send(SampleOf(100, now - 5));  // a past second goes at once
  samples->Send(SampleOf(3, now + 5));    // waits for its turn, or the close
  samples->Close();
  EXPECT_EQ(done->Recv(), 1);
  t.Join();
  auto ds = sink->Drain(200ms);
  size_t records = 0;
  for (const auto& d : ds) {
    ASSERT_EQ(d.form, as::Form::kBatch) << d.error;
    EXPECT_LE(d.bytes.size(), 508u);
    records += d.records.size();
  }
  EXPECT_EQ(records, 101u + 4u);
  EXPECT_EQ(ds.back().records.front().ts, now + 5);
}

// A client that records each batch it is given.
struct Recorder final : Client {
  runtime::Status Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override { ++resets; }
  runtime::Result<int64_t> Write(std::span<const uint8_t> b) override {
    auto r = as::DecodeBatch(b);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) batches.push_back(*r);
    if (fail) return runtime::Fail("refused");
    return static_cast<int64_t>(b.size());
  }
  size_t Records() const {
    size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
  std::vector<std::vector<as::Record>> batches;
  int resets = 0;
  bool fail = false;
};

runtime::WallTime At(int64_t sec, int64_t ms) {
  return runtime::WallTime(std::chrono::seconds(sec) + std::chrono::milliseconds(ms));
}

TEST(Pacing, SpreadsASecondOver725Milliseconds) {
  Recorder rec;
  log::Logger logger;
  pacedSender ps(rec, logger, "");
  // Forty samples of 5 observations arrive early in second 100, twice the
  // average of 100 a second.
  for (int i = 0; i < 40; ++i) ps.onSample(SampleOf(5, 100), At(100, 10));
  ps.onTick(At(100, 20));  // in the first 29 ms: nothing
  EXPECT_EQ(rec.Records(), 0u);
  // 88 ms in (elapsed 59): due 8, quota 6: two samples make 10 >= 6.
  ps.onTick(At(100, 88));
  EXPECT_EQ(rec.Records(), 10u);
  EXPECT_EQ(ps.obsSent(), 10);
  std::vector<size_t> sentAt;
  for (int ms = 117; ms <= 725; ms += 29) {
    ps.onTick(At(100, ms));
    sentAt.push_back(rec.Records());
  }
  // Never more than the quota's worth a tick, and behind the even spread.
  size_t prev = 10;
  for (size_t i = 0; i < sentAt.size(); ++i) {
    EXPECT_LE(sentAt[i] - prev, 10u) << i;
    prev = sentAt[i];
  }
  // About the average's worth by 725 ms (a sample leaves on every tick).
  EXPECT_GE(rec.Records(), 90u);
  EXPECT_LE(rec.Records(), 125u);
  ps.onTick(At(100, 754));  // the first tick after 725 ms sends the rest
  EXPECT_EQ(rec.Records(), 200u);
  EXPECT_EQ(ps.obsSent(), 0);
  EXPECT_EQ(ps.pending(), 0u);
  ps.onTick(At(101, 100));  // nothing queued: obsSent stays
  EXPECT_EQ(ps.obsSent(), 0);
}

TEST(Pacing, LateAndPastSamples) {
  Recorder rec;
  log::Logger logger;
  pacedSender ps(rec, logger, "agent");
  ps.onSample(SampleOf(3, 200), At(200, 100));  // queued (4 with the count point)
  ps.onSample(SampleOf(1, 199), At(200, 110));  // an earlier second: at once
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_EQ(rec.batches[0][0].ts, 199u);
  EXPECT_EQ(ps.pending(), 1u);
  // The current second at 725 ms or later: flush, new average, then it.
  ps.onSample(SampleOf(2, 200), At(200, 800));
  ASSERT_EQ(rec.batches.size(), 3u);
  EXPECT_EQ(rec.batches[1].size(), 4u);
  EXPECT_EQ(rec.batches[2].size(), 3u);
  EXPECT_DOUBLE_EQ(ps.obsPerCycle(), (4 + 14 * 100.0) / 15);
  ps.onSample(SampleOf(2, 200), At(200, 900));  // nothing queued since: unchanged
  EXPECT_DOUBLE_EQ(ps.obsPerCycle(), (4 + 14 * 100.0) / 15);
}

TEST(Pacing, LongNamesAreSkippedAndTheRestGoes) {
  Recorder rec;
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped(out);
  log::Logger logger;
  pacedSender ps(rec, logger, "");
  tm::Sample s = SampleOf(3, 5);
  std::string longName(300, 'L');
  s.Points[longName] = tm::Specimen{longName, 1, 'c'};
  ps.sendSample(s);
  ps.sendSample(s);
  EXPECT_EQ(rec.Records(), 6u);
  EXPECT_EQ(ps.skippedNames(), 2u);
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);  // once a minute
  EXPECT_THAT(lines[0], HasSubstr("[WARN]"));
  EXPECT_THAT(lines[0], HasSubstr(longName));

  rec.fail = true;
  ps.sendSample(SampleOf(100, 5));
  EXPECT_EQ(rec.resets, static_cast<int>(rec.batches.size() - 2));
  EXPECT_THAT(out->Text(), HasSubstr("observations"));
}

// Both senders keep taking samples from a Unix aggregator that has stopped
// reading: they return at the close, having said so once.
TEST(Senders, AStoppedUnixAggregatorDropsWithoutStalling) {
  using SenderFn = void (*)(std::shared_ptr<SampleChan>, std::shared_ptr<DoneChan>,
                            std::string_view, std::string_view, const log::Logger&);
  struct Case {
    const char* name;
    SenderFn send;
  } cases[] = {{"text", &SendToAggregator}, {"batch", &SendBatchesToAggregator}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<log::MemoryWriter>();
    log::ScopedOutput scoped(out);
    auto sink = UnixSink(c.name);
    constexpr int kSamples = 2000;
    auto samples = runtime::MakeChan<tm::Sample>(kSamples);
    auto done = runtime::MakeChan<int>(1);
    const auto now = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    // Ten points and the count point: one datagram a sample in both forms;
    // a past second goes out at once from the batch sender.
    for (int i = 0; i < kSamples; ++i) samples->Send(SampleOf(10, now - 5));
    samples->Close();
    auto t =
        runtime::Go("agg", [&] { c.send(samples, done, sink->Address(), "a", log::Logger{}); });
    // Were a write to wait for room, the sender would never get here.
    EXPECT_EQ(done->Recv(), 1);
    t.Join();
    size_t received = sink->Drain(100ms).size();
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, static_cast<size_t>(kSamples));
    auto lines = out->Lines();
    ASSERT_EQ(lines.size(), 1u) << out->Text();
    EXPECT_THAT(lines[0], HasSubstr("[WARN]"));
    EXPECT_THAT(lines[0], HasSubstr("aggregator queue full: dropping telemetry datagrams"));
  }
}

// A client whose drop count the test sets.
struct Dropping final : Client {
  runtime::Status Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  runtime::Result<int64_t> Write(std::span<const uint8_t> b) override {
    return static_cast<int64_t>(b.size());
  }
  uint64_t Dropped() const override { return dropped; }
  uint64_t dropped = 0;
};

// One WARN when drops start, none while they go on or flicker, one INFO with
// their number once none came for 5 s.
TEST(DropSpell, OneWarnThenOneInfoWithTheCount) {
  runtime::FakeClock clock;
  runtime::ScopedClock sc(clock);
  auto out = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scoped(out);
  log::Logger logger;
  Dropping c;
  dropSpell spell;
  spell.check(c, logger);
  EXPECT_EQ(out->Text(), "");
  for (int i = 0; i < 10; ++i) {
    c.dropped += 3;
    spell.check(c, logger);  // dropping
    clock.Advance(1s);
    spell.check(c, logger);  // one sample through: not yet the end
  }
  EXPECT_TRUE(spell.dropping());
  clock.Advance(4s);
  spell.check(c, logger);
  EXPECT_FALSE(spell.dropping());
  spell.check(c, logger);
  c.dropped += 1;  // a new spell
  spell.check(c, logger);
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u) << out->Text();
  EXPECT_THAT(lines[0], HasSubstr("[WARN]"));
  EXPECT_THAT(lines[1], HasSubstr("[INFO]"));
  EXPECT_THAT(lines[1], HasSubstr("aggregator reading again: 30 telemetry datagrams dropped"));
  EXPECT_THAT(lines[2], HasSubstr("[WARN]"));
}

}  // namespace
}  // namespace qm::core::aggregator
