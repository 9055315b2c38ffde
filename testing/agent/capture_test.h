// What the tests that run the program over captures share: its telemetry
// summed by name from the aggregator stand-in, a wait for its end that keeps
// reading that telemetry, and a fixture with the cloud stand-in and a
// directory for the runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/duration.h"
#include "runtime/format.h"
#include "testing/agent/process.h"
#include "testing/agent/program_test.h"
#include "testing/aggsink/aggsink.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/httpserver/certs.h"
#include "testing/needs/needs.h"

namespace qm::testing::agent {

inline constexpr std::string_view kCaptureToken = "capture-t0ken-Z";

// The program's telemetry, summed by name; read between the test's checks.
class Telemetry {
 public:
  runtime::Status Start() {
    auto s = aggsink::Sink::ListenUDP();
    if (!s) return runtime::Fail(s.error());
    sink_ = std::move(*s);
    return {};
  }
  std::string Address() const { return sink_->Address(); }
  // Takes in what has arrived, waiting up to `wait` for the first datagram.
  void Take(runtime::Duration wait = std::chrono::milliseconds(20)) {
    while (auto d = sink_->Next(wait)) {
      for (const auto& r : d->records) sums_[r.name] += r.value;
      wait = std::chrono::milliseconds(5);
    }
  }
  double Sum(const std::string& name) const {
    auto it = sums_.find(name);
    return it == sums_.end() ? 0 : it->second;
  }
  // Sums of the names that begin with `prefix` and end with `suffix`, keyed
  // by what lies between.
  std::map<std::string, double> Sums(std::string_view prefix, std::string_view suffix) const {
    std::map<std::string, double> out;
    for (const auto& [name, v] : sums_) {
      std::string_view n = name;
      if (n.size() > prefix.size() + suffix.size() && n.starts_with(prefix) &&
          n.ends_with(suffix)) {
        n.remove_prefix(prefix.size());
        n.remove_suffix(suffix.size());
        out[std::string(n)] += v;
      }
    }
    return out;
  }

 private:
  std::unique_ptr<aggsink::Sink> sink_;
  std::map<std::string, double> sums_;
};

// Waits for the program's end, taking in its telemetry meanwhile: a socket
// left unread would drop datagrams once its buffer is full.
inline std::optional<int> Finish(Process& p, Telemetry& t) {
  const auto until = std::chrono::steady_clock::now() + kRunBound;
  while (p.Running() && std::chrono::steady_clock::now() < until) t.Take();
  const auto code = p.Wait(std::chrono::seconds(1));
  t.Take(std::chrono::milliseconds(200));
  return code;
}

// The cloud stand-in and a directory for one test's runs of the program.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kProgram, X_OK) != 0) {
      QM_NEED(runtime::Format("%s was not built", kProgram));
    }
    ASSERT_TRUE(dir_.Made());
    ASSERT_TRUE(cloud_.Start());
    auto ca = httpserver::WriteTempFile("capture-cloud-ca.pem", cloud_.CACertPEM());
    ASSERT_TRUE(ca);
    ca_ = *ca;
  }
  std::string Path(std::string_view name) const { return dir_ / name; }

  // The program with what it needs to reach the stand-ins and otherwise its
  // defaults; `extra` last.
  Launch Agent(const std::string& name, const std::string& binding, const Telemetry& t,
               std::vector<std::string> extra) const {
    Launch s;
    s.program = kProgram;
    s.args = {"--api-token=" + std::string(kCaptureToken),
              "--api-uri=" + cloud_.BaseURL(),
              "--host-id=11",
              "--binding=" + binding,
              "--log-type=stderr",
              "--lock-dir=" + Path(name + "-lock"),
              "--run-dir=" + Path(name + "-run")};
    s.args.push_back("--aggr-uri=" + t.Address());
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    s.env = {{"SSL_CERT_FILE", ca_}};
    s.output = Path(name + ".log");
    return s;
  }

  TempDir dir_;
  fakecloud::FakeCloud cloud_{{.token = std::string(kCaptureToken)}};
  std::string ca_;
};

}  // namespace qm::testing::agent
