/*
 * Pins the exact JSON text of each record and checks that Decode reads that text back to an equal
 * record. The cases cover key order, fields left out at their zero value, uint64 values as decimal
 * text, bytes as base64, sorted map keys, and Json and optional members. Further tests check that
 * invalid UTF-8 is replaced rather than rejected. They also check that Decode reports wrong types,
 * bad decimals, bad base64 and broken JSON as failures. A small base64 table is checked in both
 * directions.
 */
#include "api-client/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qm::api_client {
namespace {

// Each case builds Json through to_json and compares the compact Encode text, so a missing key
// shows that its omit rule fired.
TEST(Records, KeysInOrderAndEmptyFieldsLeftOut) {
  struct Case {
    const char* what;
    Json j;
    std::string want;
  };
  // Sets every Event field to a non-zero value, so no omit rule applies and all 17 keys appear.
  Event full;
  full.Start = 1700000000;
  full.UUID = "0123456789abcdef0123456789abcdef";
  full.Host = 42;
  full.Type = "Agent Startup";
  full.Category = "c";
  full.Group = "system";
  full.Metric = "m";
  full.Duration = 1.5;
  full.Level = "info";
  full.Score = 0.25;
  full.Digest = 7;
  full.Message = "hi";
  full.Meta = "x";
  full.Action = "a";
  full.Alert = 3;
  full.Internal = true;
  full.Resolved = true;
  QuerySample qs;
  // The largest uint64 must come out as the exact 20-digit string under "query".
  qs.Query = 18446744073709551615ull;
  // Six bytes, including 0xff, which is not valid UTF-8; 4*((6+2)/3) = 8 base64 characters with no
  // padding.
  qs.Text = "GET \x01\xff";
  qs.Ts = 5;
  qs.Latency = 0.5;
  // In the empty event, category, action, alert, internal and resolved are gone, while digest
  // stays as "0" because Decimal has no omit rule; doubles dump as 0.0. In the config case,
  // "api-token" sorts ahead of "z", and z keeps only its value because its source is empty and
  // sensitive is false. In the sample, Internal, the null Plan and the absent ExplainError are
  // missing, while the empty FailedRules list appears as [].
  const Case cases[] = {
      {"empty event", Json(Event{}),
       R"({"start":0,"uuid":"","host":0,"type":"","group":"","metric":"","duration":0.0,)"
       R"("level":"","score":0.0,"digest":"0","message":"","meta":""})"},
      {"full event", Json(full),
       R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":42,)"
       R"("type":"Agent Startup","category":"c","group":"system","metric":"m","duration":1.5,)"
       R"("level":"info","score":0.25,"digest":"7","message":"hi","meta":"x","action":"a",)"
       R"("alert":3,"internal":true,"resolved":true})"},
      {"largest query id",
       Json(Query{std::numeric_limits<std::uint64_t>::max(), 9, "redis", "GET ?"}),
       R"({"id":"18446744073709551615","created":9,"type":"redis","digest":"GET ?"})"},
      {"feature without attributes",
       Json(AgentFeature{"Query Metrics", "d", "Ok", "info", "", {}, 3}),
       R"({"name":"Query Metrics","description":"d","state":"Ok","severity":"info","extra":"","ts":3})"},
      {"feature attributes sorted",
       Json(AgentFeature{"f", "", "Ok", "info", "", {{"b", "2"}, {"a", "1"}}, 0}),
       R"({"name":"f","description":"","state":"Ok","severity":"info","extra":"",)"
       R"("attributes":{"a":"1","b":"2"},"ts":0})"},
      {"config data",
       Json(ConfigData{{{"z", {"1", "", false}}, {"api-token", {"", "cmdline", true}}}}),
       R"({"Elems":{"api-token":{"value":"","source":"cmdline","sensitive":true},"z":{"value":"1"}}})"},
      {"check-in", Json(AgentStatus{12, "1.7.919", 100, "", 160, {{"Pcap", "OK", "", 150}}}),
       R"({"pid":12,"version":"1.7.919","started":100,"sha":"","ts":160,)"
       R"("tasks":[{"name":"Pcap","status":"OK","event":"","ts":150}]})"},
      {"check-in without tasks", Json(AgentStatus{}),
       R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":[]})"},
      {"sample: text as base64, internal never written", Json(qs),
       R"({"query":"18446744073709551615","db":"","user":"","origin":"","applicationName":"",)"
       R"("host":0,"ts":5,"latency":0.5,"text":"R0VUIAH/","truncated":false,"FailedRules":[]})"},
  };
  // Checks only the text; reading back is covered by expectGolden.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.j), c.want) << c.what;
}

// Sets every optional sample field, checks that they appear in field order, and then checks that
// Decode gives back an equal sample.
TEST(Records, SampleOptionalFieldsAndRoundTrip) {
  QuerySample s;
  s.Query = 1;
  s.Database = "0";
  s.User = "default";
  s.Origin = "127.0.0.1:5000";
  s.ApplicationName = "app";
  s.Host = 9;
  s.Ts = 77;
  s.Latency = 0.001;
  // The length 8 is needed because the literal holds a zero byte at index 6, which would otherwise
  // end the string.
  s.Text = std::string("SET k \0v", 8);
  s.Truncated = true;
  s.SampleError = "e";
  s.SampleWarnings = 2;
  s.Plan = Json{{"p", 1}};
  // The empty message of r1 is omitted, so it is written as {"id":"r1"}.
  s.FailedRules = {{"r1", ""}, {"r2", "why"}};
  s.ExplainError = ExplainError{5, "five", "m"};
  s.ConnectionId = "c1";
  s.Internal = {{"k", "v"}};
  s.TextEmptyReason = "none";
  std::string text = Encode(Json(s));
  // One substring covers the optional keys in order; the fields before them are checked in the
  // golden test.
  EXPECT_NE(text.find(R"("sampleerror":"e","samplewarnings":2,"plan":{"p":1},)"
                      R"("FailedRules":[{"id":"r1"},{"id":"r2","message":"why"}],)"
                      R"("explainError":{"code":5,"codeStr":"five","message":"m"},)"
                      R"("connectionId":"c1","textEmptyReason":"none"})"),
            std::string::npos)
      << text;
  auto back = Decode<QuerySample>(text);
  ASSERT_TRUE(back) << back.error().Text();
  // The reader never fills Internal, so the decoded sample has it empty and the original must be
  // cleared for equality to hold.
  s.Internal.clear();  // not carried by JSON
  EXPECT_EQ(*back, s);
}

// The exact text the cloud stores for every record, with every field set and
// with every field zero, and the same record read back from that text.
template <typename T>
void expectGolden(const char* what, const T& v, std::string_view want) {
  // Checks both directions: the record must encode to exactly want, and want must decode to a
  // record equal under the defaulted operator==. An omitted key reads back as the member's
  // default, so all-zero records round-trip too.
  SCOPED_TRACE(what);
  EXPECT_EQ(Encode(Json(v)), want);
  auto back = Decode<T>(want);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, v);
}

