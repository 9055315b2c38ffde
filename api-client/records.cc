/*
 * Converts the API records to and from ordered JSON through one field list per record, and also
 * holds base64 and compact-text helpers. Each fields overload names the wire keys in order. write
 * hands a const record to Writer, and read hands a mutable one to Reader, so one list drives both
 * directions. The public to_json and from_json pairs only forward to write and read. nlohmann's
 * conversions reach those pairs for nested records too, such as tasks, failed rules and option
 * maps. The decimal and base64 readers throw std::invalid_argument on bad text, and Decode turns
 * that into a failed result.
 */
#include "api-client/records.h"

#include <openssl/evp.h>

#include <charconv>
#include <concepts>
#include <stdexcept>
#include <type_traits>

namespace qm::api_client {

namespace {

// Each record's JSON form is one list of its fields below: wire name, member
// and, where it is not "always written as it is", the rule. `Writer` and
// `Reader` walk the same list, so the two directions cannot drift apart.
// The rules a field may carry:
struct OmitEmpty {};   // left out while the member holds its zero value
struct Decimal {};     // an unsigned 64-bit number as decimal text
struct Base64Text {};  // bytes as base64 text
// The tag values carry no data; only their types choose the Writer or Reader overload.
constexpr OmitEmpty kOmitEmpty;
constexpr Decimal kDecimal;
constexpr Base64Text kBase64;

// Reads a JSON string as a whole unsigned 64-bit decimal. get_ref throws nlohmann's type_error
// when the value is not a string, so a plain number such as 12 fails. from_chars rejects a sign,
// leading spaces and values above 18446744073709551615. The end check rejects anything after the
// digits.
std::uint64_t fromDecimal(const Json& j) {
  const auto& s = j.get_ref<const std::string&>();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    throw std::invalid_argument("not an unsigned decimal text: \"" + s + "\"");
  }
  return v;
}

// True only for std::optional, so isZero, Writer and Reader can treat an absent optional as empty
// and unwrap a present one.
template <typename T>
constexpr bool kOptional = false;
template <typename T>
constexpr bool kOptional<std::optional<T>> = true;

// Gives the zero value an OmitEmpty field is tested against: null for a raw Json, no value for an
// optional, empty() for strings, maps and vectors, and equality with T{} for numbers and bools.
// Json is tested first because its empty() would also count an empty array or object. Here only
// null counts, so a plan of {} is still written.
template <typename T>
bool isZero(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else if constexpr (kOptional<T>) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == T{};
  }
}

// Sets keys on j in call order. Json is ordered_json, so the written text follows the fields list.
struct Writer {
  Json& j;

  template <typename T>
  void operator()(const char* key, const T& v) {
    // Nested records, vectors and maps convert through their own to_json, so tasks become an array
    // and a std::map becomes an object with sorted keys.
    j[key] = v;
  }
  template <typename T>
  void operator()(const char* key, const T& v, OmitEmpty) {
    if (isZero(v)) return;
    // A present optional writes the held value itself; an absent one has already returned above.
    if constexpr (kOptional<T>) {
      j[key] = *v;
    } else {
      j[key] = v;
    }
  }
  // Written as a string, so 7 becomes "7".
  void operator()(const char* key, std::uint64_t v, Decimal) { j[key] = std::to_string(v); }
  // Bytes that are not valid UTF-8 survive only this way, since Encode replaces them in plain
  // strings.
  void operator()(const char* key, const std::string& v, Base64Text) { j[key] = Base64(v); }
};

// A missing key, or null, leaves the member as it is.
struct Reader {
  const Json& j;

