/*
 * Tests the record-stream encoding and reading in both directions. Encoder calls and Writer
 * messages are compared byte for byte with hex strings. A Reader is fed in 7-byte pieces and
 * drives a NoteSink that logs every field it accepts. Input streams come from the sibling peer's
 * Emit, from frames built by hand, or from our own Writer. The peer's Decode checks that what we
 * write can be read back. Tests that use the peer are gated by REQUIRE_PEER.
 */
#include "queryagent/recstream/recstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "queryagent/recstream/records.h"
#include "runtime/format.h"
#include "testing/needs/needs.h"
#include "testing/siblingpeer/siblingpeer.h"

namespace qm::queryagent::recstream {
namespace {

// Renders each byte as two uppercase hex digits separated by single spaces, so "GET" becomes "47
// 45 54" and an empty input gives "". Iterating as unsigned char keeps bytes above 0x7F from
// turning negative before the cast.
std::string hex(std::string_view b) {
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += runtime::Format("%02X", static_cast<int64_t>(c));
  }
  return s;
}

// Does the reverse of hex: spaces are skipped and each two-character pair is parsed as one base-16
// byte. The loop condition reduces to i < h.size(), so a lone last digit is parsed on its own.
// std::stoi throws on text that is not hex.
std::string unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size() + 1 && i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return s;
}

// Each case appends to a fresh string, so the bytes one encoder call produces are checked alone,
// with no earlier output mixed in.
TEST(NumbersTest, FormsOfUnsignedSignedAndFloat) {
  struct Case {
    std::string want;
    std::function<void(std::string&)> append;
  };
  const Case cases[] = {
      {"00", [](std::string& o) { AppendUint(o, 0); }},
      {"07", [](std::string& o) { AppendUint(o, 7); }},
      {"7F", [](std::string& o) { AppendUint(o, 127); }},
      {"FF 80", [](std::string& o) { AppendUint(o, 128); }},
      {"FE 01 00", [](std::string& o) { AppendUint(o, 256); }},
      {"FE 03 E8", [](std::string& o) { AppendUint(o, 1000); }},
      {"F8 FF FF FF FF FF FF FF FF", [](std::string& o) { AppendUint(o, UINT64_MAX); }},
      {"2C", [](std::string& o) { AppendInt(o, 22); }},
      {"FE 01 01", [](std::string& o) { AppendInt(o, -129); }},
      {"FF 82", [](std::string& o) { AppendInt(o, 65); }},
      {"FF 81", [](std::string& o) { AppendInt(o, -65); }},
      {"01", [](std::string& o) { AppendInt(o, -1); }},
      {"F8 FF FF FF FF FF FF FF FF", [](std::string& o) { AppendInt(o, INT64_MIN); }},
      {"FE 31 40", [](std::string& o) { AppendFloat(o, 17.0); }},
      {"FE E0 3F", [](std::string& o) { AppendFloat(o, 0.5); }},
      {"03 47 45 54", [](std::string& o) { AppendBytes(o, "GET"); }},
  };
  for (const Case& c : cases) {
    std::string out;
    c.append(out);
    EXPECT_EQ(hex(out), c.want);
  }
}

// Every message a writer sends, in order.
struct Capture {
  std::vector<std::string> msgs;
  // Each send is stored as its own entry, so tests can see where messages begin and end. The
  // callback captures `this`, so the Capture must outlive every Writer it hands out.
  Writer writer() {
    return Writer([this](std::span<const uint8_t> b) -> runtime::Status {
      msgs.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    });
  }
  // Concatenates the messages in send order, which gives the byte stream a Reader or the peer
  // expects.
  std::string all() const {
    std::string s;
    for (auto& m : msgs) s += m;
    return s;
  }
};