TEST(Records, GoldenTextsRoundTrip) {
  expectGolden("task", AgentTaskStatus{"Pcap", "Error", "no device", 150},
               R"({"name":"Pcap","status":"Error","event":"no device","ts":150})");
  expectGolden("zero task", AgentTaskStatus{}, R"({"name":"","status":"","event":"","ts":0})");
  expectGolden(
      "check-in",
      AgentStatus{
          12, "1.7.919", 100, "abc", 160, {{"Pcap", "OK", "", 150}, {"Api", "Warn", "slow", 155}}},
      R"({"pid":12,"version":"1.7.919","started":100,"sha":"abc","ts":160,"tasks":[)"
      R"({"name":"Pcap","status":"OK","event":"","ts":150},)"
      R"({"name":"Api","status":"Warn","event":"slow","ts":155}]})");
  expectGolden("zero check-in", AgentStatus{},
               R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":[]})");
  expectGolden("feature", AgentFeature{"f", "d", "Failed", "error", "why", {{"a", "1"}}, 3},
               R"({"name":"f","description":"d","state":"Failed","severity":"error",)"
               R"("extra":"why","attributes":{"a":"1"},"ts":3})");
  expectGolden("zero feature", AgentFeature{},
               R"({"name":"","description":"","state":"","severity":"","extra":"","ts":0})");
  // Host has no Decimal rule, so the same maximum value is a bare JSON number, while Digest
  // becomes the string "18446744073709551615".
  const Event event{.Start = 1700000000,
                    .UUID = "0123456789abcdef0123456789abcdef",
                    .Host = 18446744073709551615ull,
                    .Type = "Agent Startup",
                    .Category = "c",
                    .Group = "system",
                    .Metric = "m",
                    .Duration = 1.5,
                    .Level = "info",
                    .Score = 0.25,
                    .Digest = 18446744073709551615ull,
                    .Message = "hi",
                    .Meta = "x",
                    .Action = "a",
                    .Alert = 3,
                    .Internal = true,
                    .Resolved = true};
  expectGolden("event", event,
               R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef",)"
               R"("host":18446744073709551615,"type":"Agent Startup","category":"c",)"
               R"("group":"system","metric":"m","duration":1.5,"level":"info","score":0.25,)"
               R"("digest":"18446744073709551615","message":"hi","meta":"x","action":"a",)"
               R"("alert":3,"internal":true,"resolved":true})");
  expectGolden("zero event", Event{},
               R"({"start":0,"uuid":"","host":0,"type":"","group":"","metric":"",)"
               R"("duration":0.0,"level":"","score":0.0,"digest":"0","message":"","meta":""})");
  expectGolden("option", ConfigElem{"v", "api", true},
               R"({"value":"v","source":"api","sensitive":true})");
  // The empty source and the false sensitive are both omitted, leaving only value.
  expectGolden("zero option", ConfigElem{}, R"({"value":""})");
  // b is listed first but written second because std::map sorts its keys.
  expectGolden("options", ConfigData{{{"b", {"2", "", false}}, {"a", {"1", "cmdline", false}}}},
               R"({"Elems":{"a":{"value":"1","source":"cmdline"},"b":{"value":"2"}}})");
  expectGolden("zero options", ConfigData{}, R"({"Elems":{}})");
  expectGolden("query", Query{7, 9, "redis", "GET ?"},
               R"({"id":"7","created":9,"type":"redis","digest":"GET ?"})");
  expectGolden("zero query", Query{}, R"({"id":"0","created":0,"type":"","digest":""})");
  expectGolden("rule", RuleResult{"r", "m"}, R"({"id":"r","message":"m"})");
  expectGolden("zero rule", RuleResult{}, R"({"id":""})");
  expectGolden("explain error", ExplainError{-5, "five", "m"},
               R"({"code":-5,"codeStr":"five","message":"m"})");
  expectGolden("zero explain error", ExplainError{}, R"({"code":0,"codeStr":"","message":""})");
  // Text is 8 bytes, including a zero byte and 0xff: 4*((8+2)/3) = 12 characters, with one "="
  // because 8 bytes leave 2 in the last group. Plan may be any JSON, and an array round-trips as
  // it is.
  const QuerySample sample{.Query = 18446744073709551615ull,
                           .Database = "0",
                           .User = "default",
                           .Origin = "127.0.0.1:5000",
                           .ApplicationName = "app",
                           .Host = 9,
                           .Ts = 77,
                           .Latency = 0.001,
                           .Text = std::string("SET k \0\xff", 8),
                           .Truncated = true,
                           .SampleError = "e",
                           .SampleWarnings = 2,
                           .Plan = Json::array({1, "two"}),
                           .FailedRules = {{"r1", ""}, {"r2", "why"}},
                           .ExplainError = api_client::ExplainError{},
                           .ConnectionId = "c1",
                           .Internal = {},
                           .TextEmptyReason = "none"};
  // ExplainError holds all-zero fields but is present, so it is written in full; the omit rule
  // looks only at whether the optional has a value.
  expectGolden("sample", sample,
               R"({"query":"18446744073709551615","db":"0","user":"default",)"
               R"("origin":"127.0.0.1:5000","applicationName":"app","host":9,"ts":77,)"
               R"("latency":0.001,"text":"U0VUIGsgAP8=","truncated":true,"sampleerror":"e",)"
               R"("samplewarnings":2,"plan":[1,"two"],)"
               R"("FailedRules":[{"id":"r1"},{"id":"r2","message":"why"}],)"
               R"("explainError":{"code":0,"codeStr":"","message":""},)"
               R"("connectionId":"c1","textEmptyReason":"none"})");
  // Every omitted sample field is gone, the query id is "0", and text is "" because empty bytes
  // encode to empty text.
  expectGolden("zero sample", QuerySample{},
               R"({"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,)"
               R"("ts":0,"latency":0.0,"text":"","truncated":false,"FailedRules":[]})");
}

