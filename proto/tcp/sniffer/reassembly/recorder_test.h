// Test support: a handler that logs every call with its time and the bytes
// its reader could read, and answers from a script.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/tcp/sniffer/stream/handler.h"
#include "proto/tcp/sniffer/stream/reader.h"
#include "runtime/chan.h"
#include "runtime/fault.h"
#include "runtime/format.h"

namespace qm::proto::tcp::sniffer::testutil {

// Polls (really) for a condition another task makes true; false after 10 s.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Calls as lines: "req@3 GET a\r\n" (reader over those bytes, time 3 ms
// after the base), "resp@4 -" (no reader), "reset", "clear".
class CallLog {
 public:
  explicit CallLog(PacketTime base) : base_(base) {}

  std::string Stamp(PacketTime t) const {
    if (t == PacketTime{}) return "zero";
    return runtime::Format("%d", (t - base_) / std::chrono::milliseconds(1));
  }
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
    ch_->TrySend(std::move(line));
  }
  // Every line so far, forgotten afterwards.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.swap(lines_);
    while (ch_->TryRecv()) {
    }
    return out;
  }
  // The next `n` lines in order, waiting (really, at most 10 s in all, so a
  // missing line fails rather than hangs) for lines made on another task.
  std::vector<std::string> Next(size_t n) {
    std::vector<std::string> out;
    for (int i = 0; i < 10000 && out.size() < n; ++i) {
      while (out.size() < n) {
        auto line = ch_->TryRecv();
        if (!line) break;
        out.push_back(std::move(*line));
      }
      if (out.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lk(mu_);
    lines_.erase(lines_.begin(), lines_.begin() + std::min(out.size(), lines_.size()));
    return out;
  }
  size_t Pending() { return ch_->Len(); }

 private:
  PacketTime base_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<runtime::Chan<std::string>> ch_ = runtime::MakeChan<std::string>(4096);
};

// One scripted answer to a call with a reader.
struct Answer {
  DecoderResponse response = DecoderDone;
  bool consume = true;  // Clear() the reader, as a decoder that used every byte
  bool fault = false;   // throw a fault instead of answering
};
inline Answer NeedMore() { return Answer{DecoderNeedMore, false}; }
inline Answer Stop() { return Answer{DecoderStop, false}; }

struct Script {
  std::mutex mu;
  // Answers for calls with a reader, in order; a consuming DecoderDone once
  // a list is used up. Reader-less calls answer DecoderDone.
  std::deque<Answer> requests, responses;

  Answer NextFor(bool isRequest) {
    std::lock_guard lk(mu);
    auto& q = isRequest ? requests : responses;
    if (q.empty()) return Answer{};
    Answer a = q.front();
    q.pop_front();
    return a;
  }
};

class Recorder : public TcpConnectionHandler {
 public:
  Recorder(std::shared_ptr<CallLog> log, std::shared_ptr<Script> script)
      : log_(std::move(log)), script_(std::move(script)) {}

  void OnClear() override { log_->Add("clear"); }
  void OnConninfo(const common::MetricAgentData&) override {}
  DecoderResponse OnRequest(PacketTime t, TcpReader* r) override { return call(true, t, r); }
  void OnReset() override { log_->Add("reset"); }
  DecoderResponse OnResponse(PacketTime t, TcpReader* r) override { return call(false, t, r); }

 private:
  DecoderResponse call(bool isRequest, PacketTime t, TcpReader* r) {
    std::string line = std::string(isRequest ? "req@" : "resp@") + log_->Stamp(t) + " ";
    if (r == nullptr) {
      log_->Add(line + "-");
      return DecoderDone;
    }
    Offset at = r->Position();
    std::string bytes(r->RemainingBytes(), '\0');
    EXPECT_TRUE(r->Read(bytes));
    r->Load(at);
    log_->Add(line + bytes);
    Answer a = script_->NextFor(isRequest);
    if (a.fault) runtime::Panic("scripted fault");
    if (a.consume) r->Clear();
    return a.response;
  }

  std::shared_ptr<CallLog> log_;
  std::shared_ptr<Script> script_;
};

}  // namespace qm::proto::tcp::sniffer::testutil
