#include "api-client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fakecloud/fakecloud.h"

namespace qm::api_client {
namespace {

using ::testing::HasSubstr;
using testing::fakecloud::Call;
using testing::fakecloud::Fault;
using testing::fakecloud::Session;

// Also checked to be absent from every error text.
constexpr const char* kToken = "s3cret-t0ken";

class Warnings final : public Logger {
 public:
  // Keeps each finished text, so tests can compare whole lines.
  void Warning(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

struct CloudTest : ::testing::Test, Session {
  CloudTest() : Session({.token = kToken}) {}
  void SetUp() override {
    // Start fails the test if the cloud cannot run; the fresh logger leaves each test starting
    // with no warnings.
    ASSERT_TRUE(Start());
    warnings = std::make_shared<Warnings>();
    client->SetLog(warnings);
  }
  std::shared_ptr<Warnings> warnings;
};

// One call of each kind, in order, each checked for its method, target, kind, fixed headers and,
// for some, the decoded body.
TEST_F(CloudTest, EveryCallPathMethodHeadersAndBody) {
  cloud.SetConfig({{"log-level", "debug"}});
  Event ev;
  ev.UUID = "00112233445566778899aabbccddeeff";
  ev.Type = "Agent Startup";
  std::vector<Reply> replies;
  replies.push_back(client->Agents.CheckIn(7, "qm-redis-query", 99, "1.7.919", 100, "abc", 160,
                                           {{"Pcap", "OK", "", 150}}));
  replies.push_back(client->Agents.PublishFeatures(
      7, "qm-redis-query", {{"Query Metrics", "d", "Ok", "info", "", {}, 1}}));
  auto cfg = client->Agents.GetConfig(7, "qm-redis-query");
  replies.push_back(cfg);
  replies.push_back(
      client->Agents.ReportConfig(7, "qm-redis-query", {{"a", {"1", "cmdline", false}}}));
  replies.push_back(
      client->Agents.SendProfile(7, "qm-redis-query", "cpu", std::string("\0\1prof", 6)));
  replies.push_back(client->Events.Create(ev));
  // The largest uint64 id goes out as a JSON string, as the expected body below shows.
  replies.push_back(client->Queries.BulkCreate({{18446744073709551615ull, 5, "redis", "GET ?"}}));
  for (const auto& r : replies) {
    ASSERT_TRUE(r.Ok()) << r.Err->Text();
    ASSERT_TRUE(r.Response);
    EXPECT_EQ(r.Response->StatusCode, 200);
    EXPECT_EQ(r.Response->Status, "200 OK");
  }
  EXPECT_EQ(cfg.Value, (std::map<std::string, std::string>{{"log-level", "debug"}}));

  auto calls = cloud.Calls();
  ASSERT_EQ(calls.size(), 7u);
  struct Want {
    const char* method;
    const char* target;
    std::string_view kind;
  };
  const Want want[] = {
      {"POST", "/api/v2/hosts/7/agents/qm-redis-query/checkin", testing::fakecloud::kCheckin},
      {"POST", "/api/v2/hosts/7/agents/qm-redis-query/features", testing::fakecloud::kFeatures},
      {"GET", "/api/v2/hosts/7/agents/qm-redis-query/config", testing::fakecloud::kGetConfig},
      {"PUT", "/api/v2/hosts/7/agents/qm-redis-query/config/current?version=1",
       testing::fakecloud::kReportConfig},
      {"POST", "/api/v2/hosts/7/agents/qm-redis-query/profiles/cpu", testing::fakecloud::kProfile},
      {"POST", "/api/v2/events", testing::fakecloud::kEvent},
      {"PUT", "/api/v2/queries", testing::fakecloud::kQueries},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.method, want[i].method);
    EXPECT_EQ(c.target, want[i].target);
    EXPECT_EQ(c.kind, want[i].kind);
    EXPECT_EQ(c.problem, "");
    // The same header set on all seven calls, since they come from the client's fixed map plus the
    // two body headers.
    EXPECT_EQ(c.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(c.Header("User-Agent"), "qm-api-client/v0.2.4");
    EXPECT_EQ(c.Header("Accept"), "application/json");
    EXPECT_EQ(c.Header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(c.Header("Pragma"), "no-cache");
    EXPECT_EQ(c.Header("Content-Type"), "application/json");
    EXPECT_EQ(c.Header("Content-Encoding"), "gzip");
  }
  // Field order follows the record's JSON encoding; the cloud records the body after gunzip.
  EXPECT_EQ(calls[0].body, R"({"pid":99,"version":"1.7.919","started":100,"sha":"abc","ts":160,)"
                           R"("tasks":[{"name":"Pcap","status":"OK","event":"","ts":150}]})");
  EXPECT_EQ(calls[2].body, "{}");  // a GET carries a body too
  EXPECT_EQ(calls[4].body, "\"AAFwcm9m\"");
  EXPECT_EQ(calls[6].body,
            R"([{"id":"18446744073709551615","created":5,"type":"redis","digest":"GET ?"}])");
  // The default group reaches both the sent event and the caller's record.
  EXPECT_EQ(calls[5].As<Event>().Group, "system");
  EXPECT_EQ(ev.Group, "system");  // set in the caller's record
  // The event's id answer is no target of Create: it is reported.
  ASSERT_EQ(warnings->lines.size(), 1u);
  // Create has no decoder, so the cloud's id answer is logged. Its length is 7 for the opening
  // text, 32 for the id and 2 for the close: 41.
  EXPECT_EQ(
      warnings->lines[0],
      R"(POST /events unexpected payload[41] "{\"id\":\"00112233445566778899aabbccddeeff\"}")");
}

// Each masking rule once: a secret with a value, an empty secret, a sensitive value and a plain
// value.
TEST_F(CloudTest, ReportConfigMasksSecretsAndSensitiveValues) {
  const std::map<std::string, ConfigElem> elems = {
      {"secret-key", {"hunter2", "cmdline", false}},
      {"secret-empty", {"", "default", false}},
      {"api-token", {"tok", "env", true}},
      {"plain", {"v", "", false}},
  };
  auto r = client->Agents.ReportConfig(1, "a", elems);
  ASSERT_TRUE(r.Ok()) << r.Err->Text();
  EXPECT_EQ(elems.at("secret-key").Value, "hunter2");  // the caller's map is untouched
  auto calls = cloud.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Names come out sorted by the map; an empty source and a false sensitive flag are absent from
  // the JSON.
  EXPECT_EQ(calls[0].body,
            R"({"Elems":{"api-token":{"value":"","source":"env","sensitive":true},)"
            R"("plain":{"value":"v"},"secret-empty":{"value":"","source":"default"},)"
            R"("secret-key":{"value":"secret","source":"cmdline"}}})");
}

// Each failing status keeps its Response, leaves the token out of the error and makes no second
// request.
TEST_F(CloudTest, FailingAnswers) {
  struct Case {
    const char* what;
    Fault fault;
    int code;
    std::string errPart;
  };
  const Case cases[] = {
      {"404", {.status = 404}, 404, "HTTP Status Code: 404 Not Found [sending "},
      {"500", {.status = 500}, 500, "HTTP Status Code: 500 Internal Server Error [sending "},
      {"302 is not followed",
       {.status = 302, .location = "https://127.0.0.1:1/elsewhere"},
       302,
       "api-client does not follow HTTP redirects"},
      {"302 without a place to go", {.status = 302}, 302, "HTTP Status Code: 302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.ClearScripts();
    Fault f = c.fault;
    // times = 1 limits the fault to one answer, so later requests are answered normally.
    f.times = 1;
    cloud.Script("", f);
    size_t before = cloud.Calls().size();
    Event e{.UUID = "u"};
    auto r = client->Events.Create(e);
    ASSERT_FALSE(r.Ok());
    ASSERT_TRUE(r.Response);  // the answer comes beside the error
    EXPECT_EQ(r.Response->StatusCode, c.code);
    EXPECT_THAT(r.Err->Text(), HasSubstr(c.errPart));
    EXPECT_THAT(r.Err->Text(), ::testing::Not(HasSubstr(kToken)));
    EXPECT_EQ(cloud.Calls().size(), before + 1);  // no second request
  }
  // The byte count in the status text is the compressed body's.
  cloud.Script("", {.status = 404, .times = 1});
  // An empty list still sends a compressed "[]", so the quoted count is that body's raw size.
  auto r = client->Queries.BulkCreate({});
  ASSERT_FALSE(r.Ok());
  auto sent = cloud.Calls().back().raw.size();
  EXPECT_EQ(r.Err->Text(),
            "HTTP Status Code: 404 Not Found [sending " + std::to_string(sent) + " bytes]");
  // No warning, because a call that already failed reports no payload.
  EXPECT_TRUE(warnings->lines.empty());  // a failed call reports no payload
}

// An answer past the transport's bound is an error like any other, and the
// client holds none of it.
TEST_F(CloudTest, AnAnswerPastTheBoundIsAnError) {
  // 5 MiB is above the 4 MiB bound named in the error.
  cloud.Script("", {.body = std::string(5 << 20, 'x'), .times = 1});
  Event e{.UUID = "u"};
  auto r = client->Events.Create(e);
  ASSERT_FALSE(r.Ok());
  EXPECT_THAT(r.Err->Text(), HasSubstr(": answer body larger than 4194304 bytes"));
  EXPECT_TRUE(warnings->lines.empty());
  // The failed answer leaves nothing behind to disturb the next call.
  EXPECT_TRUE(client->Events.Create(e).Ok());  // the next answer is read as usual
}

// 299 is the last status that succeeds.
TEST_F(CloudTest, SuccessEndsAt299) {
  // Both sides of the boundary: 299 succeeds, 300 fails with its status text.
  for (int status : {299, 300}) {
    SCOPED_TRACE(status);
    cloud.ClearScripts();
    cloud.Script("", {.status = status, .times = 1});
    Event e{.UUID = "u"};
    auto r = client->Events.Create(e);
    ASSERT_TRUE(r.Response);
    EXPECT_EQ(r.Response->StatusCode, status);
    if (status == 299) {
      EXPECT_TRUE(r.Ok()) << r.Err->Text();
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_THAT(r.Err->Text(), ::testing::StartsWith("HTTP Status Code: 300 "));
    }
  }
}

TEST_F(CloudTest, RefusedTokenIsA401) {
  // A second client with a token the cloud does not accept.
  auto other = NewClient("wrong-token");
  auto r = other->Agents.CheckIn(1, "a", 1, "v", 0, "", 0, {});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Response->StatusCode, 401);
  EXPECT_THAT(r.Err->Text(), ::testing::StartsWith("HTTP Status Code: 401 Unauthorized"));
}

TEST_F(CloudTest, TimeOutsAndDroppedConnections) {
  // 300 ms against a 5 s delay makes the transport time out.
  client->SetTimeout(std::chrono::milliseconds(300));
  cloud.Script(testing::fakecloud::kCheckin, {.delay = std::chrono::seconds(5), .times = 1});
  auto r = client->Agents.CheckIn(1, "a", 1, "v", 0, "", 0, {});
  ASSERT_FALSE(r.Ok());
  // No Response when no answer came.
  EXPECT_FALSE(r.Response);
  EXPECT_TRUE(r.Err->Is(xnet::ErrClientTimeout())) << r.Err->Text();
  // The method name comes from the transport, not from opName.
  EXPECT_THAT(r.Err->Text(), HasSubstr("Post \"https://127.0.0.1:"));

  cloud.Script(testing::fakecloud::kCheckin, {.drop = true, .times = 1});
  r = client->Agents.CheckIn(1, "a", 1, "v", 0, "", 0, {});
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(r.Response);

  // Every request that went out is counted, failed or not.
  auto t = client->GetStats();
  // Both failed requests count, since counting follows Do whatever its outcome.
  EXPECT_EQ(t.Requests, 2u);
}

// A failed exchange names its method and address once, as the transport
// gave them, whatever failed under it.
TEST_F(CloudTest, TransportErrorsNameTheAddressOnce) {
  client->SetTimeout(std::chrono::milliseconds(300));
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    // Searching from at + 1 also counts overlapping matches.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // Every request address starts with this text, so each error should contain it exactly once.
  const std::string url = cloud.BaseURL() + "/v2/";
  struct Case {
    const char* name;
    std::function<void()> fault;
  } cases[] = {
      {"time-out",
       [&] {
         // A 1 s delay is past the 300 ms time-out set above.
         cloud.Script(testing::fakecloud::kGetConfig,
                      {.delay = std::chrono::seconds(1), .times = 1});
       }},
      {"dropped",
       [&] { cloud.Script(testing::fakecloud::kGetConfig, {.drop = true, .times = 1}); }},
      {"refused", [&] { cloud.Stop(); }},
  };
  // Each case's error must start with "Get" and the address, and name each once.
  for (const Case& c : cases) {
    c.fault();
    auto r = client->Agents.GetConfig(7, "qm-redis-query");
    ASSERT_FALSE(r.Ok()) << c.name;
    const std::string text = r.Err->Text();
    EXPECT_TRUE(text.starts_with("Get \"" + url)) << c.name << ": " << text;
    EXPECT_EQ(count(text, url), 1u) << c.name << ": " << text;
    EXPECT_EQ(count(text, "Get \""), 1u) << c.name << ": " << text;
  }
}

TEST_F(CloudTest, DryRunSendsNoWritesButFetches) {
  // Writes then answer locally and skip counting; reads still go out.
  client->SetReadOnly(true);
  Event e;
  auto before = GetStats();
  std::vector<Reply> writes = {client->Agents.CheckIn(1, "a", 1, "v", 0, "", 0, {}),
                               client->Events.Create(e), client->Queries.BulkCreate({{}})};
  for (const auto& r : writes) {
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.Response->StatusCode, 200);
    EXPECT_EQ(r.Response->Status, "200 OK");
  }
  EXPECT_EQ(cloud.Calls().size(), 0u);
  // Nothing even connected, and the global request total is unchanged.
  EXPECT_EQ(cloud.Accepted(), 0u);
  EXPECT_EQ(GetStats().Requests, before.Requests);
  // A GET still reaches the cloud in read-only mode.
  auto cfg = client->Agents.GetConfig(1, "a");
  ASSERT_TRUE(cfg.Ok());
  EXPECT_EQ(cloud.Calls().size(), 1u);
}

TEST_F(CloudTest, UnexpectedPayloadIsCutAndMasked) {
  std::string body = "{}";
  // Even "{}" is reported, because CheckIn reads no answer.
  cloud.Script(testing::fakecloud::kCheckin, {.body = body, .times = 1});
  ASSERT_TRUE(client->Agents.CheckIn(3, "qm-redis-query", 1, "v", 0, "", 0, {}).Ok());
  std::string long120(120, 'x');
  // A tab and a non-ASCII byte, both shown as '.'.
  long120[1] = '\t';
  long120[2] = '\xc3';
  cloud.Script(testing::fakecloud::kCheckin, {.body = long120, .times = 1});
  ASSERT_TRUE(client->Agents.CheckIn(3, "qm-redis-query", 1, "v", 0, "", 0, {}).Ok());
  ASSERT_EQ(warnings->lines.size(), 2u);
  EXPECT_EQ(warnings->lines[0],
            R"(POST /hosts/3/agents/qm-redis-query/checkin unexpected payload[2] "{}")");
  // 120 bytes cut to 50: "x", two dots, then 47 'x'.
  EXPECT_EQ(warnings->lines[1],
            "POST /hosts/3/agents/qm-redis-query/checkin unexpected payload[120] \"x.." +
                std::string(47, 'x') + "\"");
}

// The configuration answer read in one pass: the wanted names kept (the
// last of a repeated one), every other member checked as strictly, and the
// errors a JSON decoder gives.
TEST(DecodeTextObjectTest, KeepsWantedNamesAndChecksTheRest) {
  using Texts = std::map<std::string, std::string>;
  // Only names starting with "w" are kept; the others are checked but not stored.
  const auto wanted = [](std::string_view n) { return n.starts_with("w"); };
  struct Case {
    std::string body;
    Texts want;
    std::string err;  // empty: no error
  } cases[] = {
      {R"({"w1":"a","u1":"b","w2":"c","w1":"d"})", {{"w1", "d"}, {"w2", "c"}}, ""},
      {"null", {}, ""},
      {"{}", {}, ""},
      {R"({"w1":"a","u1":1})", {}, "json: cannot unmarshal number into Go value of type string"},
      {R"({"u1":{"w2":"x"},"w1":"a"})",
       {},
       "json: cannot unmarshal object into Go value of type string"},
      {R"({"w1":["a"]})", {}, "json: cannot unmarshal array into Go value of type string"},
      {R"({"w1":null})", {}, "json: cannot unmarshal null into Go value of type string"},
      {R"(["w1","a"])", {}, "json: cannot unmarshal array into Go value of type map[string]string"},
      {R"("w1")", {}, "json: cannot unmarshal string into Go value of type map[string]string"},
      {"true", {}, "json: cannot unmarshal boolean into Go value of type map[string]string"},
      // The parser's error wins over a type error before it.
      {R"({"u1":1,"w1":"a")",
       {},
       "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while "
       "parsing object - unexpected end of input; expected '}'"},
      {R"({"u1":1e400})", {}, "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    // The stale entry shows that success adds to the map without clearing it, while failure
    // empties it.
    Texts got{{"stale", "x"}};
    auto st = DecodeTextObject(c.body, wanted, &got);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << c.body << ": " << st.error().Text();
      got.erase("stale");
    } else {
      ASSERT_FALSE(st) << c.body;
      EXPECT_EQ(st.error().Text(), c.err) << c.body;
      EXPECT_TRUE(got.empty()) << c.body;  // nothing of a refused answer
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
  // With no filter every name is kept.
  Texts all;
  ASSERT_TRUE(DecodeTextObject(R"({"a":"1","b":"2"})", {}, &all));
  EXPECT_EQ(all, (Texts{{"a", "1"}, {"b", "2"}}));
}

TEST_F(CloudTest, BadConfigAnswerIsAnError) {
  // A number where a string must stand, then an unfinished object; both fail.
  cloud.Script(testing::fakecloud::kGetConfig, {.body = R"({"a":1})", .times = 1});
  auto r = client->Agents.GetConfig(1, "a");
  EXPECT_FALSE(r.Ok());
  cloud.Script(testing::fakecloud::kGetConfig, {.body = "{", .times = 1});
  EXPECT_FALSE(client->Agents.GetConfig(1, "a").Ok());
  // Refused before it is parsed: walking it would overflow the stack.
  const std::string deep = R"({"a":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  cloud.Script(testing::fakecloud::kGetConfig, {.body = deep, .times = 1});
  auto nested = client->Agents.GetConfig(1, "a");
  ASSERT_FALSE(nested.Ok());
  EXPECT_EQ(nested.Err->Text(), "JSON nested deeper than 64 levels");
}

TEST_F(CloudTest, TrafficBySegmentOverAllClients) {
  // Totals are process-wide, so only the growth is compared.
  auto before = GetStats();
  Event e{.UUID = "u"};
  ASSERT_TRUE(client->Agents.CheckIn(1, "a", 1, "v", 0, "", 0, {}).Ok());
  ASSERT_TRUE(client->Events.Create(e).Ok());
  auto calls = cloud.Calls();
  auto after = GetStats();
  EXPECT_EQ(after.Requests - before.Requests, 2u);
  // Segment bytes equal the raw request body sizes the cloud received.
  EXPECT_EQ(after.BySegment["hosts"] - before.BySegment["hosts"], calls[0].raw.size());
  EXPECT_EQ(after.BySegment["events"] - before.BySegment["events"], calls[1].raw.size());
  EXPECT_EQ(after.Bytes - before.Bytes, calls[0].raw.size() + calls[1].raw.size());
  auto mine = client->GetStats();
  // The client's own counter sees just its two requests.
  EXPECT_EQ(mine.Requests, 2u);
}

TEST(PathSegment, Table) {
  // Each case follows from the leading slash and the next slash, as PathSegment computes.
  const std::pair<const char*, const char*> cases[] = {
      {"/hosts/1/agents/a/checkin", "hosts"},
      {"/events", "events"},
      {"/queries", "queries"},
      {"/", "_"},
      {"", "_"},
      {"x/y", "_"},
      {"//x", "_"},
      {"/a", "a"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(PathSegment(path), want) << path;
}

TEST(Client, MalformedBaseAddressSendsNothing) {
  // The previous base URL is kept and put back before any assertion can end the test.
  auto prev = SetBaseURL("ftp://127.0.0.1:1/api");
  auto c = NewClient("t");
  auto r = c->Queries.BulkCreate({});
  SetBaseURL(prev);
  ASSERT_FALSE(r.Ok());
  EXPECT_THAT(r.Err->Text(), HasSubstr("unsupported protocol scheme"));
  // Refused before Do, so nothing is counted.
  EXPECT_EQ(c->GetStats().Requests, 0u);
}

TEST(Client, TokenThatWouldSplitTheHeaderIsRefusedUnshown) {
  auto prev = SetBaseURL("https://127.0.0.1:1/api");
  // A token with CR LF, which would split the header block.
  auto c = NewClient("abc\r\nX-Evil: 1");
  auto r = c->Queries.BulkCreate({});
  SetBaseURL(prev);
  ASSERT_FALSE(r.Ok());
  // The error names the header but not its value, so the token is not shown.
  EXPECT_EQ(r.Err->Text(), "net/http: invalid header field value for \"Authorization\"");
}

TEST(Gzip, RoundTripAndBadStreams) {
  std::string text(10000, 'a');
  auto z = Gzip(text);
  ASSERT_TRUE(z);
  EXPECT_LT(z->size(), text.size());
  auto back = Gunzip(*z);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
  // Without its last four bytes the gzip trailer is incomplete, so decompression fails.
  EXPECT_FALSE(Gunzip(z->substr(0, z->size() - 4)));
  EXPECT_FALSE(Gunzip("not gzip"));
}

}  // namespace
}  // namespace qm::api_client
