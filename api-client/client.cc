/*
 * Builds and sends every cloud request. Each service call turns its record into JSON and passes it
 * to Client::makeRequest. makeRequest gzips the body, builds the address from the shared base URL,
 * checks the scheme and header values, and sends through the client's current transport. It then
 * counts the bytes under the path's first segment and reads the answer with an optional decoder.
 * The base URL and the client list are process-wide, each behind its own mutex, and each client
 * locks its transport and counters separately.
 */
#include "api-client/client.h"

#include <zlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "log/log.h"
#include "runtime/jsondepth.h"
#include "xnet/proxy/url.h"

namespace qm::api_client {

namespace {

constexpr auto kTimeout = std::chrono::seconds(60);
constexpr std::string_view kNoRedirects = "api-client does not follow HTTP redirects";

// Guards the base URL; BaseURL copies it out under this lock, so a read never overlaps a
// SetBaseURL.
std::mutex baseMu;
// A function-local static, so the default is in place on first use whatever the order of static
// initialisation.
std::string& baseURL() {
  static std::string url(kDefaultBaseURL);
  return url;
}

// The global GetStats holds this lock while taking each client's stats lock, always in that order.
std::mutex clientsMu;
std::vector<std::shared_ptr<Client>>& allClients() {
  static std::vector<std::shared_ptr<Client>> all;
  return all;
}

// "Post", "Get": how a failed request names its method in an error.
std::string opName(std::string_view method) {
  // Keeps the first character and lowercases the rest: "POST" gives "Post", "GET" gives "Get".
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

bool isRedirect(int code) {
  // makeRequest treats one of these codes as a redirect only when a Location header came with it.
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A header value that would split the request's header block.
bool badHeaderValue(std::string_view v) {
  // The explicit length of 3 puts the NUL byte into the set; a plain literal would end before it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The first 50 bytes of an unexpected body, every byte outside the
// printable ASCII range shown as '.'.
std::string payloadText(std::string_view body) {
  // For example, a 120-byte body with a tab at index 1 and byte 0xC3 at index 2 gives "x.."
  // followed by 47 'x'.
  std::string t(body.substr(0, 50));
  for (char& ch : t) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 32 || b > 126) ch = '.';
  }
  return t;
}

}  // namespace

std::string BaseURL() {
  std::lock_guard lock(baseMu);
  return baseURL();
}

std::string SetBaseURL(std::string url) {
  std::lock_guard lock(baseMu);
  return std::exchange(baseURL(), std::move(url));
}

void LevelLogger::Warning(const std::string& text) { log::Warnf("%s", text); }

std::string PathSegment(std::string_view path) {
  // For "/hosts/1/x" the second slash is at 6, so 5 characters from index 1 give "hosts"; "//x"
  // yields an empty segment and so "_", and "x/y" lacks the leading slash.
  if (path.size() < 2 || path[0] != '/') return "_";
  auto seg = path.substr(1, path.find('/', 1) == std::string_view::npos ? std::string_view::npos
                                                                        : path.find('/', 1) - 1);
  if (seg.empty()) return "_";
  return std::string(seg);
}

runtime::Result<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // A window of 15 plus 16 asks zlib for a gzip wrapper; a level zlib does not accept makes the
  // init fail.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return runtime::Fail(runtime::Format("gzip: invalid compression level: %d", level));
  }
  // deflateBound sizes the buffer so that the single Z_FINISH call can finish the stream; the
  // string is then cut to what was written.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return runtime::Fail("gzip: compression failed");
  return out;
}

runtime::Result<std::string> Gunzip(std::string_view data) {
  constexpr size_t kLimit = 64 << 20;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return runtime::Fail("gzip: cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Inflates into a 16 KiB buffer and appends each filled part until the stream's end mark.
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - z.avail_out);
    // Past 64 MiB of output the loop stops; unless the stream ended in that same chunk, the result
    // is not whole and is refused.
    if (out.size() > kLimit) break;
    // Input used up, output room left and no end mark means inflate can go no further, so the
    // stream was cut short.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated
  }
  // Bytes left after the end of the gzip member also make the stream count as not whole.
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return runtime::Fail("gzip: invalid or truncated stream");
  return out;
}

