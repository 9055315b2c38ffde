// Option values: the typed kinds the option set registers, the extra kinds
// (a choice among fixed texts, a comma-separated list, the version text) and
// the number readers and writers that give options their text rules.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/duration.h"
#include "runtime/error.h"

namespace qm::config {

// One option's value: set from a text, shown as a text.
class Value {
 public:
  virtual ~Value() = default;
  virtual runtime::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option written alone on the command line means true.
  virtual bool IsBoolFlag() const { return false; }
};

// The errors of the number and boolean readers: "parse error" and
// "value out of range".
const runtime::Error& ErrParse();
const runtime::Error& ErrRange();

// "1", "t", "T", "true", "TRUE", "True" and the same for false.
runtime::Result<bool> ParseBool(std::string_view s);
// An optional sign, then decimal, or with a base prefix 0x, 0o, 0b or a
// leading 0 (octal); underscores may stand between digits. `bits` bounds the
// range (8 to 64).
runtime::Result<int64_t> ParseInt(std::string_view s, int bits = 64);
runtime::Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// Decimal or hexadecimal (0x...p...) floats, "inf", "infinity", "nan" in any
// case with an optional sign; overflow is out of range.
runtime::Result<double> ParseFloat(std::string_view s);
// An option's value against the range a setting can take, so that no value
// is narrowed or wraps where it is used: "NAME must be from LO to HI, not V".
runtime::Status CheckRange(std::string_view name, int64_t v, int64_t lo, int64_t hi);

// The shortest decimal that reads back as `v`, with an exponent ("1e+06",
// "1e-05") when the magnitude is 1,000,000 or more or below 0.0001.
std::string FormatFloat(double v);

// A choice among fixed texts, each with a number.
class StringChoose {
 public:
  StringChoose() = default;
  // Fails with "value not allowed" unless `text` is one of the choices
  // (exact case); the choice stays as it was.
  runtime::Status Set(std::string_view text);
  std::string String() const { return choice_; }
  // The number of the current choice.
  int64_t Int() const;
  bool Is(std::string_view text) const { return choice_ == text; }
  const std::map<std::string, int64_t>& Options() const { return options_; }

 private:
  friend StringChoose NewStringChoose(std::string, std::initializer_list<std::string>);
  friend StringChoose NewStringChooseMap(std::map<std::string, int64_t>, std::string);
  std::map<std::string, int64_t> options_;
  std::string choice_;
};

// The default and every further choice, each with the number 0.
StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> choices = {});
// A choice over `options`; a default missing from them is a programming
// fault.
StringChoose NewStringChooseMap(std::map<std::string, int64_t> options, std::string def);

// A list of texts, set from and shown as one comma-separated text.
class StringSlice {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items(items) {}
  explicit StringSlice(std::vector<std::string> items) : items(std::move(items)) {}
  // Cuts at every ",", drops empty pieces (blanks are kept) and replaces the
  // list; when nothing remains the list is empty and the error is
  // "empty list".
  runtime::Status Set(std::string_view text);
  std::string String() const;

  std::vector<std::string> items;
};

// The program's version text.
class Version {
 public:
  Version() = default;
  Version(std::string text) : text_(std::move(text)) {}  // NOLINT: a version is its text
  Version(const char* text) : text_(text) {}             // NOLINT
  std::string String() const { return text_; }

 private:
  std::string text_;
};

// A type that can be an option by itself: set from a text, shown as one.
template <typename T>
concept ValueLike = requires(T& v, const T& c, std::string_view s) {
  { v.Set(s) } -> std::same_as<runtime::Status>;
  { c.String() } -> std::convertible_to<std::string>;
};

namespace detail {

// The option over a variable of one of the basic kinds.
template <typename T>
class VarValue final : public Value {
 public:
  explicit VarValue(T* p) : p_(p) {}
  runtime::Status Set(std::string_view text) override {
    if constexpr (std::is_same_v<T, bool>) {
      auto v = ParseBool(text);
      if (!v) return runtime::Fail(v.error());
      *p_ = *v;
    } else if constexpr (std::is_same_v<T, std::string>) {
      p_->assign(text);
    } else if constexpr (std::is_same_v<T, double>) {
      auto v = ParseFloat(text);
      if (!v) return runtime::Fail(v.error());
      *p_ = *v;
    } else if constexpr (std::is_same_v<T, runtime::Duration>) {
      auto v = runtime::ParseDuration(text);
      if (!v) return runtime::Fail(ErrParse());
      *p_ = *v;
    } else {
      using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                   std::type_identity<T>>::type;
      if constexpr (std::is_signed_v<U>) {
        auto v = ParseInt(text, sizeof(U) * 8);
        if (!v) return runtime::Fail(v.error());
        *p_ = static_cast<T>(*v);
      } else {
        auto v = ParseUint(text, sizeof(U) * 8);
        if (!v) return runtime::Fail(v.error());
        *p_ = static_cast<T>(*v);
      }
    }
    return {};
  }
  std::string String() const override {
    if constexpr (std::is_same_v<T, bool>) {
      return *p_ ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return *p_;
    } else if constexpr (std::is_same_v<T, double>) {
      return FormatFloat(*p_);
    } else if constexpr (std::is_same_v<T, runtime::Duration>) {
      return runtime::FormatDuration(*p_);
    } else if constexpr (std::is_enum_v<T>) {
      return std::to_string(static_cast<std::underlying_type_t<T>>(*p_));
    } else {
      return std::to_string(*p_);
    }
  }
  bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }

 private:
  T* p_;
};

// The option over a variable that is a value by itself.
template <ValueLike T>
class RefValue final : public Value {
 public:
  explicit RefValue(T* p) : p_(p) {}
  runtime::Status Set(std::string_view text) override { return p_->Set(text); }
  std::string String() const override { return p_->String(); }

 private:
  T* p_;
};

template <typename T>
concept BasicKind = std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, double> || std::is_same_v<T, runtime::Duration> ||
    ((std::is_integral_v<T> || std::is_enum_v<T>)&&!std::is_same_v<T, char>);

}  // namespace detail

}  // namespace qm::config
