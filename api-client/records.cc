#include "api-client/records.h"

#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>

namespace qm::api_client {

namespace {

std::string decimal(std::uint64_t v) { return std::to_string(v); }

std::uint64_t fromDecimal(const Json& j) {
  const auto& s = j.get_ref<const std::string&>();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    throw std::invalid_argument("not an unsigned decimal text: \"" + s + "\"");
  }
  return v;
}

// Reads `key` into `out` when present; leaves the zero value otherwise.
template <typename T>
void opt(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void optDecimal(const Json& j, const char* key, std::uint64_t& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = fromDecimal(*it);
}

}  // namespace

void to_json(Json& j, const AgentTaskStatus& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["status"] = v.Status;
  j["event"] = v.Event;
  j["ts"] = v.Ts;
}

void from_json(const Json& j, AgentTaskStatus& v) {
  opt(j, "name", v.Name);
  opt(j, "status", v.Status);
  opt(j, "event", v.Event);
  opt(j, "ts", v.Ts);
}

void to_json(Json& j, const AgentStatus& v) {
  j = Json::object();
  j["pid"] = v.Pid;
  j["version"] = v.Version;
  j["started"] = v.Started;
  j["sha"] = v.Sha;
  j["ts"] = v.Ts;
  j["tasks"] = Json::array();
  for (const auto& t : v.Tasks) j["tasks"].push_back(t);
}

void from_json(const Json& j, AgentStatus& v) {
  opt(j, "pid", v.Pid);
  opt(j, "version", v.Version);
  opt(j, "started", v.Started);
  opt(j, "sha", v.Sha);
  opt(j, "ts", v.Ts);
  opt(j, "tasks", v.Tasks);
}

void to_json(Json& j, const AgentFeature& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["state"] = v.State;
  j["severity"] = v.Severity;
  j["extra"] = v.StateExtra;
  if (!v.Attributes.empty()) j["attributes"] = v.Attributes;
  j["ts"] = v.Ts;
}

void from_json(const Json& j, AgentFeature& v) {
  opt(j, "name", v.Name);
  opt(j, "description", v.Description);
  opt(j, "state", v.State);
  opt(j, "severity", v.Severity);
  opt(j, "extra", v.StateExtra);
  opt(j, "attributes", v.Attributes);
  opt(j, "ts", v.Ts);
}

void to_json(Json& j, const Event& v) {
  j = Json::object();
  j["start"] = v.Start;
  j["uuid"] = v.UUID;
  j["host"] = v.Host;
  j["type"] = v.Type;
  if (!v.Category.empty()) j["category"] = v.Category;
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  j["duration"] = v.Duration;
  j["level"] = v.Level;
  j["score"] = v.Score;
  j["digest"] = decimal(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) j["action"] = v.Action;
  if (v.Alert != 0) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = true;
  if (v.Resolved) j["resolved"] = true;
}

void from_json(const Json& j, Event& v) {
  opt(j, "start", v.Start);
  opt(j, "uuid", v.UUID);
  opt(j, "host", v.Host);
  opt(j, "type", v.Type);
  opt(j, "category", v.Category);
  opt(j, "group", v.Group);
  opt(j, "metric", v.Metric);
  opt(j, "duration", v.Duration);
  opt(j, "level", v.Level);
  opt(j, "score", v.Score);
  optDecimal(j, "digest", v.Digest);
  opt(j, "message", v.Message);
  opt(j, "meta", v.Meta);
  opt(j, "action", v.Action);
  opt(j, "alert", v.Alert);
  opt(j, "internal", v.Internal);
  opt(j, "resolved", v.Resolved);
}

void to_json(Json& j, const ConfigElem& v) {
  j = Json::object();
  j["value"] = v.Value;
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Sensitive) j["sensitive"] = true;
}

void from_json(const Json& j, ConfigElem& v) {
  opt(j, "value", v.Value);
  opt(j, "source", v.Source);
  opt(j, "sensitive", v.Sensitive);
}

void to_json(Json& j, const ConfigData& v) {
  j = Json::object();
  Json elems = Json::object();
  for (const auto& [name, e] : v.Elems) elems[name] = e;
  j["Elems"] = std::move(elems);
}

