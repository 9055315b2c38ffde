#include "dbagent/samplechain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dbagent/prefetch.h"
#include "dbagent/records_test_util.h"
#include "queryagent/filter/audit/audit.h"
#include "queryagent/filter/debug_queries/debug_queries.h"
#include "queryagent/filter/pattern/pattern.h"

namespace qm::dbagent {
namespace {

using namespace std::chrono_literals;

// One event shown to the chain, `at` seconds into the run, and the verdict
// it gets. The stand-in rows set what a Redis record never has.
struct Row {
  int at;
  std::uint64_t id;
  std::string text;
  runtime::Duration duration;
  std::string want;
  const char* why;
  std::string action = "";  // stand-in only, when set
  std::string error = "";   // stand-in only, when set
};

struct Group {
  const char* name;
  double minFamilyTime;
  double sampleInterval;
  std::int64_t rateLimit;
  std::vector<Row> rows;
};

// Every stage of the selection's chain and the order they run in, through
// the capture's Redis records (their own type, as the selection calls
// them) and through stand-in events. The probability's draw always
// succeeds here once the gap allows it at all (u = 0.99), so a row left
// alone shows a stage before it that stopped the draw; no second takes
// more than the five probability samples it allows.
TEST(SampleChainTest, EveryStageInItsOrder) {
  const Group groups[] = {
      {"defaults, with patterns and extras",
       1,
       360,
       120,
       {
           {0, 1, "GET a", 5ms, "[SAMPLE]", "below the min family time: a first sighting"},
           {0, 1, "GET a", 5ms, "[DROP]", "its second already recorded: dropped unsampled"},
           {0, 2, "GET secret", 5ms, "[DROP|SAMPLE]", "blacklist hit, after the sampling"},
           {0, 3, "DEL a", 5ms, "[DROP|SAMPLE]", "whitelist miss"},
           {0, 4, "FLUSHALL", 5ms, "[SAMPLE|IMPORTANT|AUDIT]", "audit extra"},
           {0, 77, "GET b", 5ms, "[SAMPLE|IMPORTANT]", "debug extra"},
           {1, 5, "GET c", 1000ns, "[SAMPLE|UNIMPORTANT]", "untimed: unimportant, still drawn"},
           {10, 5, "GET c", 1000ns, "[DROP|UNIMPORTANT]",
            "unimportant within the interval: long-running's mark stops the draw"},
           {10, 1, "GET a", 5ms, "[SAMPLE]", "the same gap drawn"},
           {10, 6, "GET d", 5ms, "[DROP]", "ineligible: the probability never sees it", "other"},
           {10, 6, "GET d", 5ms, "[SAMPLE]", "so its id is still a first sighting"},
           {10, 7, "SET e", 5ms, "[SAMPLE|IMPORTANT]", "an error", "", "ERR wrong type"},
       }},
      {"above the min family time, one important sample a minute",
       0.001,
       360,
       1,
       {
           {0, 1, "GET a", 5ms, "[SAMPLE|IMPORTANT]", "above the min family time"},
           {0, 2, "GET b", 5ms, "[DROP|IMPORTANT|RATELIMITED]", "rate limit after long-running"},
           {0, 3, "GET c", 1000ns, "[SAMPLE|UNIMPORTANT]", "untimed: not long-running"},
       }},
      {"long-running, probability and rate limit off",
       0,
       0,
       0,
       {
           {0, 1, "GET a", 5ms, "[DROP]", "nothing samples"},
           {0, 2, "GET b", 1000ns, "[DROP]", "no long-running stage: no unimportant mark"},
           {0, 3, "GET c", 5ms, "[SAMPLE|IMPORTANT]", "an error", "", "ERR"},
       }},
  };
  const runtime::WallTime t0{1'700'000'040s};
  for (bool records : {true, false}) {
    for (const Group& g : groups) {
      SCOPED_TRACE(std::string(records ? "Redis records: " : "stand-ins: ") + g.name);
      SampleSettings s;
      s.sampleMinFamilyTime = g.minFamilyTime;
      s.sampleInterval = g.sampleInterval;
      s.sampleRateLimit = g.rateLimit;
      s.random = [] { return 0.99; };
      s.extraSampleFilters = {*queryagent::filter::audit::New("^FLUSHALL"),
                              queryagent::filter::debug_queries::New({{77, true}})};
      s.patternSampleFilter = *queryagent::filter::pattern::New("^(GET|SET|FLUSHALL)", "secret");
      auto chain = NewSampleChain(s);
      ASSERT_TRUE(chain.has_value());
      for (const Row& row : g.rows) {
        const bool standInOnly = !row.action.empty() || !row.error.empty();
        if (records && standInOnly) continue;
        proto::redis::QueryEvent::Fields f;
        f.query = row.id;
        f.origin = "127.0.0.1:40001";
        f.verb = "GET";
        f.text = row.text;
        f.digest = "d";
        f.timestamp = t0;
        auto r = testutil::RedisRecord(f, row.duration);
        proto::query::QueryEventPtr e = r;
        if (!records) {
          auto standIn = testutil::StandIn(*r, row.id);
          if (!row.action.empty()) standIn->action = row.action;
          standIn->error = row.error;
          e = standIn;
        }
        std::string got;
        WithRecordType(*e, [&](const auto& typed) {
          got = chain->Check(t0 + std::chrono::seconds(row.at), typed).String();
        });
        EXPECT_EQ(got, row.want) << row.why;
      }
    }
  }
}

}  // namespace
}  // namespace qm::dbagent
