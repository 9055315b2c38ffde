// The records the agent exchanges with the cloud API, and their JSON form.
// Keys are written in the order the fields stand; a field marked "omitted
// when empty" is left out while it holds its zero value. Every text may hold
// bytes from the wire: encoders replace invalid UTF-8 (see Encode).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"
#include "runtime/error.h"
#include "runtime/format.h"
#include "runtime/jsondepth.h"

namespace qm::api_client {

using Json = nlohmann::ordered_json;
using core::ts::Ts;

// One task in a check-in.
struct AgentTaskStatus {
  std::string Name{};
  std::string Status{};
  std::string Event{};
  core::ts::Ts Ts = 0;

  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};

// The body of a check-in.
struct AgentStatus {
  std::int64_t Pid = 0;
  std::string Version{};
  core::ts::Ts Started = 0;
  std::string Sha{};
  core::ts::Ts Ts = 0;
  std::vector<AgentTaskStatus> Tasks{};

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// One published feature.
struct AgentFeature {
  std::string Name{};
  std::string Description{};
  std::string State{};     // "Ok", "Failed", ...
  std::string Severity{};  // "info", "warn" or "error"
  std::string StateExtra{};
  std::map<std::string, std::string> Attributes{};  // omitted when empty
  core::ts::Ts Ts = 0;

  friend bool operator==(const AgentFeature&, const AgentFeature&) = default;
};

struct Event {
  core::ts::Ts Start = 0;
  std::string UUID{};  // 32 hexadecimal digits
  std::uint64_t Host = 0;
  std::string Type{};
  std::string Category{};  // omitted when empty
  std::string Group{};
  std::string Metric{};
  double Duration = 0;
  std::string Level{};  // "info", ...
  double Score = 0;
  std::uint64_t Digest = 0;  // as decimal text
  std::string Message{};
  std::string Meta{};
  std::string Action{};     // omitted when empty
  std::uint32_t Alert = 0;  // omitted when 0
  bool Internal = false;    // omitted when false
  bool Resolved = false;    // omitted when false

  friend bool operator==(const Event&, const Event&) = default;
};

// One reported option.
struct ConfigElem {
  std::string Value{};
  std::string Source{};    // "cmdline", "api", ...; omitted when empty
  bool Sensitive = false;  // omitted when false

  friend bool operator==(const ConfigElem&, const ConfigElem&) = default;
};

// The body of the configuration report, under the key "Elems".
struct ConfigData {
  std::map<std::string, ConfigElem> Elems{};

  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

// One query digest.
struct Query {
  std::uint64_t Id = 0;  // as decimal text
  core::ts::Ts Created = 0;
  std::string Type{};
  std::string Digest{};

  friend bool operator==(const Query&, const Query&) = default;
};

struct RuleResult {
  std::string Id{};
  std::string Message{};  // omitted when empty

  friend bool operator==(const RuleResult&, const RuleResult&) = default;
};

struct ExplainError {
  std::int64_t Code = 0;
  std::string CodeStr{};
  std::string Message{};

  friend bool operator==(const ExplainError&, const ExplainError&) = default;
};

// One full-text query sample (18 fields; the sibling link carries all of
// them in its own byte form).
struct QuerySample {
  std::uint64_t Query = 0;  // query id, as decimal text
  std::string Database{};
  std::string User{};
  std::string Origin{};  // client address and port
  std::string ApplicationName{};
  std::uint64_t Host = 0;
  core::ts::Ts Ts = 0;
  double Latency = 0;
  std::string Text{};  // bytes, as base64
  bool Truncated = false;
  std::string SampleError{};         // omitted when empty
  std::uint32_t SampleWarnings = 0;  // omitted when 0
  Json Plan{};                       // any JSON value; omitted when null
  std::vector<RuleResult> FailedRules{};
  std::optional<api_client::ExplainError> ExplainError{};  // omitted when absent
  std::string ConnectionId{};                              // omitted when empty
  std::map<std::string, std::string> Internal{};           // bytes; never written as JSON
  std::string TextEmptyReason{};                           // omitted when empty

  friend bool operator==(const QuerySample&, const QuerySample&) = default;
};

// JSON forms. The readers take what the writers give (and what a peer
// writing the same keys gives); a missing key leaves the zero value, a key
// of the wrong type is a json exception.
void to_json(Json& j, const AgentTaskStatus& v);
void from_json(const Json& j, AgentTaskStatus& v);
void to_json(Json& j, const AgentStatus& v);
void from_json(const Json& j, AgentStatus& v);
void to_json(Json& j, const AgentFeature& v);
void from_json(const Json& j, AgentFeature& v);
void to_json(Json& j, const Event& v);
void from_json(const Json& j, Event& v);
void to_json(Json& j, const ConfigElem& v);
void from_json(const Json& j, ConfigElem& v);
void to_json(Json& j, const ConfigData& v);
void from_json(const Json& j, ConfigData& v);
void to_json(Json& j, const Query& v);
void from_json(const Json& j, Query& v);
void to_json(Json& j, const RuleResult& v);
void from_json(const Json& j, RuleResult& v);
void to_json(Json& j, const ExplainError& v);
void from_json(const Json& j, ExplainError& v);
void to_json(Json& j, const QuerySample& v);
void from_json(const Json& j, QuerySample& v);

// "{Name:... Description:... ...}" for %+v and %#v (the feature lines).
void FormatValue(runtime::FormatState& st, const AgentFeature& f, char verb);

// Compact JSON text (no white space), invalid UTF-8 replaced by U+FFFD.
std::string Encode(const Json& j);

// Parses a JSON text into a record; the error names what failed.
template <typename T>
runtime::Result<T> Decode(std::string_view text) {
  if (auto depth = runtime::CheckJSONDepth(text); !depth) return runtime::Fail(depth.error());
  try {
    return Json::parse(text).template get<T>();
  } catch (const std::exception& e) {
    return runtime::Fail(std::string(e.what()));
  }
}

// Standard base64 with padding, and back (an error on any other text).
std::string Base64(std::string_view bytes);
runtime::Result<std::string> FromBase64(std::string_view text);

}  // namespace qm::api_client