// Sending every QuerySampleDefinitions entry must produce exactly five messages. The first must be
// 272 bytes, with a fixed prefix, the name and a fixed suffix.
TEST(DefinitionsTest, QuerySampleDefinitionsHaveTheirFixedBytes) {
  Capture cap;
  Writer w = cap.writer();
  for (const TypeDef& t : QuerySampleDefinitions()) ASSERT_TRUE(w.Define(t).has_value());
  ASSERT_EQ(cap.msgs.size(), 5u);
  const std::string& first = cap.msgs[0];
  EXPECT_EQ(first.size(), 272u);
  EXPECT_EQ(hex(first.substr(0, 9)), "FE 01 0D FF 81 03 01 01 0B");
  EXPECT_EQ(first.substr(9, 11), "QuerySample");
  // Then the id 65, the 18 field entries, and the ends of the three records.
  EXPECT_EQ(hex(first.substr(20, 5)), "01 FF 82 00 01");
  EXPECT_EQ(hex(first.substr(25, 1)), "12");
  EXPECT_EQ(hex(first.substr(first.size() - 3)), "00 00 00");
  // RuleResult has no name: its common part holds only the id.
  EXPECT_EQ(hex(cap.msgs[2]),
            "1F FF 83 03 01 02 FF 84 00 01 02 01 02 49 64 01 0C 00 01 07 "
            "4D 65 73 73 61 67 65 01 0C 00 00 00");
  // Definition ids in sending order: -65, -67, -66, -68, -69.
  std::vector<std::string> ids;
  for (auto& m : cap.msgs) {
    // Skips the message count to reach the type id. A first byte below 0x80 is a one-byte count.
    // Otherwise 256 minus that byte is the number of count bytes that follow: FE gives 1 + 2 = 3
    // bytes skipped.
    size_t skip = static_cast<uint8_t>(m[0]) < 0x80 ? 1 : 1 + (256 - static_cast<uint8_t>(m[0]));
    ids.push_back(hex(m.substr(skip, 2)));
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("FF 81", "FF 85", "FF 83", "FF 87", "FF 89"));
}

// A mix of set and zero-valued fields is written into one item. The single framed message sent for
// kQuerySampleId is then compared with a fixed byte string.
TEST(DefinitionsTest, SampleValueWritesOnlyItsNonZeroFields) {
  std::string item;
  StructWriter s(item);
  s.Uint(kQuery, 5);
  s.Bytes(kDatabase, "");
  s.Uint(kHost, 7);
  s.Uint(kTs, 1000);
  s.Float(kLatency, 0.5);
  s.Bytes(kText, "GET k");
  s.Bool(kTruncated, false);
  s.End();
  Capture cap;
  ASSERT_TRUE(cap.writer().Value(kQuerySampleId, item).has_value());
  EXPECT_EQ(hex(cap.msgs.at(0)),
            "16 FF 82 01 05 05 07 01 FE 03 E8 01 FE E0 3F 01 05 47 45 54 20 6B 00");
}

// A record sink that notes every field it is given.
struct NoteSink : RecordSink {
  std::vector<std::string> seen;
  // Accepts five field names, each with a fixed kind. For any other name it returns nullopt, which
  // tells the reader to skip that field.
  std::optional<FieldKind> Want(std::string_view name) override {
    if (name == "Type") return FieldKind::kUint;
    if (name == "Name" || name == "Value") return FieldKind::kText;
    if (name == "Before") return FieldKind::kInt;
    if (name == "After") return FieldKind::kBool;
    return std::nullopt;
  }
  runtime::Status SetUint(std::string_view n, uint64_t v) override {
    // Fails for values above 255. Its text, "<name> <value> out of range", is the error the
    // "type300" case expects to end the stream.
    if (v > 255) return runtime::Fail(runtime::Format("%s %d out of range", n, v));
    seen.push_back(runtime::Format("%s=%d", n, v));
    return {};
  }
  runtime::Status SetInt(std::string_view n, int64_t v) override {
    seen.push_back(runtime::Format("%s=%d", n, v));
    return {};
  }
  runtime::Status SetBool(std::string_view n, bool v) override {
    seen.push_back(runtime::Format("%s=%t", n, v));
    return {};
  }
  runtime::Status SetText(std::string_view n, std::string_view v) override {
    // Texts longer than 20 bytes are shortened to their first three characters, "..." and their
    // length, so 300 'v' bytes become "vvv...300".
    seen.push_back(runtime::Format(
        "%s=%s", n,
        v.size() > 20 ? std::string(v.substr(0, 3)) + "..." + std::to_string(v.size())
                      : std::string(v)));
    return {};
  }
};