void from_json(const Json& j, ConfigData& v) { opt(j, "Elems", v.Elems); }

void to_json(Json& j, const Query& v) {
  j = Json::object();
  j["id"] = decimal(v.Id);
  j["created"] = v.Created;
  j["type"] = v.Type;
  j["digest"] = v.Digest;
}

void from_json(const Json& j, Query& v) {
  optDecimal(j, "id", v.Id);
  opt(j, "created", v.Created);
  opt(j, "type", v.Type);
  opt(j, "digest", v.Digest);
}

void to_json(Json& j, const RuleResult& v) {
  j = Json::object();
  j["id"] = v.Id;
  if (!v.Message.empty()) j["message"] = v.Message;
}

void from_json(const Json& j, RuleResult& v) {
  opt(j, "id", v.Id);
  opt(j, "message", v.Message);
}

void to_json(Json& j, const ExplainError& v) {
  j = Json::object();
  j["code"] = v.Code;
  j["codeStr"] = v.CodeStr;
  j["message"] = v.Message;
}

void from_json(const Json& j, ExplainError& v) {
  opt(j, "code", v.Code);
  opt(j, "codeStr", v.CodeStr);
  opt(j, "message", v.Message);
}

void to_json(Json& j, const QuerySample& v) {
  j = Json::object();
  j["query"] = decimal(v.Query);
  j["db"] = v.Database;
  j["user"] = v.User;
  j["origin"] = v.Origin;
  j["applicationName"] = v.ApplicationName;
  j["host"] = v.Host;
  j["ts"] = v.Ts;
  j["latency"] = v.Latency;
  j["text"] = Base64(v.Text);
  j["truncated"] = v.Truncated;
  if (!v.SampleError.empty()) j["sampleerror"] = v.SampleError;
  if (v.SampleWarnings != 0) j["samplewarnings"] = v.SampleWarnings;
  if (!v.Plan.is_null()) j["plan"] = v.Plan;
  j["FailedRules"] = Json::array();
  for (const auto& r : v.FailedRules) j["FailedRules"].push_back(r);
  if (v.ExplainError) j["explainError"] = *v.ExplainError;
  if (!v.ConnectionId.empty()) j["connectionId"] = v.ConnectionId;
  if (!v.TextEmptyReason.empty()) j["textEmptyReason"] = v.TextEmptyReason;
}

void from_json(const Json& j, QuerySample& v) {
  optDecimal(j, "query", v.Query);
  opt(j, "db", v.Database);
  opt(j, "user", v.User);
  opt(j, "origin", v.Origin);
  opt(j, "applicationName", v.ApplicationName);
  opt(j, "host", v.Host);
  opt(j, "ts", v.Ts);
  opt(j, "latency", v.Latency);
  if (auto it = j.find("text"); it != j.end() && !it->is_null()) {
    auto bytes = FromBase64(it->get_ref<const std::string&>());
    if (!bytes) throw std::invalid_argument("text: " + bytes.error().Text());
    v.Text = std::move(*bytes);
  }
  opt(j, "truncated", v.Truncated);
  opt(j, "sampleerror", v.SampleError);
  opt(j, "samplewarnings", v.SampleWarnings);
  if (auto it = j.find("plan"); it != j.end()) v.Plan = *it;
  opt(j, "FailedRules", v.FailedRules);
  if (auto it = j.find("explainError"); it != j.end() && !it->is_null()) {
    v.ExplainError = it->get<ExplainError>();
  }
  opt(j, "connectionId", v.ConnectionId);
  opt(j, "textEmptyReason", v.TextEmptyReason);
}

void FormatValue(runtime::FormatState& st, const AgentFeature& f, char verb) {
  st.Record(verb, {{"Name", f.Name},
                   {"Description", f.Description},
                   {"State", f.State},
                   {"Severity", f.Severity},
                   {"StateExtra", f.StateExtra},
                   {"Attributes", f.Attributes},
                   {"Ts", f.Ts}});
}

std::string Encode(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

runtime::Result<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return runtime::Fail("illegal base64 data: length");
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return runtime::Fail("illegal base64 data");
  // The block decoder counts padding as zero bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace qm::api_client