// \xc3 starts a two-byte sequence that \x28 cannot continue, so Encode writes EF BF BD (U+FFFD)
// for the lone \xc3 and keeps the "(" that follows.
TEST(Records, InvalidUTF8IsReplacedNotAnError) {
  Event e;
  e.Message = "bad \xc3\x28 byte";
  EXPECT_NE(Encode(Json(e)).find("\"message\":\"bad \xef\xbf\xbd( byte\""), std::string::npos);
}

TEST(Records, DecodeRefusesWrongTypes) {
  // get_ref on a number throws type_error inside the reader, and Decode catches it and returns a
  // failure.
  EXPECT_FALSE(Decode<Query>(R"({"id":12})"));    // a number, not decimal text
  // from_chars for an unsigned type does not accept the minus sign.
  EXPECT_FALSE(Decode<Query>(R"({"id":"-1"})"));  // not unsigned
  // One past the uint64 maximum, which from_chars reports as out of range.
  EXPECT_FALSE(Decode<Query>(R"({"id":"18446744073709551616"})"));
  // Three characters fail the FromBase64 length check, and the reader throws with the key in
  // front.
  EXPECT_FALSE(Decode<QuerySample>(R"({"text":"***"})"));  // not base64
  // Truncated JSON fails before any field is read.
  EXPECT_FALSE(Decode<Event>("{"));
  // The absent keys leave their defaults; only id and digest are read.
  auto q = Decode<Query>(R"({"id":"12","digest":"x"})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Id, 12u);
}

TEST(Base64, Table) {
  // The inputs of 0 to 3 bytes cover empty text, two "=", one "=" and an exact group; the last
  // pair holds a zero byte and 0xff.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64(bytes), text);
    auto back = FromBase64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  // Three characters is not a multiple of 4.
  EXPECT_FALSE(FromBase64("Zg="));
  // The length is right, but "!" is not in the base64 alphabet, so the block decoder returns a
  // negative count.
  EXPECT_FALSE(FromBase64("Z!=="));
}

}  // namespace
}  // namespace qm::api_client