// Feeds `bytes` to a reader in pieces of `chunk` bytes.
Reader readerOver(const std::string& bytes, size_t chunk = 7) {
  // The position lives in a shared_ptr so every copy of the callback advances the same cursor.
  auto pos = std::make_shared<size_t>(0);
  return Reader([bytes, pos, chunk](std::span<uint8_t> buf) -> runtime::Result<size_t> {
    if (*pos == bytes.size()) return runtime::Fail(runtime::ErrEOF());
    // Each read hands out at most `chunk` bytes, limited also by buffer room and the bytes left.
    // Messages therefore arrive split across calls: a 272-byte message needs at least 39 reads of
    // 7.
    size_t n = std::min({chunk, buf.size(), bytes.size() - *pos});
    std::memcpy(buf.data(), bytes.data() + *pos, n);
    *pos += n;
    return n;
  });
}

// All records of a stream, and the error that ended it.
std::vector<std::string> readAll(const std::string& bytes, std::string* err) {
  // Uses a fresh NoteSink per Read so each entry holds the fields of one record only. The loop
  // ends only on an error, whose text is stored in *err, where "EOF" marks a clean end of the
  // stream.
  Reader r = readerOver(bytes);
  std::vector<std::string> recs;
  for (;;) {
    NoteSink sink;
    auto st = r.Read(sink);
    if (!st) {
      *err = st.error().Text();
      // The reader is spent: the same error again.
      NoteSink again;
      // A second Read after the failure must report the same error text.
      EXPECT_EQ(r.Read(again).error().Text(), *err);
      return recs;
    }
    std::string joined;
    for (auto& f : sink.seen) joined += (joined.empty() ? "" : " ") + f;
    recs.push_back(joined);
  }
}

#define REQUIRE_PEER() QM_NEED(testing::siblingpeer::Problem())

TEST(ReaderTest, ReadsRecordsThatGoWrote) {
  REQUIRE_PEER();
  // Record order and field values must match what Emit("agentdata") produces. The UTF-8 name
  // arrives as raw bytes, and the 5000-byte value is shortened by SetText.
  auto bytes = testing::siblingpeer::Emit("agentdata");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  std::string err;
  auto recs = readAll(*bytes, &err);
  EXPECT_EQ(err, "EOF");
  EXPECT_THAT(recs, ::testing::ElementsAre("Type=1 Name=a Value=b", "Name=skipped",
                                           "Type=255 Name=name Value=value",
                                           "Type=2 Name=\xC3\xBCn\xC3\xAF Value=xxx...5000"));
}

TEST(ReaderTest, SkipsFieldsItDoesNotTakeOfEveryKind) {
  REQUIRE_PEER();
  // The "extra" stream carries fields NoteSink does not want. The records must still hold only the
  // wanted fields, and the reader must not fail.
  auto bytes = testing::siblingpeer::Emit("extra");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  std::string err;
  auto recs = readAll(*bytes, &err);
  EXPECT_EQ(err, "EOF");
  EXPECT_THAT(recs, ::testing::ElementsAre("Before=-3 Type=7 Name=n Value=v After=true",
                                           "Before=-3 Type=9 Name=n Value=v After=true"));
}

TEST(ReaderTest, StreamsItCannotTakeEndWithAnError) {
  REQUIRE_PEER();
  // Each stream must fail before any record is delivered. The first case shows that an error
  // returned by the sink itself ends the stream.
  const std::pair<const char*, const char*> cases[] = {
      {"type300", "Type 300 out of range"},
      {"wrongkind", "record stream: field Name has type 2, not the kind it is read as"},
      {"notrecord", "record stream: value is not a record"},
      {"iface", "record stream: interface values are not read"},
  };
  for (auto [name, want] : cases) {
    auto bytes = testing::siblingpeer::Emit(name);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    std::string err;
    auto recs = readAll(*bytes, &err);
    EXPECT_TRUE(recs.empty()) << name;
    EXPECT_EQ(err, want) << name;
  }
}

// One message: the count, the type id and the item.
std::string frame(int64_t id, const std::string& item) {
  // The count covers the id bytes plus the item but not itself. With id 65 encoded as "FF 82", a
  // one-byte item gets count 3.
  std::string head;
  AppendInt(head, id);
  std::string m;
  AppendUint(m, head.size() + item.size());
  return m + head + item;
}

std::string definition(const TypeDef& t) {
  std::string item;
  AppendTypeDef(item, t);
  // Definitions are framed under the negated type id, so type 65 goes out as -65.
  return frame(-t.id, item);
}