  // Treats null the same as a missing key, so the member keeps its current value in both cases.
  const Json* find(const char* key) const {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  }
  template <typename T>
  void operator()(const char* key, T& out, OmitEmpty = {}) {
    // A null stored this way overwrites the member with null, unlike every other field.
    if constexpr (std::is_same_v<T, Json>) {
      // Any value, null included.
      if (auto it = j.find(key); it != j.end()) out = *it;
    } else if (const Json* v = find(key)) {
      if constexpr (kOptional<T>) {
        // get on value_type reads the nested record through its own from_json and fills the
        // optional.
        out = v->get<typename T::value_type>();
      } else {
        // get_to throws nlohmann's type_error for a value of the wrong type, such as a string
        // where a number belongs.
        v->get_to(out);
      }
    }
  }
  void operator()(const char* key, std::uint64_t& out, Decimal) {
    // A present key must be decimal text, or fromDecimal throws.
    if (const Json* v = find(key)) out = fromDecimal(*v);
  }
  void operator()(const char* key, std::string& out, Base64Text) {
    if (const Json* v = find(key)) {
      auto bytes = FromBase64(v->get_ref<const std::string&>());
      // Puts the key in front of the decoder's error text so that Decode's message names the
      // field.
      if (!bytes) throw std::invalid_argument(std::string(key) + ": " + bytes.error().Text());
      out = std::move(*bytes);
    }
  }
};

// `R` is the record, const for the writer.
template <typename R, typename Record>
concept Is = std::same_as<std::remove_const_t<R>, Record>;

// The key order in each list is the order in the written text. Adding, renaming or moving a key
// changes writing and reading at once.
void fields(auto& io, Is<AgentTaskStatus> auto& v) {
  io("name", v.Name);
  io("status", v.Status);
  io("event", v.Event);
  io("ts", v.Ts);
}

void fields(auto& io, Is<AgentStatus> auto& v) {
  io("pid", v.Pid);
  io("version", v.Version);
  io("started", v.Started);
  io("sha", v.Sha);
  io("ts", v.Ts);
  io("tasks", v.Tasks);
}

void fields(auto& io, Is<AgentFeature> auto& v) {
  io("name", v.Name);
  io("description", v.Description);
  io("state", v.State);
  io("severity", v.Severity);
  io("extra", v.StateExtra);
  io("attributes", v.Attributes, kOmitEmpty);
  io("ts", v.Ts);
}

void fields(auto& io, Is<Event> auto& v) {
  io("start", v.Start);
  io("uuid", v.UUID);
  io("host", v.Host);
  io("type", v.Type);
  io("category", v.Category, kOmitEmpty);
  io("group", v.Group);
  io("metric", v.Metric);
  io("duration", v.Duration);
  io("level", v.Level);
  io("score", v.Score);
  io("digest", v.Digest, kDecimal);
  io("message", v.Message);
  io("meta", v.Meta);
  io("action", v.Action, kOmitEmpty);
  io("alert", v.Alert, kOmitEmpty);
  io("internal", v.Internal, kOmitEmpty);
  io("resolved", v.Resolved, kOmitEmpty);
}

void fields(auto& io, Is<ConfigElem> auto& v) {
  io("value", v.Value);
  io("source", v.Source, kOmitEmpty);
  io("sensitive", v.Sensitive, kOmitEmpty);
}

// The key is "Elems" exactly as written, and the map under it becomes an object keyed by option
// name.
void fields(auto& io, Is<ConfigData> auto& v) { io("Elems", v.Elems); }

void fields(auto& io, Is<Query> auto& v) {
  io("id", v.Id, kDecimal);
  io("created", v.Created);
  io("type", v.Type);
  io("digest", v.Digest);
}

void fields(auto& io, Is<RuleResult> auto& v) {
  io("id", v.Id);
  io("message", v.Message, kOmitEmpty);
}

void fields(auto& io, Is<ExplainError> auto& v) {
  io("code", v.Code);
  io("codeStr", v.CodeStr);
  io("message", v.Message);
}

