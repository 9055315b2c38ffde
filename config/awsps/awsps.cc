/*
 * Signs requests with Signature Version 4 and calls one parameter-store operation over JSON, after
 * finding the region and credentials through a chain of environment variables, INI files and the
 * instance metadata service. ChainOptions holds a copy of the environment and the metadata
 * address. ResolveRegion and ResolveCredentials each walk their chain in a fixed order and stop at
 * the first source that gives non-empty values. NewClient joins their results into ClientOptions.
 * Client::GetParametersByPath builds a POST body, passes the request through SignV4 just before
 * sending, and parses the answer into a Page. Secret strings are cleared with OPENSSL_cleanse once
 * they are no longer needed.
 */
#include "config/awsps/awsps.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/jsondepth.h"
#include "runtime/strings.h"
#include "xnet/proxy/url.h"

// Only FromEnvironment reads this. Everything else uses the copied ChainOptions::env map, so tests
// can supply their own variables.
extern char** environ;

namespace qm::config::awsps {

namespace {

// The service name goes into the signing scope, and kTarget is the operation sent in X-Amz-Target
// on every Client request.
constexpr std::string_view kService = "ssm";
constexpr std::string_view kTarget = "AmazonSSM.GetParametersByPath";

// Zeroes the bytes in place with OPENSSL_cleanse, which the optimiser may not drop. The size is
// unchanged.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Lower-case hex, two digits per byte, high nibble first. For example, byte 0x3A gives "3a".
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Gives 64 lower-case hex characters, because EVP_Digest sets len to the 32-byte digest size. Used
// for both the body hash and the canonical-request hash.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

// HMAC-SHA256 of `data` under `key`, as raw bytes.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  std::string out(reinterpret_cast<const char*>(md), len);
  // The stack copy is cleared because the result is a derived signing key.
  OPENSSL_cleanse(md, sizeof md);
  return out;
}

// Lower-cases ASCII only. Bytes outside A–Z, UTF-8 included, pass unchanged, so header names
// compare the same under any locale.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A header value as signed: trimmed, inner runs of blanks made one.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : runtime::TrimASCIISpace(v)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    // A run of blanks becomes one space only between two non-blank characters. For example, "  two
    // words " trims to "two   words" and yields "two words".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// RFC 3986 encoding as signing wants it: unreserved bytes kept, the rest %XX.
std::string uriEncode(std::string_view s) {
  // Uses upper-case hex digits, so '/' becomes %2F and a space becomes %20.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Undoes percent-encoding so that canonicalQuery can re-encode. Raw input and already-encoded
// input then reach the same form. '+' reads as a space, and a '%' not followed by two hex digits
// is kept as it is.
std::string uriDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && val(s[i + 1]) >= 0 && val(s[i + 2]) >= 0) {
      out += static_cast<char>(val(s[i + 1]) * 16 + val(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The query as signed: every pair encoded, sorted by name, then value.
std::string canonicalQuery(std::string_view raw) {
  // An empty query signs as an empty line, not as "=".
  if (raw.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto piece : runtime::Split(raw, "&")) {
    // Empty pieces, from "a=1&&b=2" or a trailing '&', are dropped. A piece without '=' signs as a
    // name with an empty value.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    pairs.emplace_back(uriEncode(uriDecode(k)), uriEncode(uriDecode(v)));
  }
  // Sorting pairs orders them by encoded name, then by value for repeated names. For example,
  // "b=2&a=1&c=x%2Fy~z" becomes "a=1&b=2&c=x%2Fy~z", where x%2Fy~z decodes to "x/y~z" and encodes
  // back the same.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// The Host field for a URL: the port is left out when it is the scheme's own.
std::string hostField(const xnet::proxy::URL& u) {
  std::string port = u.Port();
  if ((u.scheme == "https" && port == "443") || (u.scheme == "http" && port == "80")) {
    std::string h = u.Hostname();
    // An IPv6 literal from Hostname() contains colons, so it gets its brackets back.
    return h.find(':') != std::string::npos ? "[" + h + "]" : h;
  }
  return u.host;
}

// A missing variable and an empty one both read as empty, so every caller treats an empty setting
// as unset.
std::string getenv(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// One INI file: section name to its keys (lower-cased, trimmed).
using Ini = std::map<std::string, std::map<std::string, std::string>>;

// A missing or unreadable file gives an empty map. Lines before any header go under the ""
// section, lines without '=' and '#' or ';' comments are skipped, and a repeated key keeps its
// last value. Section names keep their case; keys are lower-cased.
Ini readIni(const std::string& path) {
  Ini out;
  std::ifstream in(path);
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    std::string_view l = runtime::TrimASCIISpace(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l.front() == '[' && l.back() == ']') {
      section = std::string(runtime::TrimASCIISpace(l.substr(1, l.size() - 2)));
      continue;
    }
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    out[section][lowerASCII(runtime::TrimASCIISpace(l.substr(0, eq)))] =
        std::string(runtime::TrimASCIISpace(l.substr(eq + 1)));
  }
  return out;
}

// AWS_PROFILE wins over AWS_DEFAULT_PROFILE. With neither set, the profile is "default".
std::string profileName(const ChainOptions& o) {
  for (const char* name : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) {
    if (auto v = getenv(o.env, name); !v.empty()) return v;
  }
  return "default";
}

// The variable names the file outright. Otherwise the path is HOME/.aws/rel, and with no HOME it
// is empty, which callers take as "no file".
std::string homeFile(const ChainOptions& o, const char* var, const char* rel) {
  if (auto v = getenv(o.env, var); !v.empty()) return v;
  auto home = getenv(o.env, "HOME");
  return home.empty() ? std::string() : home + "/.aws/" + rel;
}

// The profile's keys in the config file: "[default]" or "[profile NAME]".
const std::map<std::string, std::string>* configProfile(const Ini& ini, const std::string& p) {
  auto it = ini.find(p == "default" ? p : "profile " + p);
  // The default profile is also found as "[profile default]". Any other name is looked up only
  // with the "profile " prefix, so a bare "[dev]" in the config file does not match profile dev.
  if (it == ini.end() && p == "default") it = ini.find("profile default");
  return it == ini.end() ? nullptr : &it->second;
}

// The instance metadata service: a session token first, then the reads.
class Metadata {
 public:
  // Trailing slashes are stripped so that paths starting with '/' join without a double slash.
  // Each Metadata builds its own Transport with the chain's short metadataTimeout.
  explicit Metadata(const ChainOptions& o)
      : base_(o.metadataEndpoint), http_(std::make_shared<xnet::Transport>(), o.metadataTimeout) {
    while (base_.ends_with('/')) base_.pop_back();
  }
  // The session token is cleared when the object goes.
  ~Metadata() { wipe(token_); }

  runtime::Result<std::string> Get(const std::string& path) {
    // The token is requested at most once per object, on the first Get. If that PUT fails or is
    // not answered with 200, reads go on without the token header instead of failing.
    if (!tokenTried_) {
      tokenTried_ = true;
      xnet::Request req;
      req.method = "PUT";
      req.url = base_ + "/latest/api/token";
      req.header.Set("X-aws-ec2-metadata-token-ttl-seconds", "21600");
      if (auto r = http_.Do(std::move(req)); r && r->statusCode == 200) token_ = r->body;
    }
    xnet::Request req;
    req.url = base_ + path;
    if (!token_.empty()) req.header.Set("X-aws-ec2-metadata-token", token_);
    auto r = http_.Do(std::move(req));
    if (!r) return runtime::Fail(r.error());
    // A non-200 answer becomes an error naming the path and the status line, never the body.
    if (r->statusCode != 200) {
      return runtime::Fail(runtime::Format("instance metadata %s: %s", path, r->status));
    }
    return std::move(r->body);
  }

 private:
  std::string base_;
  xnet::Client http_;
  std::string token_;
  bool tokenTried_ = false;
};

}  // namespace

Credentials::Credentials(std::string id, std::string secret, std::string token)
    : accessKeyId(std::move(id)),
      secretAccessKey(std::move(secret)),
      sessionToken(std::move(token)) {}

// Each copy wipes its own secret and session token; the key id is left as it is. wipe skips empty
// strings.
Credentials::~Credentials() {
  wipe(secretAccessKey);
  wipe(sessionToken);
}

// Builds the canonical request from method, path, sorted query, lower-cased headers, signed-header
// list and body hash. It hashes that into the string to sign, derives the signing key through four
// chained HMACs, and sets Authorization last, after every header it covers.
void SignV4(xnet::Request& req, const Credentials& creds, std::string_view region,
            std::string_view service, runtime::WallTime t) {
  // The date is formatted in UTC. For example, 1797340922 s formats as 20261215T132202Z, and its
  // first eight characters, 20261215, are the scope's day.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Sixteen characters plus the terminator.
  char stamp[17];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string amzDate(stamp);
  std::string day = amzDate.substr(0, 8);

  std::string path = "/";
  std::string query;
  // If the URL does not parse, no Host is set, and the path "/" is signed with an empty query.
  if (auto u = xnet::proxy::ParseURL(req.url)) {
    req.header.Set("Host", hostField(*u));
    // The path is signed as the URL holds it, with no further encoding.
    if (!u->path.empty()) path = u->path;
    query = canonicalQuery(u->rawQuery);
  }
  req.header.Set("X-Amz-Date", amzDate);
  if (!creds.sessionToken.empty()) req.header.Set("X-Amz-Security-Token", creds.sessionToken);
  // Any Authorization from an earlier signing is removed so that it is not signed itself.
  req.header.Del("Authorization");

  std::map<std::string, std::string> signedFields;
  for (const auto& [name, value] : req.header.Fields()) {
    std::string lname = lowerASCII(name);
    // User-Agent and Expect stay out of the signature. Every other header, custom ones included,
    // is signed.
    if (lname == "user-agent" || lname == "expect") continue;
    auto& slot = signedFields[lname];
    // Repeated fields of one name, in any letter case, merge into one comma-joined value in the
    // order Fields() gives them.
    slot = slot.empty() ? canonicalValue(value) : slot + "," + canonicalValue(value);
  }
  std::string canonicalHeaders;
  std::string signedHeaders;
  // The map iterates names in sorted order, which both lists need, for example
  // content-type;host;x-amz-date;x-amz-security-token;x-amz-target.
  for (const auto& [name, value] : signedFields) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }
  // The blank line after canonicalHeaders comes from the last header's own newline plus this one.
  std::string canonical = req.method + "\n" + path + "\n" + query + "\n" + canonicalHeaders + "\n" +
                          signedHeaders + "\n" + sha256Hex(req.body);
  std::string scope = runtime::Format("%s/%s/%s/aws4_request", day, region, service);
  std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(canonical);

  // The key chain runs HMAC("AWS4"+secret, day), then region, then service, then "aws4_request".
  // The last key signs toSign.
  std::string key = "AWS4" + creds.secretAccessKey;
  std::string kDate = hmac(key, day);
  std::string kRegion = hmac(kDate, region);
  std::string kService = hmac(kRegion, service);
  std::string kSigning = hmac(kService, "aws4_request");
  std::string sig = hmac(kSigning, toSign);
  std::string signature = hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  // Every intermediate key is cleared before the header is set, so only the hex signature leaves.
  for (auto* k : {&key, &kDate, &kRegion, &kService, &kSigning, &sig}) wipe(*k);

  req.header.Set(
      "Authorization",
      runtime::Format("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s",
                      creds.accessKeyId, scope, signedHeaders, signature));
}

// Copies only AWS_* variables and HOME into env. The metadata endpoint is set unless
// AWS_EC2_METADATA_DISABLED equals "true" in any letter case, and
// AWS_EC2_METADATA_SERVICE_ENDPOINT replaces the default address.
ChainOptions ChainOptions::FromEnvironment() {
  ChainOptions o;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("AWS_") && !entry.starts_with("HOME=")) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    o.env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  if (lowerASCII(getenv(o.env, "AWS_EC2_METADATA_DISABLED")) != "true") {
    o.metadataEndpoint = getenv(o.env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (o.metadataEndpoint.empty()) o.metadataEndpoint = "http://169.254.169.254";
  }
  return o;
}

// The order is AWS_REGION, AWS_DEFAULT_REGION, the profile's region in the config file, then the
// metadata placement region. An empty value at any step falls through to the next.
runtime::Result<std::string> ResolveRegion(const ChainOptions& o) {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (auto v = getenv(o.env, name); !v.empty()) return v;
  }
  if (auto path = homeFile(o, "AWS_CONFIG_FILE", "config"); !path.empty()) {
    Ini ini = readIni(path);
    if (auto* p = configProfile(ini, profileName(o)); p && p->contains("region")) {
      if (auto v = p->at("region"); !v.empty()) return v;
    }
  }
  if (!o.metadataEndpoint.empty()) {
    Metadata md(o);
    if (auto r = md.Get("/latest/meta-data/placement/region"); r && !r->empty()) {
      // The metadata answer is trimmed of surrounding whitespace.
      return std::string(runtime::TrimASCIISpace(*r));
    }
  }
  return runtime::Fail("no region: set AWS_REGION or a region in the config file");
}

// The order is environment keys, the shared credentials file, the config file, then the first role
// from instance metadata. A source counts only when both key id and secret are non-empty.
runtime::Result<Credentials> ResolveCredentials(const ChainOptions& o) {
  {
    std::string id = getenv(o.env, "AWS_ACCESS_KEY_ID");
    // The fallback names are checked on their own, so the id may come from one name and the secret
    // from the other.
    if (id.empty()) id = getenv(o.env, "AWS_ACCESS_KEY");
    std::string secret = getenv(o.env, "AWS_SECRET_ACCESS_KEY");
    if (secret.empty()) secret = getenv(o.env, "AWS_SECRET_KEY");
    if (!id.empty() && !secret.empty()) {
      return Credentials(std::move(id), std::move(secret), getenv(o.env, "AWS_SESSION_TOKEN"));
    }
  }
  std::string profile = profileName(o);
  auto fromKeys = [](const std::map<std::string, std::string>& keys) -> std::optional<Credentials> {
    auto id = keys.find("aws_access_key_id");
    auto secret = keys.find("aws_secret_access_key");
    if (id == keys.end() || secret == keys.end() || id->second.empty() || secret->second.empty()) {
      return std::nullopt;
    }
    auto token = keys.find("aws_session_token");
    return Credentials(id->second, secret->second, token == keys.end() ? "" : token->second);
  };
  if (auto path = homeFile(o, "AWS_SHARED_CREDENTIALS_FILE", "credentials"); !path.empty()) {
    Ini ini = readIni(path);
    // The credentials file uses bare section names such as "[dev]", unlike the config file's
    // "[profile dev]".
    if (auto it = ini.find(profile); it != ini.end()) {
      if (auto c = fromKeys(it->second)) return std::move(*c);
    }
  }
  if (auto path = homeFile(o, "AWS_CONFIG_FILE", "config"); !path.empty()) {
    Ini ini = readIni(path);
    if (auto* p = configProfile(ini, profile)) {
      if (auto c = fromKeys(*p)) return std::move(*c);
    }
  }
  // One Metadata object serves both reads, so they share a single token request.
  if (!o.metadataEndpoint.empty()) {
    Metadata md(o);
    auto roles = md.Get("/latest/meta-data/iam/security-credentials/");
    if (roles && !roles->empty()) {
      // Only the first line of the role list is used, trimmed.
      std::string role(runtime::TrimASCIISpace(runtime::Split(*roles, "\n")[0]));
      if (auto doc = md.Get("/latest/meta-data/iam/security-credentials/" + role)) {
        // Too deep a document is no credentials, like one that does not parse.
        auto j = runtime::CheckJSONDepth(*doc) ? nlohmann::json::parse(*doc, nullptr, false)
                                               : nlohmann::json();
        // The raw document holding the secret is cleared as soon as it has been parsed.
        wipe(*doc);
        // AccessKeyId and SecretAccessKey must both be present and non-empty. A missing Token
        // gives no session token.
        if (j.is_object() && j.value("AccessKeyId", "") != "" &&
            j.value("SecretAccessKey", "") != "") {
          Credentials c(j.value("AccessKeyId", ""), j.value("SecretAccessKey", ""),
                        j.value("Token", ""));
          return c;
        }
      }
    }
  }
  return runtime::Fail(
      "no credentials: none in the environment, the shared files or the "
      "instance metadata");
}

// http_ is built from opts_, which is declared and so initialised before it. A caller's transport
// is shared; otherwise each Client makes its own. Without an endpoint the regional address is
// used. A base URL with no path gets "/", so the sent and signed path is "/".
Client::Client(ClientOptions opts)
    : opts_(std::move(opts)),
      http_(opts_.transport ? opts_.transport : std::make_shared<xnet::Transport>(),
            opts_.timeout) {
  endpoint_ = opts_.endpoint.empty() ? runtime::Format("https://ssm.%s.amazonaws.com", opts_.region)
                                     : opts_.endpoint;
  if (auto u = xnet::proxy::ParseURL(endpoint_); u && u->path.empty()) endpoint_ += "/";
}

// Recursive is false, so only the direct children of path come back. SignV4 runs after the body
// and every header are final, because all of them are covered by the signature.
runtime::Result<Page> Client::GetParametersByPath(std::string_view path,
                                                  std::string_view nextToken) {
  nlohmann::ordered_json body;
  body["Path"] = path;
  body["Recursive"] = false;
  body["WithDecryption"] = true;
  if (!nextToken.empty()) body["NextToken"] = nextToken;

  xnet::Request req;
  req.method = "POST";
  req.url = endpoint_;
  // With the replace handler, invalid UTF-8 in path or token becomes U+FFFD instead of throwing.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.header.Set("Content-Type", "application/x-amz-json-1.1");
  req.header.Set("X-Amz-Target", std::string(kTarget));
  SignV4(req, opts_.credentials, opts_.region, kService, runtime::GetClock().Now());

  auto what = [&] { return runtime::Format("ssm GetParametersByPath %q", path); };
  auto resp = http_.Do(std::move(req));
  if (!resp) {
    return runtime::Fail(runtime::Error(what() + ": " + resp.error().Text(), resp.error()));
  }
  // Neither kind of answer is quoted in an error: a page holds decrypted
  // values.
  if (auto depth = runtime::CheckJSONDepth(resp->body); !depth) {
    return runtime::Fail(what() + ": " + depth.error().Text());
  }
  // Parsing with exceptions off yields a discarded value on bad JSON, which the is_object checks
  // reject.
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  // For errors, __type keeps only its text after the last '#', so "a.b#ThrottlingException"
  // becomes "ThrottlingException". The message comes from "message" or else "Message". With no
  // type, the HTTP status line is used instead.
  if (resp->statusCode != 200) {
    std::string kind;
    std::string message;
    if (doc.is_object()) {
      kind = doc.value("__type", "");
      if (auto hash = kind.rfind('#'); hash != std::string::npos) kind.erase(0, hash + 1);
      message = doc.value("message", doc.value("Message", ""));
    }
    std::string detail = kind.empty() ? resp->status : kind + ": " + message;
    return runtime::Fail(runtime::Format("%s: %s (HTTP %d)", what(), detail, resp->statusCode));
  }
  Page page;
  // A missing Parameters key is an empty page. A present one must be an array of objects, each
  // with a string Name and, if present, a string Value; a missing Value gives "". One bad element
  // fails the whole page.
  bool ok = doc.is_object();
  if (ok && doc.contains("Parameters")) {
    ok = doc["Parameters"].is_array();
    for (const auto& p : ok ? doc["Parameters"] : nlohmann::json::array()) {
      if (!p.is_object() || !p.contains("Name") || !p["Name"].is_string() ||
          (p.contains("Value") && !p["Value"].is_string())) {
        ok = false;
        break;
      }
      page.parameters.push_back({p["Name"].get<std::string>(), p.value("Value", "")});
    }
  }
  // A null NextToken, like a missing one, leaves the token empty and marks the last page.
  if (ok && doc.contains("NextToken")) {
    ok = doc["NextToken"].is_string() || doc["NextToken"].is_null();
    if (doc["NextToken"].is_string()) page.nextToken = doc["NextToken"].get<std::string>();
  }
  if (!ok) return runtime::Fail(what() + ": the answer is not a page of parameters");
  return page;
}

runtime::Result<std::unique_ptr<ParameterStore>> NewClient() {
  return NewClient(ChainOptions::FromEnvironment());
}

// The region is resolved first, so a missing region is reported even when credentials are missing
// too. AWS_ENDPOINT_URL_SSM wins over AWS_ENDPOINT_URL, and empty means the regional address.
runtime::Result<std::unique_ptr<ParameterStore>> NewClient(const ChainOptions& o) {
  auto region = ResolveRegion(o);
  if (!region) return runtime::Fail(region.error());
  auto creds = ResolveCredentials(o);
  if (!creds) return runtime::Fail(creds.error());
  ClientOptions opts;
  opts.region = *region;
  opts.credentials = std::move(*creds);
  opts.endpoint = getenv(o.env, "AWS_ENDPOINT_URL_SSM");
  if (opts.endpoint.empty()) opts.endpoint = getenv(o.env, "AWS_ENDPOINT_URL");
  return std::unique_ptr<ParameterStore>(std::make_unique<Client>(std::move(opts)));
}

}  // namespace qm::config::awsps