TEST(ReaderTest, HostileStreamsEndWithAnError) {
  // A record type 65 with one text field, for the value cases.
  const std::string rec = definition(RecordType("X", 65, {{"Name", kStringId}}));
  // A list type 70 whose elements are lists of its own type, and a record
  // 65 holding one: each level of the value is one more byte.
  const std::string selfList =
      definition(ListType("L", 70, 70)) + definition(RecordType("X", 65, {{"L", 70}}));
  // Forty-one "01" bytes, one more than the 40 appended. With the closing 00 this nests well past
  // the 33 levels that "33 levels are not" already refuses.
  std::string deep = "01";
  for (int i = 0; i < 40; ++i) deep += " 01";
  // A record 65 whose list holds `levels` lists in one another, the
  // innermost empty: its field, the counts, the record's end.
  auto nested = [&](int levels) {
    // `levels` "01" bytes, then two 00 bytes. nested(32) must read to a clean EOF while nested(33)
    // must fail, which pins the nesting bound between them.
    std::string v = "01";
    for (int i = 1; i < levels; ++i) v += " 01";
    return selfList + frame(65, unhex(v + " 00 00"));
  };
  std::string many;
  // Defines 1025 distinct list types with ids 64 through 1088. The error can then come only from
  // the number of definitions, not from a reserved or repeated id.
  for (int64_t id = 64; id < 64 + 1025; ++id) many += definition(ListType("", id, kIntId));
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
  };
  // Each case names the first error its stream must end with. readAll also checks that the error
  // repeats, and the records it returns are ignored here.
  const Case cases[] = {
      {"count of 2^30", unhex("FC 40 00 00 00 FF 81"),
       "record stream: message of 1073741824 bytes is too long"},
      {"count above our bound", unhex("FC 00 10 00 01 FF 81"),
       "record stream: message of 1048577 bytes is too long"},
      {"nine-byte count", unhex("F7 00"), "record stream: malformed message count"},
      {"empty message", unhex("00"), "record stream: empty message"},
      {"truncated message", unhex("05 FF 81 03"), "unexpected EOF"},
      {"truncated count", unhex("FE 01"), "unexpected EOF"},
      {"reserved id", definition(ListType("", 3, kIntId)),
       "record stream: definition of reserved type 3"},
      {"defined twice", rec + rec, "record stream: type 65 defined twice"},
      {"too many definitions", many, "record stream: too many definitions"},
      {"undefined value", frame(66, unhex("00")), "record stream: value of undefined type 66"},
      {"builtin value", frame(kStringId, unhex("03 41 42 43")),
       "record stream: value is not a record"},
      {"list value", selfList + frame(70, unhex("00")), "record stream: value is not a record"},
      {"no kind", frame(-65, unhex("00")), "record stream: definition of no kind"},
      {"two kinds", frame(-65, unhex("02 01 01 01 58 00 01 0C 00 01 01 01 01 58 00 00 00")),
       "record stream: definition of more than one kind"},
      {"kind out of range", frame(-65, unhex("08 00")), "record stream: field number out of range"},
      {"field count beyond message", frame(-65, unhex("03 01 01 01 58 00 01 7F 00 00")),
       "record stream: count beyond the message"},
      {"extra after definition", frame(-65, unhex("03 01 01 01 58 00 00 00 00")),
       "record stream: extra data after a definition"},
      {"text beyond message", rec + frame(65, unhex("01 7F 41 00")),
       "record stream: count beyond the message"},
      {"field out of range", rec + frame(65, unhex("02 01 41 00")),
       "record stream: field number out of range"},
      {"extra after value", rec + frame(65, unhex("00 00")),
       "record stream: extra data after a value"},
      {"nesting", selfList + frame(65, unhex(deep + " 00")),
       "record stream: values nested too deeply"},
      {"32 levels are read", nested(32), "EOF"},
      {"33 levels are not", nested(33), "record stream: values nested too deeply"},
  };
  for (const Case& c : cases) {
    std::string err;
    readAll(c.bytes, &err);
    EXPECT_EQ(err, c.want) << c.what;
  }
}