// Internal is never written as JSON.
void fields(auto& io, Is<QuerySample> auto& v) {
  // Reading does not touch Internal either, so it keeps whatever the target held; a Decode result
  // has it empty.
  io("query", v.Query, kDecimal);
  io("db", v.Database);
  io("user", v.User);
  io("origin", v.Origin);
  io("applicationName", v.ApplicationName);
  io("host", v.Host);
  io("ts", v.Ts);
  io("latency", v.Latency);
  io("text", v.Text, kBase64);
  io("truncated", v.Truncated);
  io("sampleerror", v.SampleError, kOmitEmpty);
  io("samplewarnings", v.SampleWarnings, kOmitEmpty);
  io("plan", v.Plan, kOmitEmpty);
  // FailedRules has no omit rule, so an empty list is written as [].
  io("FailedRules", v.FailedRules);
  io("explainError", v.ExplainError, kOmitEmpty);
  io("connectionId", v.ConnectionId, kOmitEmpty);
  io("textEmptyReason", v.TextEmptyReason, kOmitEmpty);
}

template <typename R>
void write(Json& j, const R& v) {
  // Resetting to an empty object drops anything j held and makes the result an object before any
  // key is set.
  j = Json::object();
  Writer w{j};
  fields(w, v);
}

template <typename R>
void read(const Json& j, R& v) {
  // read does not clear v first; members whose keys are absent or null keep their prior values.
  Reader r{j};
  fields(r, v);
}

}  // namespace

// nlohmann reaches these through argument-dependent lookup for Json(v), get<T>() and nested
// members.
void to_json(Json& j, const AgentTaskStatus& v) { write(j, v); }
void from_json(const Json& j, AgentTaskStatus& v) { read(j, v); }
void to_json(Json& j, const AgentStatus& v) { write(j, v); }
void from_json(const Json& j, AgentStatus& v) { read(j, v); }
void to_json(Json& j, const AgentFeature& v) { write(j, v); }
void from_json(const Json& j, AgentFeature& v) { read(j, v); }
void to_json(Json& j, const Event& v) { write(j, v); }
void from_json(const Json& j, Event& v) { read(j, v); }
void to_json(Json& j, const ConfigElem& v) { write(j, v); }
void from_json(const Json& j, ConfigElem& v) { read(j, v); }
void to_json(Json& j, const ConfigData& v) { write(j, v); }
void from_json(const Json& j, ConfigData& v) { read(j, v); }
void to_json(Json& j, const Query& v) { write(j, v); }
void from_json(const Json& j, Query& v) { read(j, v); }
void to_json(Json& j, const RuleResult& v) { write(j, v); }
void from_json(const Json& j, RuleResult& v) { read(j, v); }
void to_json(Json& j, const ExplainError& v) { write(j, v); }
void from_json(const Json& j, ExplainError& v) { read(j, v); }
void to_json(Json& j, const QuerySample& v) { write(j, v); }
void from_json(const Json& j, QuerySample& v) { read(j, v); }

void FormatValue(runtime::FormatState& st, const AgentFeature& f, char verb) {
  // Passes the verb and the members to the format state, under their C++ names in declaration
  // order.
  st.Record(verb, {{"Name", f.Name},
                   {"Description", f.Description},
                   {"State", f.State},
                   {"Severity", f.Severity},
                   {"StateExtra", f.StateExtra},
                   {"Attributes", f.Attributes},
                   {"Ts", f.Ts}});
}

// The -1 means no indentation or newlines. ensure_ascii false keeps non-ASCII UTF-8 as raw bytes.
// The replace handler puts U+FFFD for invalid UTF-8 where dump would otherwise throw.
std::string Encode(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Base64(std::string_view bytes) {
  // Every 3 input bytes, or a final 1 or 2, take 4 characters; for example, 2 bytes give
  // 4*((2+2)/3) = 4 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The encoder returns the text length, which trims the string to exactly the encoded characters.
  out.resize(static_cast<size_t>(n));
  return out;
}

runtime::Result<std::string> FromBase64(std::string_view text) {
  // Padded base64 is always a multiple of 4 long, so "Zg=" is refused before decoding.
  if (text.size() % 4 != 0) return runtime::Fail("illegal base64 data: length");
  // Each 4 characters hold at most 3 bytes.
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return runtime::Fail("illegal base64 data");
  // The block decoder counts padding as zero bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // For example, "Zg==" decodes to n = 3 with pad 2, leaving 1 byte; "AP8=" gives 3 - 1 = 2 bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace qm::api_client
