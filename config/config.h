// The process's one configuration object: a set of named options with typed
// variables, filled in one Parse from the command line, the environment,
// JSON configuration files and the cloud parameter store, in that order of
// precedence. An option set by an earlier source is never changed by a later
// one, and the source of every value is recorded for the configuration
// report.
//
//   config::Config cfg{.Name = "prog", .Version = "1.0", .EnvPrefix = "QM"};
//   int64_t maxConn = 100;
//   cfg.Init();
//   cfg.Add(&maxConn, "max-conn", "Maximum connections");
//   if (auto st = cfg.Parse(); !st) log::Fatal(st.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/awsps/awsps.h"
#include "config/value.h"
#include "runtime/duration.h"
#include "runtime/error.h"

namespace qm::config {

// The source names recorded for option values.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceAPI = "api";

// A configuration file larger than this is refused, not read.
inline constexpr size_t kMaxConfigFileSize = size_t{4} << 20;

// The text shown in place of a sensitive option's value.
inline constexpr std::string_view kSensitiveText = "<sensitive>";

// The process's arguments without the program name, as Parse() reads them:
// those given to SetCommandLine (main passes argv), else the kernel's record
// of the command line.
void SetCommandLine(std::vector<std::string> args);
std::vector<std::string> CommandLine();

// The cause of Parse's error for an argument that is no option (the parse
// does not stop there, as the program takes no other arguments).
const runtime::Error& ErrUnexpectedArgument();

struct CurrentOption {
  std::string Value;
  std::string Source;
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

class Config {
 public:
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  // Comma-separated configuration files; the variable of "config-file".
  std::string ConfigFile;
  // Prefix of environment variables: "QM" reads QM_MAX_CONN as max-conn.
  std::string EnvPrefix;
  // Comma-separated parameter-store paths; the variable of
  // "parameter-store-prefix".
  std::string ParameterStorePrefix;

  // Makes the parameter-store client; replaced by tests. The default is
  // awsps::NewClient (the usual credential and region chain).
  std::function<runtime::Result<std::unique_ptr<awsps::ParameterStore>>()> newParameterStore;

  // The first call makes the option set and registers the library's own
  // options (config-file, parameter-store-prefix, version, help, h,
  // help-json); every call empties the record of sources.
  void Init();

  // Typed registrations: the variable is set to `def` and that is the
  // option's default. Registering a name twice is a programming fault.
  void BoolVar(bool* p, std::string name, bool def, std::string help);
  void IntVar(int64_t* p, std::string name, int64_t def, std::string help);
  void UintVar(uint64_t* p, std::string name, uint64_t def, std::string help);
  void Float64Var(double* p, std::string name, double def, std::string help);
  void DurationVar(runtime::Duration* p, std::string name, runtime::Duration def, std::string help);
  void StringVar(std::string* p, std::string name, std::string def, std::string help);
  // Any value; its default is its text at registration.
  void Var(std::unique_ptr<Value> v, std::string name, std::string help);

  // Registers `var` by its type, with its current value as the default:
  // bool, double, Duration, std::string, any integer or enum type, or any
  // type with Set(text) and String() (StringChoose, StringSlice, ...).
  // Other types do not compile.
  template <typename T>
  void Add(T* var, std::string name, std::string help) {
    if constexpr (detail::BasicKind<T>) {
      Var(std::make_unique<detail::VarValue<T>>(var), std::move(name), std::move(help));
    } else if constexpr (ValueLike<T>) {
      Var(std::make_unique<detail::RefValue<T>>(var), std::move(name), std::move(help));
    } else {
      static_assert(sizeof(T) == 0, "variable type not supported for option");
    }
  }

  // Leaves the names out of the usage text unless hidden ones are shown.
  void Hide(std::initializer_list<std::string_view> names);
  void Hide(const std::vector<std::string>& names);
  // Values of these options are never shown or reported.
  void MarkSensitive(std::initializer_list<std::string_view> names);
  bool IsSensitive(std::string_view name) const;
  bool IsHidden(std::string_view name) const;

  // Reads every source (the process's command line, or `args` in its place),
  // in order of precedence. Prints and ends the process (exit code 0) for
  // "version", "help" and "help-json".
  runtime::Status Parse();
  runtime::Status Parse(const std::vector<std::string>& args);

  // Sets each registered option named in `values` that no source has set
  // yet and records `source`; unknown names and refused values are skipped.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);

  // One entry per registered option, by name.
  CurrentOptions CurrentConfig() const;

  // Sets one registered option from a text (no source is recorded). The
  // error is "no such flag -NAME" for a name that is not registered.
  runtime::Status Set(std::string_view name, std::string_view text);
  bool IsRegistered(std::string_view name) const;
  // The source that set the option, or "".
  std::string Source(std::string_view name) const;
  // The option's current text, or nothing when it is not registered.
  std::optional<std::string> Lookup(std::string_view name) const;

  // The usage text and its JSON form, as printed by Usage and UsageJSON.
  std::string UsageText(bool showHidden);
  std::string UsageJSONText(bool showHidden, bool indented);
  // Print to standard output.
  void Usage(bool showHidden);
  void UsageJSON(bool showHidden, bool indented);
  // "NAME version VERSION\n".
  std::string VersionLine() const;

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string defValue;
    std::unique_ptr<Value> value;
  };

  runtime::Status parse(const std::vector<std::string>& args, std::string_view source);
  // The command-line syntax; fills `set` with the names it set.
  runtime::Status parseArgs(const std::vector<std::string>& args, std::vector<std::string>& set);
  void readEnviron();
  runtime::Status readFile(const std::string& path);
  runtime::Status readParameterStoreSource();
  // Sets an option that no source has set yet; true when it took the value.
  bool applyIfUnset(std::string_view source, const std::string& name, std::string_view text);
  // "invalid value %q for flag -%s: %v", with the value and the cause
  // withheld for a sensitive option.
  runtime::Error refused(std::string_view format, const std::string& name, std::string_view text,
                         const runtime::Error& err) const;
  Option* find(std::string_view name);
  const Option* find(std::string_view name) const;

  bool initialized_ = false;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::unique_ptr<awsps::ParameterStore> store_;
  bool version_ = false;
  bool help_ = false;
  bool helpJSON_ = false;
};

// Reads the parameters directly under each comma-separated prefix (a "/" is
// added when missing); the first value found for a name wins. On an error
// the values read so far come with it.
struct ParameterStoreRead {
  std::map<std::string, std::string> values;
  std::optional<runtime::Error> error;
};
ParameterStoreRead ReadParameterStore(awsps::ParameterStore& store, std::string_view prefixes);

// The default print form of a decoded JSON value, as a configuration file's
// members become option text: texts as they are, numbers in their shortest
// form (see FormatFloat), arrays as "[a b]", objects as "map[k:v]", null as
// "<nil>".
std::string JSONValueText(const nlohmann::json& v);

}  // namespace qm::config