// The Writer's own output is fed back to the Reader. Field 1 (Name) is never written, so each
// record holds only Type (3 and then 4) and the 300-byte Value.
TEST(ReaderTest, TakesWhatItsOwnWriterSends) {
  // A peer record built with our writer: its definition and two values.
  TypeDef t = RecordType("MetricAgentData", 70,
                         {{"Type", kUintId}, {"Name", kStringId}, {"Value", kStringId}});
  Capture cap;
  Writer w = cap.writer();
  ASSERT_TRUE(w.Define(t).has_value());
  for (int i = 0; i < 2; ++i) {
    std::string item;
    StructWriter s(item);
    s.Uint(0, 3 + i);
    s.Bytes(2, std::string(300, 'v'));
    s.End();
    ASSERT_TRUE(w.Value(70, item).has_value());
  }
  std::string err;
  auto recs = readAll(cap.all(), &err);
  EXPECT_EQ(err, "EOF");
  EXPECT_THAT(recs, ::testing::ElementsAre("Type=3 Value=vvv...300", "Type=4 Value=vvv...300"));
}

TEST(GoPeerTest, DecodesTheDefinitionsAndSamplesWeWrite) {
  // The peer must decode both samples and then report the end of the stream, giving three JSON
  // lines.
  REQUIRE_PEER();
  Capture cap;
  Writer w = cap.writer();
  for (const TypeDef& t : QuerySampleDefinitions()) ASSERT_TRUE(w.Define(t).has_value());
  // One sample with the fields that lists, records and maps fill, one with
  // only the scalar ones.
  std::string item;
  {
    StructWriter s(item);
    s.Uint(kQuery, 0xFEDCBA9876543210);
    s.Bytes(kUser, "u");
    s.Float(kLatency, -1.25);
    // Contains a NUL byte and 0xFF, so the explicit length 2 is needed. The peer reports the text
    // in hex as "00ff".
    s.Bytes(kText, std::string("\x00\xFF", 2));
    s.Bool(kTruncated, true);
    // Only the field header is written here; the list body is appended by hand: count 2, then two
    // nested records. r2 is empty, which is why the peer shows an entry with empty Id and Message.
    s.Field(kFailedRules);
    AppendUint(item, 2);
    StructWriter r1(item);
    r1.Bytes(0, "r1");
    r1.End();
    StructWriter r2(item);
    r2.End();
    s.Field(kExplainError);
    StructWriter e(item);
    e.Int(0, -7);
    e.Bytes(2, "m");
    e.End();
    s.Field(kInternal);
    // Count 1, then an empty key and an empty value, which the peer reports as {"":""}.
    AppendUint(item, 1);
    AppendBytes(item, "");
    AppendBytes(item, "");
    s.Bytes(kTextEmptyReason, "none");
    s.End();
  }
  ASSERT_TRUE(w.Value(kQuerySampleId, item).has_value());
  // The buffer is reused. The second sample sets only Ts and SampleWarnings, so the peer must
  // report defaults for the rest: empty Text, null FailedRules and false InternalSet.
  item.clear();
  {
    StructWriter s(item);
    s.Uint(kTs, 1700000000);
    s.Uint(kSampleWarnings, 3);
    s.End();
  }
  ASSERT_TRUE(w.Value(kQuerySampleId, item).has_value());
  auto lines = testing::siblingpeer::Decode(cap.all());
  ASSERT_TRUE(lines.has_value()) << lines.error().Text();
  ASSERT_EQ(lines->size(), 3u);
  auto a = nlohmann::json::parse((*lines)[0])["sample"];
  EXPECT_EQ(a["Query"], 0xFEDCBA9876543210);
  EXPECT_EQ(a["User"], "u");
  EXPECT_EQ(a["Latency"], -1.25);
  EXPECT_EQ(a["Text"], "00ff");
  EXPECT_EQ(a["Truncated"], true);
  EXPECT_EQ(a["FailedRules"].dump(), R"([{"Id":"r1","Message":""},{"Id":"","Message":""}])");
  EXPECT_EQ(a["ExplainError"].dump(), R"({"Code":-7,"CodeStr":"","Message":"m"})");
  EXPECT_EQ(a["Internal"].dump(), R"({"":""})");
  EXPECT_EQ(a["TextEmptyReason"], "none");
  auto b = nlohmann::json::parse((*lines)[1])["sample"];
  EXPECT_EQ(b["Ts"], 1700000000);
  EXPECT_EQ(b["SampleWarnings"], 3);
  EXPECT_EQ(b["Text"], "");
  EXPECT_EQ(b["FailedRules"], nullptr);
  EXPECT_EQ(b["InternalSet"], false);
  EXPECT_EQ(nlohmann::json::parse((*lines)[2])["end"], "EOF");
}

}  // namespace
}  // namespace qm::queryagent::recstream
