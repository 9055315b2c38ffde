/*
 * Keeps a registry of named options, each a typed variable behind a Value, and fills them in one
 * parse: the command line first, then the environment, then the comma-separated configuration
 * files, then the parameter store. Every source after the command line goes through applyIfUnset
 * or readFile's check of sources_, which records the first source to set each name and skips a
 * name already there. An earlier source therefore wins, except that a command-line option set to
 * empty text records no source. Init must run before any registration (Var calls it when needed)
 * and again at each parse, where it empties sources_ but keeps the values. Version, help and
 * help-json end the process at fixed points of the parse.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "runtime/exit.h"
#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/jsondepth.h"
#include "runtime/strings.h"

extern char** environ;

namespace qm::config {

namespace {

// Set by SetCommandLine and read by CommandLine, both under cmdlineMu; while it holds nothing,
// CommandLine reads /proc instead.
std::mutex cmdlineMu;
std::optional<std::vector<std::string>> cmdlineOverride;

// Resumes the search after the inserted text, so a `to` that itself contains `from` is not
// replaced again; an empty `from` would match at every position and is ignored.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A configuration file's JSON, and where decoding stopped when it failed:
// the parser's errors come as values, a number past the 64-bit float range
// ("1e400") among them.
class fileParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  // The false turns off the library's exceptions, so a syntax or range error reaches parse_error
  // below instead of being thrown.
  explicit fileParser(nlohmann::json& doc) : json_sax_dom_parser(doc, false) {}

  // Records the error and returns false, which makes the library stop parsing. `position` counts
  // the bytes read so far: for {"max-conn": 1e400} it is 18, the byte that ends the number.
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& e) {
    failed = true;
    at = position;
    overflow = e.id == kNumberOverflow;
    return false;
  }

  // Read by readFile once sax_parse returns: failed says decoding stopped, overflow that it
  // stopped at a number out of range, and at holds the position passed to parse_error.
  bool failed = false;
  bool overflow = false;
  std::size_t at = 0;

 private:
  static constexpr int kNumberOverflow = 406;  // out_of_range.406
};

// Flushes at once, as Parse may end the process straight after printing the version or usage.
void writeStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

QM_SENTINEL_ERROR(ErrUnexpectedArgument, "unexpected argument");

void SetCommandLine(std::vector<std::string> args) {
  std::lock_guard lock(cmdlineMu);
  cmdlineOverride = std::move(args);
}

// Each argument in /proc/self/cmdline ends with a NUL byte, so the text is cut at every NUL. An
// unreadable file gives empty text and so an empty list.
std::vector<std::string> CommandLine() {
  {
    std::lock_guard lock(cmdlineMu);
    if (cmdlineOverride) return *cmdlineOverride;
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.emplace_back(all, start, i - start);
      start = i + 1;
    }
  }
  // The first piece is the program name, which Parse does not take as an argument.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// The library's options are registered only on the first call, and ConfigFile's value at that
// moment becomes config-file's default, so it must be set before. A newParameterStore set by the
// caller is kept. Every call empties sources_, so a new Parse lets every source set every option
// again while the variables keep their values.
void Config::Init() {
  if (!initialized_) {
    initialized_ = true;
    if (!newParameterStore) newParameterStore = [] { return awsps::NewClient(); };
    StringVar(&ConfigFile, "config-file", ConfigFile,
              "Read configuration from this array of files");
    StringVar(&ParameterStorePrefix, "parameter-store-prefix", "",
              "Parameter store prefixes comma separated");
    BoolVar(&version_, "version", false, "Show version and exit");
    BoolVar(&help_, "help", false, "Show this usage message");
    // "help" and "h" share help_, so either sets it; "h" is then hidden from the usage text.
    BoolVar(&help_, "h", false, "Show this usage message");
    BoolVar(&helpJSON_, "help-json", false, "Show this usage message as JSON");
    Hide({"h"});
  }
  sources_.clear();
}

// Each typed registration stores the default in the variable first, because Var takes the option's
// default text from the value's String() at registration.
void Config::BoolVar(bool* p, std::string name, bool def, std::string help) {
  *p = def;
  Add(p, std::move(name), std::move(help));
}
void Config::IntVar(int64_t* p, std::string name, int64_t def, std::string help) {
  *p = def;
  Add(p, std::move(name), std::move(help));
}
void Config::UintVar(uint64_t* p, std::string name, uint64_t def, std::string help) {
  *p = def;
  Add(p, std::move(name), std::move(help));
}
void Config::Float64Var(double* p, std::string name, double def, std::string help) {
  *p = def;
  Add(p, std::move(name), std::move(help));
}
void Config::DurationVar(runtime::Duration* p, std::string name, runtime::Duration def,
                         std::string help) {
  *p = def;
  Add(p, std::move(name), std::move(help));
}
void Config::StringVar(std::string* p, std::string name, std::string def, std::string help) {
  *p = std::move(def);
  Add(p, std::move(name), std::move(help));
}

// Calls Init first so the library's own options exist before any caller's. defValue is the
// variable's text now, and the usage texts keep showing it even after the value changes.
void Config::Var(std::unique_ptr<Value> v, std::string name, std::string help) {
  if (!initialized_) Init();
  // A name registered twice is a programming fault and panics rather than replacing the first
  // option.
  if (options_.contains(name)) runtime::Panicf("%s flag redefined: %s", Name, name);
  Option opt{name, std::move(help), v->String(), std::move(v)};
  options_.emplace(std::move(name), std::move(opt));
}

// Names are only recorded: they need not be registered, can be given before registration, and
// repeats are kept.
void Config::Hide(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace_back(n);
}
void Config::Hide(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}
void Config::MarkSensitive(std::initializer_list<std::string_view> names) {
  for (auto n : names) sensitive_.emplace(n);
}
bool Config::IsSensitive(std::string_view name) const { return sensitive_.contains(name); }
bool Config::IsHidden(std::string_view name) const {
  for (const auto& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

Config::Option* Config::find(std::string_view name) {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}
const Config::Option* Config::find(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

bool Config::IsRegistered(std::string_view name) const { return find(name) != nullptr; }

std::string Config::Source(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

std::optional<std::string> Config::Lookup(std::string_view name) const {
  const Option* o = find(name);
  if (!o) return std::nullopt;
  return o->value->String();
}

// No source is recorded, so a later source or SetMultipleWithSource may still replace the value.
runtime::Status Config::Set(std::string_view name, std::string_view text) {
  Option* o = find(name);
  if (!o) return runtime::Fail(runtime::Format("no such flag -%s", name));
  return o->value->Set(text);
}

// The format takes the value text, the name and the cause, in that order. For a sensitive option
// both the value and every copy of it inside the cause's text become kSensitiveText, and the
// message is built from that scrubbed copy.
runtime::Error Config::refused(std::string_view format, const std::string& name,
                               std::string_view text, const runtime::Error& err) const {
  if (!IsSensitive(name)) return runtime::Errorf(format, text, name, err);
  // Neither the value nor a cause that repeats it may reach a log line.
  std::string cause = err.Text();
  // An empty value is skipped, as it has nothing to scrub and replaceAll would do nothing with it.
  if (!text.empty()) replaceAll(cause, text, kSensitiveText);
  return runtime::Error(runtime::Format(format, kSensitiveText, name, cause), err);
}

// Walks the arguments left to right; each option either carries its value after '=' or, unless it
// is boolean, takes the next argument. lastBool holds a boolean option just given without '=', so
// an argument left over right after it ("-verbose false") gets an error showing the -verbose=false
// form.
runtime::Status Config::parseArgs(const std::vector<std::string>& args,
                                  std::vector<std::string>& set) {
  // The program takes no arguments but options: anything left over is a
  // mistake that would otherwise silently cut the options short.
  std::string lastBool;
  auto leftover = [&](size_t i) -> runtime::Status {
    if (i >= args.size()) return {};
    if (!lastBool.empty()) {
      return runtime::Fail(runtime::Error(
          runtime::Format("unexpected argument %q after -%s (a boolean option takes its value as "
                          "-%s=%s)",
                          args[i], lastBool, lastBool, args[i]),
          ErrUnexpectedArgument()));
    }
    return runtime::Fail(runtime::Error(runtime::Format("unexpected argument %q", args[i]),
                                        ErrUnexpectedArgument()));
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    // A lone "-" or a word not starting with '-' ends the options, and since nothing may follow
    // them this is an error.
    if (s.size() < 2 || s[0] != '-') return leftover(i);
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      // lastBool is cleared so an argument after "--" gets the plain error; "-verbose --" with
      // nothing after succeeds.
      if (s.size() == 2) {
        lastBool.clear();
        return leftover(i + 1);  // "--" ends the options
      }
    }
    std::string name = s.substr(minuses);
    // Refuses "---x" (a third minus) and "-=1" (no name).
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return runtime::Fail(runtime::Format("bad flag syntax: %s", s));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because name[0] is known not to be '='. The first '=' splits, so
    // "-name=a=b" sets name to "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    Option* o = find(name);
    if (!o) return runtime::Fail(runtime::Format("flag provided but not defined: -%s", name));
    lastBool = o->value->IsBoolFlag() && !hasValue ? name : "";
    if (o->value->IsBoolFlag()) {
      if (hasValue) {
        if (auto st = o->value->Set(value); !st) {
          return runtime::Fail(
              refused("invalid boolean value %q for -%s: %v", name, value, st.error()));
        }
      } else if (auto st = o->value->Set("true"); !st) {
        return runtime::Fail(runtime::Format("invalid boolean flag %s: %v", name, st.error()));
      }
    } else {
      // A non-boolean option takes the next argument whatever it looks like: "-name -max-conn=2"
      // sets name to "-max-conn=2" and leaves max-conn alone.
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return runtime::Fail(runtime::Format("flag needs an argument: -%s", name));
      if (auto st = o->value->Set(value); !st) {
        return runtime::Fail(refused("invalid value %q for flag -%s: %v", name, value, st.error()));
      }
    }
    // Names are collected in order, repeats included; parse records their source only after the
    // whole syntax has passed.
    set.push_back(name);
  }
  return {};
}

// Refuses without recording a source when the name is not registered, already has a source, or its
// value rejects the text.
bool Config::applyIfUnset(std::string_view source, const std::string& name, std::string_view text) {
  Option* o = find(name);
  if (!o || sources_.contains(name)) return false;
  if (!o->value->Set(text)) return false;
  sources_[name] = std::string(source);
  return true;
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  for (const auto& [name, text] : values) applyIfUnset(source, name, text);
}

// QM_MAX_CONN becomes max-conn: the case-sensitive prefix and its underscore are removed,
// underscores become '-', and capitals are lowered. Unknown names and refused texts are skipped
// without error.
void Config::readEnviron() {
  std::string prefix = EnvPrefix + "_";
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // The entry is split at its first '=', so a value may itself hold '='.
    if (eq == std::string_view::npos) continue;
    std::string_view key = entry.substr(0, eq);
    if (!key.starts_with(prefix)) continue;
    std::string name(key.substr(prefix.size()));
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    applyIfUnset(kSourceEnviron, name, entry.substr(eq + 1));
  }
}

// Arrays and objects are rendered recursively by the same rules, so {"a": ["x", true]} gives
// map[a:[x true]].
std::string JSONValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Every JSON number is read as a 64-bit float, as the files' writers
      // expect: 8388608 reads as 8.388608e+06.
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += JSONValueText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + JSONValueText(e);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

// Whether a missing or unreadable file is an error depends on sources_: once any source has set
// config-file the files are the caller's choice and must be readable, while the default list is
// read only where possible. The refusals of a non-regular file, an oversized one, deep nesting and
// bad JSON apply either way.
runtime::Status Config::readFile(const std::string& path) {
  // Non-blocking, so a FIFO named here cannot hold the start-up; it is
  // refused below like any other file that is not a regular one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (sources_.contains("config-file")) {
      return runtime::Fail(runtime::Format("open %s: %s", path, std::strerror(err)));
    }
    return {};
  }
  // The stat is taken on the opened descriptor, so the checks apply to the same file that is read.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return runtime::Fail(runtime::Format("config file %s: not a regular file", path));
  }
  // The size is checked again while reading: the file may grow meanwhile.
  const auto tooLarge = [&] {
    return runtime::Fail(
        runtime::Format("config file %s: larger than %d MiB", path, kMaxConfigFileSize >> 20));
  };
  // A file of exactly kMaxConfigFileSize bytes is read; one byte more is refused before any read.
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileSize) {
    ::close(fd);
    return tooLarge();
  }
  std::string text;
  char buf[16384];
  int readErr = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried; any other error ends the loop with readErr set.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readErr = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The total is checked after each chunk, so a file that grew past the limit since fstat is
    // still refused.
    if (text.size() > kMaxConfigFileSize) {
      ::close(fd);
      return tooLarge();
    }
  }
  ::close(fd);
  // A file named on the command line that cannot be read is an error, as
  // one that cannot be opened; the default file is read when it can be.
  if (readErr != 0) {
    if (sources_.contains("config-file")) {
      return runtime::Fail(runtime::Format("read %s: %s", path, std::strerror(readErr)));
    }
    return {};
  }
  // Nesting is checked on the raw text before the library parses it, so a value of thousands of
  // '[' is refused with the depth error.
  if (auto depth = runtime::CheckJSONDepth(text); !depth) {
    return runtime::Fail(runtime::Format("config file %s: %s", path, depth.error().Text()));
  }

  nlohmann::json doc;
  fileParser parser(doc);
  nlohmann::json::sax_parse(text, &parser);
  if (parser.failed) {
    // The library's own text quotes the bytes it read, which may be a
    // credential: say only where decoding stopped.
    if (parser.overflow) {
      return runtime::Fail(
          runtime::Format("config file %s: number out of range at byte %d", path, parser.at));
    }
    // A position past the last byte means the text ended inside the JSON value, as for an empty
    // file, so no byte can be named.
    if (parser.at > text.size()) {
      return runtime::Fail(runtime::Format("config file %s: unexpected end of JSON input", path));
    }
    return runtime::Fail(
        runtime::Format("config file %s: invalid JSON at byte %d", path, parser.at));
  }
  // A top-level array or scalar names no options and is refused.
  if (!doc.is_object()) {
    return runtime::Fail(runtime::Format("config file %s: not a JSON object", path));
  }
  // Members come in the library's key order. A name already set by an earlier source, or by an
  // earlier file in the list, is skipped.
  for (const auto& [name, value] : doc.items()) {
    if (sources_.contains(name)) continue;
    if (Option* o = find(name)) {
      std::string optionText = JSONValueText(value);
      if (auto st = o->value->Set(optionText); !st) {
        auto err = refused("invalid value %q for flag -%s: %v", name, optionText, st.error());
        return runtime::Fail(
            runtime::Error(runtime::Format("config file %s: %s", path, err.Text()), err));
      }
    }
    // Recorded for unknown names too, which sets nothing but makes later files skip that name.
    sources_[name] = std::string(kSourceCfgfile);
  }
  return {};
}

// Each prefix is read page by page, passing the store's next-page token back until it comes back
// empty. A failed page returns at once with the values already gathered.
ParameterStoreRead ReadParameterStore(awsps::ParameterStore& store, std::string_view prefixes) {
  ParameterStoreRead out;
  for (auto piece : runtime::Split(prefixes, ",")) {
    std::string prefix(piece);
    // "/one" and "/one/" ask for the same path, and the slash also makes the prefix strip below
    // cut at a path boundary.
    if (!prefix.ends_with('/')) prefix += '/';
    std::string token;
    for (;;) {
      auto page = store.GetParametersByPath(prefix, token);
      if (!page) {
        out.error = page.error();
        return out;
      }
      for (const auto& p : page->parameters) {
        // A name that does not start with the prefix keeps its whole path; try_emplace keeps the
        // first value seen, so across "/one,/two" a name under /one wins.
        std::string name = p.name.starts_with(prefix) ? p.name.substr(prefix.size()) : p.name;
        out.values.try_emplace(std::move(name), p.value);
      }
      if (page->nextToken.empty()) break;
      token = page->nextToken;
    }
  }
  return out;
}

// Without a prefix the store is never contacted. The client is made on first need and kept in
// store_, so a later Parse reuses it; a failure to make it is logged with its cause and returned
// under a fixed text.
runtime::Status Config::readParameterStoreSource() {
  if (ParameterStorePrefix.empty()) return {};
  if (!store_) {
    auto made = newParameterStore();
    if (!made) {
      log::Warnf("parameter store: %v", made.error());
      return runtime::Fail(runtime::Error("Failed to create ssm client", made.error()));
    }
    store_ = std::move(*made);
  }
  auto read = ReadParameterStore(*store_, ParameterStorePrefix);
  if (read.error) return runtime::Fail(*read.error);
  SetMultipleWithSource(kSourceAwsps, read.values);
  return {};
}

runtime::Status Config::Parse() { return parse(CommandLine(), kSourceCmdline); }

runtime::Status Config::Parse(const std::vector<std::string>& args) {
  return parse(args, kSourceArgs);
}

// The prefix is checked before anything is read. version is acted on after the files, so the
// environment or a file can ask for it, but before the store is contacted; help-json and help come
// after the store, help-json first when both are set.
runtime::Status Config::parse(const std::vector<std::string>& args, std::string_view source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return runtime::Fail("invalid character in environment prefix: '='");
  }
  std::vector<std::string> set;
  if (auto st = parseArgs(args, set); !st) return st;
  for (const auto& name : set) {
    // find cannot fail here, as parseArgs found each name. A name whose text is empty gets no
    // source, so "-name=" leaves name open to the environment and the files.
    if (!find(name)->value->String().empty()) sources_[name] = std::string(source);
  }
  readEnviron();
  for (auto path : runtime::Split(ConfigFile, ",")) {
    if (path.empty()) continue;
    if (auto st = readFile(std::string(path)); !st) return st;
  }
  if (version_) {
    writeStdout(VersionLine());
    runtime::Exit(0);
  }
  if (auto st = readParameterStoreSource(); !st) return st;
  if (helpJSON_) {
    UsageJSON(false, false);
    runtime::Exit(0);
  }
  if (help_) {
    Usage(false);
    runtime::Exit(0);
  }
  return {};
}

// Value holds the real text even for a sensitive option; Sensitive tells the reader to withhold
// it.
CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, o] : options_) {
    out[name] = CurrentOption{o.value->String(), Source(name), IsSensitive(name)};
  }
  return out;
}

// Two tables: each option with its registration default, then each with its current value, where
// sensitive values become kSensitiveText.
std::string Config::UsageText(bool showHidden) {
  Init();
  std::string out = runtime::Format("%s is %s\n\n", Name, Synopsis);
  for (const auto& [name, o] : options_) {
    if (!showHidden && IsHidden(name)) continue;
    std::string head = runtime::Format("  -%s=%q", name, o.defValue);
    // A head of up to 30 characters is padded to 30 and followed by a space and the help. A longer
    // one, such as the 31 of `  -head-of-thirty-one-char="ab"`, goes on its own line and the help
    // is indented by 31 spaces.
    if (head.size() < 31) {
      out += runtime::Format("%-30s", head);
    } else {
      out += head + "\n" + std::string(30, ' ');
    }
    out += " " + o.help + "\n";
  }
  out += "\n  Flag                         Current value\n";
  out += std::string(44, '-') + "\n";
  for (const auto& [name, o] : options_) {
    if (!showHidden && IsHidden(name)) continue;
    std::string current = IsSensitive(name) ? std::string(kSensitiveText) : o.value->String();
    out += runtime::Format("  -%-27s %q\n", name, current);
  }
  return out;
}

// ordered_json keeps insertion order, so name, version and synopsis come first and the options
// follow options_'s name order. synopsis is left out when empty, and scope appears only when
// hidden options are shown.
std::string Config::UsageJSONText(bool showHidden, bool indented) {
  Init();
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version.String();
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  auto list = nlohmann::ordered_json::array();
  for (const auto& [name, o] : options_) {
    bool hidden = IsHidden(name);
    if (!showHidden && hidden) continue;
    nlohmann::ordered_json entry;
    entry["name"] = name;
    entry["description"] = o.help;
    entry["default"] = o.defValue;
    if (showHidden) entry["scope"] = hidden ? "hidden" : "public";
    list.push_back(std::move(entry));
  }
  doc["options"] = std::move(list);
  // The replace handler substitutes invalid UTF-8 in names or texts instead of throwing.
  return doc.dump(indented ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void Config::Usage(bool showHidden) { writeStdout(UsageText(showHidden)); }

void Config::UsageJSON(bool showHidden, bool indented) {
  writeStdout(UsageJSONText(showHidden, indented));
}

std::string Config::VersionLine() const {
  return runtime::Format("%s version %v\n", Name, Version.String());
}

}  // namespace qm::config