namespace {

// The events of one pass over an answer that must be an object of texts.
// Members are stored as they come, so the cost is linear in the answer's
// size: an ordered JSON object finds each new name by a scan of those
// before it, which made 300 000 names take minutes.
class textObjectReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // keep is held by reference, so it must outlive the parse; out may be null to check an answer
  // without keeping it.
  textObjectReader(const std::function<bool(std::string_view)>& keep,
                   std::map<std::string, std::string>* out)
      : keep_(keep), out_(out) {}

  bool null() override { return value("null", nullptr); }
  bool boolean(bool) override { return value("boolean", nullptr); }
  bool number_integer(number_integer_t) override { return value("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value("number", nullptr); }
  bool string(string_t& s) override { return value("string", &s); }
  bool binary(binary_t&) override { return value("binary", nullptr); }
  bool key(string_t& k) override {
    // Only top-level names are kept; names inside nested values are dropped.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open("object"); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Returning false stops the parse, so at most one parser error is recorded.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    parseError_ = runtime::Error(e.what());
    return false;
  }

  // The parser's error first, as a decoder that reads the whole text.
  runtime::Status Result() const {
    // Type errors let the parse go on, because every handler returns true, so a later syntax error
    // is still found and reported ahead of them.
    if (parseError_) return runtime::Fail(*parseError_);
    if (typeError_) return runtime::Fail(*typeError_);
    return {};
  }

 private:
  // A value at the depth it stands: the whole answer (0), a member (1), or
  // inside a member's array or object (2 and deeper, already refused).
  bool value(const char* type, string_t* s) {
    if (depth_ == 0) {
      // A null answer is an empty one.
      if (std::string_view(type) != "null") refuse(type, "map[string]string");
    } else if (depth_ == 1) {
      // A non-string member value is refused. A string is stored only while no type error has been
      // seen, out is given and keep is empty or accepts the name. Assigning through operator[]
      // makes the last of a repeated name win.
      if (!s) {
        refuse(type, "string");
      } else if (!typeError_ && out_ && (!keep_ || keep_(key_))) {
        (*out_)[std::move(key_)] = std::move(*s);
      }
    }
    return true;
  }
  bool open(const char* type) {
    // A container opened at depth 1 is refused there, so the values inside it, at depth 2 and
    // deeper, need no check of their own.
    if (depth_ == 0 && std::string_view(type) != "object") refuse(type, "map[string]string");
    if (depth_ == 1) refuse(type, "string");
    // Depth rises for every container, refused or not, so close always balances it.
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  void refuse(const char* type, const char* into) {
    // Only the first type error is kept, and out is emptied at once.
    if (typeError_) return;
    typeError_ = runtime::Error(
        runtime::Format("json: cannot unmarshal %s into Go value of type %s", type, into));
    if (out_) out_->clear();
  }

  const std::function<bool(std::string_view)>& keep_;
  std::map<std::string, std::string>* out_;
  int depth_ = 0;
  std::string key_;
  std::optional<runtime::Error> parseError_;
  std::optional<runtime::Error> typeError_;
};

}  // namespace

runtime::Status DecodeTextObject(std::string_view body,
                                 const std::function<bool(std::string_view)>& keep,
                                 std::map<std::string, std::string>* out) {
  textObjectReader reader(keep, out);
  // Its return value is not used; Result tells the outcome.
  nlohmann::json::sax_parse(body, &reader);
  auto st = reader.Result();
  // This also clears after a parse error, when strings read before it may already be stored. On
  // success out keeps what it held before, plus the new members.
  if (!st && out) out->clear();
  return st;
}

// Client.

Client::Client(std::string token) : http_(std::make_shared<xnet::Client>(nullptr, kTimeout)) {
  // Sent on every request; the token sits in Authorization, which is why no error text shows
  // header values.
  headers_["Accept"] = "application/json";
  headers_["Cache-Control"] = "no-cache, no-store";
  headers_["Pragma"] = "no-cache";
  headers_["Authorization"] = "Bearer " + token;
  headers_["User-Agent"] = std::string(kClientName) + "/" + std::string(kClientVersion);
}

std::shared_ptr<Client> NewClient(std::string token) {
  // Built with new because the constructor is private and NewClient is its friend; the list keeps
  // a shared reference for the global GetStats.
  std::shared_ptr<Client> c(new Client(std::move(token)));
  std::lock_guard lock(clientsMu);
  allClients().push_back(c);
  return c;
}

void Client::SetTimeout(runtime::Duration d) {
  std::lock_guard lock(httpMu_);
  // A request already running keeps the old transport through the shared_ptr it copied from
  // http(); later requests get the new one.
  http_ = std::make_shared<xnet::Client>(nullptr, d);
}

std::shared_ptr<xnet::Client> Client::http() const {
  std::lock_guard lock(httpMu_);
  return http_;
}

Traffic Client::GetStats() const {
  std::lock_guard lock(statsMu_);
  Traffic t;
  t.Requests = requestCount_;
  // Bytes is summed from the segment map, so the two totals always agree.
  for (const auto& [seg, n] : bytesSent_) t.Bytes += n;
  t.BySegment = bytesSent_;
  return t;
}

Traffic GetStats() {
  std::lock_guard lock(clientsMu);
  Traffic all;
  for (const auto& c : allClients()) {
    auto t = c->GetStats();
    all.Requests += t.Requests;
    all.Bytes += t.Bytes;
    for (const auto& [seg, n] : t.BySegment) all.BySegment[seg] += n;
  }
  return all;
}

Reply Client::makeRequest(std::string_view method, std::string_view path, std::string_view query,
                          const Json& body, const Decoder& decode) {
  Reply out;
  // A write in read-only mode returns before compressing or counting, so nothing is sent and the
  // traffic totals do not change.
  if (readOnly_ && method != "GET" && method != "HEAD") {
    out.Response = ApiResponse{200, "200 OK", {}};
    return out;
  }

  // sent is the compressed size; it is the figure counted and quoted in status errors.
  auto compressed = Gzip(Encode(body), compressionLevel_);
  if (!compressed) {
    out.Err = compressed.error();
    return out;
  }
  const uint64_t sent = compressed->size();

  xnet::Request req;
  req.method = std::string(method);
  req.url = runtime::Format("%s/%s%s%s", BaseURL(), "v2", path,
                            query.empty() ? std::string() : "?" + std::string(query));
  // The address must parse and use http or https; the error shows it with userinfo stripped.
  if (auto u = xnet::proxy::ParseURL(req.url); !u) {
    out.Err = u.error();
    return out;
  } else if (u->scheme != "http" && u->scheme != "https") {
    out.Err = runtime::Errorf("%s %q: unsupported protocol scheme %q", opName(method),
                              xnet::proxy::StripUserinfo(req.url), u->scheme);
    return out;
  }
  for (const auto& [name, value] : headers_) {
    // A CR, LF or NUL in any fixed header fails the whole call before anything is sent.
    if (badHeaderValue(value)) {
      // Never the value: it may be the token.
      out.Err = runtime::Errorf("net/http: invalid header field value for %q", name);
      return out;
    }
    req.header.Set(name, value);
  }
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Content-Encoding", "gzip");
  req.body = std::move(*compressed);

  // The request is counted after Do whatever the outcome, time-outs and dropped connections
  // included; an empty body adds no bytes.
  auto got = http()->Do(req);
  {
    std::lock_guard lock(statsMu_);
    ++requestCount_;
    if (sent > 0) bytesSent_[PathSegment(path)] += sent;
  }
  if (!got) {
    // The transport's error already names the method and the address.
    out.Err = got.error();
    return out;
  }
  xnet::Response& resp = *got;
  // Recorded before the status checks, so a failed call still returns its Response.
  out.Response = ApiResponse{resp.statusCode, resp.status, resp.header};

  // A 3xx without Location is not taken as a redirect; like any status above 299, it fails with
  // the byte count.
  if (isRedirect(resp.statusCode) && resp.header.Has("Location")) {
    out.Err = runtime::Errorf("%s %q: %s", opName(method), xnet::proxy::StripUserinfo(req.url),
                              kNoRedirects);
  } else if (resp.statusCode > 299) {
    out.Err = runtime::Errorf("HTTP Status Code: %s [sending %d bytes]", resp.status, sent);
  }

  bool decoded = false;
  std::string declared = resp.header.Get("Content-Length");
  bool emptyDeclared = declared == "0";
  // A declared length of "0", a HEAD or no decoder skips decoding. Decoding still runs after a
  // failed status, but its error never replaces the status error.
  if (decode && !emptyDeclared && method != "HEAD") {
    decoded = true;
    bool unknownLength = declared.empty();
    // A missing length with an empty body counts as decoded without calling the decoder, so it
    // neither fails nor warns.
    if (!(unknownLength && resp.body.empty())) {
      // Depth is checked before decode, so deeply nested input never reaches the parser.
      if (auto depth = runtime::CheckJSONDepth(resp.body); !depth) {
        if (!out.Err) out.Err = depth.error();
      } else if (auto st = decode(resp.body); !st) {
        if (!out.Err) out.Err = st.error();
      }
    }
  }

  // Reported only when the call succeeded, no decoder read the body, a logger is set and the body
  // is not empty.
  if (!out.Err && !decoded && log_ && !resp.body.empty()) {
    log_->Warnf("%s %s unexpected payload[%d] %q", method, path, resp.body.size(),
                payloadText(resp.body));
  }
  return out;
}

// The calls.

namespace {

std::string agentPath(std::uint64_t host, std::string_view agent, std::string_view rest) {
  // For host 7, agent "a" and rest "/checkin" this gives "/hosts/7/agents/a/checkin".
  return runtime::Format("/hosts/%d/agents/%s%s", host, agent, rest);
}

}  // namespace

Reply AgentsService::CheckIn(std::uint64_t host, std::string_view agent, std::int64_t pid,
                             std::string_view version, Ts started, std::string_view sha, Ts ts,
                             const std::vector<AgentTaskStatus>& tasks) {
  AgentStatus st{pid, std::string(version), started, std::string(sha), ts, tasks};
  return c_->makeRequest("POST", agentPath(host, agent, "/checkin"), "", Json(st), nullptr);
}

Reply AgentsService::PublishFeatures(std::uint64_t host, std::string_view agent,
                                     const std::vector<AgentFeature>& features) {
  // Starting from an empty array sends an empty list as "[]".
  Json body = Json::array();
  for (const auto& f : features) body.push_back(f);
  return c_->makeRequest("POST", agentPath(host, agent, "/features"), "", body, nullptr);
}

ValueReply<std::map<std::string, std::string>> AgentsService::GetConfig(
    std::uint64_t host, std::string_view agent,
    const std::function<bool(std::string_view)>& wanted) {
  ValueReply<std::map<std::string, std::string>> out;
  // The decoder fills out.Value during the call; assigning only the Reply part afterwards leaves
  // those values in place.
  static_cast<Reply&>(out) = c_->makeRequest(
      "GET", agentPath(host, agent, "/config"), "", Json::object(),
      [&](std::string_view body) { return DecodeTextObject(body, wanted, &out.Value); });
  // Nothing of a refused answer is applied.
  if (!out.Ok()) out.Value.clear();
  return out;
}

Reply AgentsService::ReportConfig(std::uint64_t host, std::string_view agent,
                                  const std::map<std::string, ConfigElem>& elems) {
  ConfigData data;
  for (const auto& [name, e] : elems) {
    // Works on a copy, so the caller's map keeps its values.
    ConfigElem c = e;
    // A "secret-" name with a non-empty value is sent as "secret"; an empty one stays empty.
    if (name.starts_with("secret-") && !c.Value.empty()) c.Value = "secret";
    // Applied after the mask, so a sensitive value is sent empty even when its name starts with
    // "secret-".
    if (c.Sensitive) c.Value.clear();
    data.Elems[name] = std::move(c);
  }
  // The answer is checked, and nothing of it kept.
  return c_->makeRequest("PUT", agentPath(host, agent, "/config/current?version=1"), "", Json(data),
                         [](std::string_view body) {
                           // A keep that refuses every name and a null out check the answer as an
                           // object of strings and store nothing.
                           return DecodeTextObject(
                               body, [](std::string_view) { return false; }, nullptr);
                         });
}

Reply AgentsService::SendProfile(std::uint64_t host, std::string_view agent, std::string_view name,
                                 std::string_view profile) {
  return c_->makeRequest("POST", agentPath(host, agent, runtime::Format("/profiles/%s", name)), "",
                         Json(Base64(profile)), nullptr);
}

Reply EventsService::Create(Event& e) {
  // Set in the caller's record, so the caller sees the default too.
  if (e.Group.empty()) e.Group = "system";
  return c_->makeRequest("POST", "/events", "", Json(e), nullptr);
}

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  Json body = Json::array();
  for (const auto& q : queries) body.push_back(q);
  return c_->makeRequest("PUT", "/queries", "", body, nullptr);
}

}  // namespace qm::api_client
