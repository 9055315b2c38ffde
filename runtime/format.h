// Go-style formatted text: Format("%s took %v", name, d).
//
// Verbs: %v (default form), %+v (records with field names), %s, %q (quoted
// with Go's escapes; a quoted rune for integers), %d %b %o %O %x %X %c %U for
// integers, %e %E %f %F %g %G for floats, %t for bools, %p for pointers, %T
// for the type's name, %x of a text is hex of its bytes, %% a percent sign.
// %#v quotes texts and names fields but does not write Go syntax. Flags '-'
// '+' '#' '0' and space, width and precision (also '*' from an int argument)
// and argument indexes (%[2]d) work as in Go. Misuse prints in place, as Go
// does: "%!d(MISSING)", "%!d(string=hi)", "%!(EXTRA int=3)".
//
// Printable values: integers, floats, bool, char (as text for %v and %s),
// texts (std::string, std::string_view, char*), Error, std::exception,
// Duration and any std::chrono::duration (Go duration text for %v and %s, the
// nanoseconds for %d), WallTime (Go's time text), std::optional (empty is
// "<nil>"), pointers, ranges such as std::vector, std::span and arrays
// ("[a b c]"; ranges of uint8_t or std::byte print as text with %s %q %x),
// maps ("map[k:v k2:v2]", keys sorted), and any type with a
// `std::string String() const` member.
//
// A type of one's own prints through a free function found by argument-
// dependent lookup (it wins over String()):
//
//   void FormatValue(qm::runtime::FormatState& st, const Conn& c, char verb) {
//     st.Record(verb, {{"Src", c.src}, {"Port", c.port}});
//   }
//
// which gives "{Src:a Port:1}" for %+v and "{a 1}" for %v; the verb and flags
// apply to each field, as Go applies them to each field of a struct.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "runtime/duration.h"
#include "runtime/error.h"

namespace qm::runtime {

class FormatState;

// One argument, type-erased: a pointer to the value and its printer.
struct FormatArg {
  const void* value = nullptr;
  void (*print)(FormatState& st, const void* value, char verb) = nullptr;
  // Appends the Go-like type name used in misuse texts ("int", "string").
  void (*type_name)(std::string& out) = nullptr;
  // Reads an integer argument for a '*' width or precision; false otherwise.
  bool (*to_int)(const void* value, long long& out) = nullptr;
  // A text (std::string, std::string_view, char*): Sprint puts no blank
  // next to one.
  bool is_text = false;
};

template <typename T>
FormatArg MakeFormatArg(const T& v);

// One named field of a record, for FormatState::Record.
struct FormatField {
  template <typename T>
  FormatField(std::string_view n, const T& v) : name(n), arg(MakeFormatArg(v)) {}
  std::string_view name;
  FormatArg arg;
};

// The output and the flags of the verb being printed.
class FormatState {
 public:
  struct Flags {
    bool minus = false;    // pad on the right
    bool plus = false;     // always a sign; ASCII-only %q
    bool sharp = false;    // alternate form: 0x, raw `quotes`
    bool zero = false;     // pad with leading zeros
    bool space = false;    // blank for a plus sign; "% x" spaces bytes
    bool plus_v = false;   // %+v: field names
    bool sharp_v = false;  // %#v
    bool has_width = false;
    bool has_prec = false;
    int width = 0;
    int prec = 0;
  };

  FormatState(std::string& out, bool wrap_errors) : out_(out), wrap_errors_(wrap_errors) {}
  FormatState(const FormatState&) = delete;
  FormatState& operator=(const FormatState&) = delete;

  std::string& Out() { return out_; }
  Flags& flags() { return flags_; }
  const Flags& flags() const { return flags_; }

  // Prints a value with `verb` and the current flags, as Format would.
  template <typename T>
  void Print(const T& v, char verb) {
    PrintArg(MakeFormatArg(v), verb);
  }
  void PrintArg(const FormatArg& arg, char verb);

  // Appends text as it is, with no padding.
  void WriteRaw(std::string_view s) { out_.append(s); }
  // Appends text padded to the width (counted in characters).
  void WritePadded(std::string_view s);

  // A record: "{a b}" for %v, "{Name:a Age:b}" for %+v (and %#v).
  void Record(char verb, std::initializer_list<FormatField> fields);

  // The misuse text for the value being printed: "%!d(string=hi)".
  void BadVerb(char verb);
  // The misuse text of `arg` for a verb no printer knows, which may be any
  // rune ("%!ü(int=1)").
  void PrintBadVerb(const FormatArg& arg, char32_t verb);

  // The printers of the basic kinds; `bits` is 32 or 64 for floats.
  void FormatInt(long long v, char verb);
  void FormatUint(unsigned long long v, char verb);
  void FormatFloat(double v, int bits, char verb);
  void FormatBool(bool v, char verb);
  void FormatText(std::string_view s, char verb);
  void FormatBytes(std::span<const std::uint8_t> b, char verb);
  void FormatPointer(const void* p, char verb);
  void FormatNil(char verb);
  void FormatError(const Error& e, char verb);
  // A value whose default text is `text` (String(), a duration, a time):
  // %v %s %q %x %X print the text; other verbs are misuse.
  void FormatStringer(std::string_view text, char verb);

  // The error of the first %w (set only when wrapping is on, as in Errorf).
  const Error* Wrapped() const { return wrapped_ ? &*wrapped_ : nullptr; }

  // True while a misuse text prints its value: Go shows the plain value
  // there, not the String() text (a duration's nanoseconds, not "1s").
  bool Erroring() const { return erroring_; }

 private:
  void AppendBadVerb(char32_t verb);

  std::string& out_;
  Flags flags_;
  bool wrap_errors_;
  std::optional<Error> wrapped_;
  const FormatArg* current_ = nullptr;
  bool erroring_ = false;
};

// The formatter itself, over type-erased arguments.
void AppendFormatArgs(std::string& out, std::string_view fmt, std::span<const FormatArg> args);
// As above; records the first %w error argument as the cause.
Error ErrorfArgs(std::string_view fmt, std::span<const FormatArg> args);

template <typename... Args>
void AppendFormat(std::string& out, std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    AppendFormatArgs(out, fmt, {});
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    AppendFormatArgs(out, fmt, list);
  }
}

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  std::string out;
  AppendFormat(out, fmt, args...);
  return out;
}

// An Error with the formatted text; a %w verb prints its Error argument like
// %v and makes it the cause, so Is() finds it.
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ErrorfArgs(fmt, {});
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return ErrorfArgs(fmt, list);
  }
}

// Go's Sprint and Sprintln: each operand in its %v form. Sprint puts a blank
// between two operands when neither is a text; Sprintln puts one between all
// of them and ends with a newline.
void AppendOperandsArgs(std::string& out, std::span<const FormatArg> args, bool line_form);

template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) > 0) {
    const FormatArg list[] = {MakeFormatArg(args)...};
    AppendOperandsArgs(out, list, false);
  }
  return out;
}

template <typename... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    out += '\n';
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    AppendOperandsArgs(out, list, true);
  }
  return out;
}

// Go's strconv.Quote: double quotes, escapes for control characters, '"' and
// '\\', \xNN for bytes that are not UTF-8, \u and \U for runes that do not
// print; printable UTF-8 is kept (or escaped too when `ascii_only`).
std::string Quote(std::string_view s, bool ascii_only = false);
void AppendQuote(std::string& out, std::string_view s, bool ascii_only = false);

namespace format_detail {

// Stops ordinary lookup; FormatValue hooks are found by ADL only.
void FormatValue() = delete;

template <typename T>
concept HasFormatHook = requires(FormatState& st, const T& v, char verb) {
  FormatValue(st, v, verb);
};

template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct IsSystemTime : std::false_type {};
template <typename D>
struct IsSystemTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

// "[N]" of a fixed-size array, as Go names its array types.
void AppendArrayLength(std::string& out, std::size_t n);

template <typename T>
concept IsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

template <typename T>
concept IsCharPtr = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <typename T>
concept IsMap = std::ranges::range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <typename T>
concept IsByteRange = std::ranges::contiguous_range<T> &&
    (std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<T>>, std::uint8_t> ||
     std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<T>>, std::byte>);

template <typename T>
concept IsSortedMap = IsMap<T> && requires {
  typename T::key_compare;
};

template <typename T>
void TypeName(std::string& out);

// Names for misuse texts, after Go's type names where there is one.
void AppendTypeName(std::string& out, const std::type_info& type);

template <typename T>
void TypeName(std::string& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out += "bool";
  } else if constexpr (std::is_same_v<T, char>) {
    out += "int32";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T>) out += 'u';
    if constexpr (sizeof(T) == 1) {
      out += "int8";
    } else if constexpr (sizeof(T) == 2) {
      out += "int16";
    } else if constexpr (sizeof(T) == 4) {
      out += "int";
    } else {
      out += "int64";
    }
  } else if constexpr (std::is_same_v<T, float>) {
    out += "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    out += "float64";
  } else if constexpr (IsText<T> || IsCharPtr<T>) {
    out += "string";
  } else if constexpr (std::is_same_v<T, Error>) {
    out += "error";
  } else if constexpr (IsDuration<T>::value) {
    out += "time.Duration";
  } else if constexpr (IsSystemTime<T>::value) {
    out += "time.Time";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (IsOptional<T>::value) {
    out += '*';
    TypeName<typename T::value_type>(out);
  } else if constexpr (std::is_pointer_v<T>) {
    out += '*';
    TypeName<std::remove_cv_t<std::remove_pointer_t<T>>>(out);
  } else if constexpr (IsSmartPtr<T>::value) {
    out += '*';
    TypeName<std::remove_cv_t<typename T::element_type>>(out);
  } else if constexpr (IsMap<T>) {
    out += "map[";
    TypeName<std::remove_cv_t<typename T::key_type>>(out);
    out += ']';
    TypeName<std::remove_cv_t<typename T::mapped_type>>(out);
  } else if constexpr (IsStdArray<T>::value) {
    AppendArrayLength(out, std::tuple_size_v<T>);
    TypeName<std::remove_cv_t<typename T::value_type>>(out);
  } else if constexpr (std::is_array_v<T>) {
    AppendArrayLength(out, std::extent_v<T>);
    TypeName<std::remove_cv_t<std::remove_extent_t<T>>>(out);
  } else if constexpr (std::ranges::range<T>) {
    out += "[]";
    TypeName<std::remove_cv_t<std::ranges::range_value_t<T>>>(out);
  } else {
    AppendTypeName(out, typeid(T));
  }
}

template <typename T>
bool ToInt(const void* p, long long& out) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    T v = *static_cast<const T*>(p);
    if constexpr (std::is_unsigned_v<T>) {
      if (static_cast<unsigned long long>(v) > static_cast<unsigned long long>(LLONG_MAX)) {
        return false;
      }
    }
    out = static_cast<long long>(v);
    return true;
  } else {
    (void)p;
    (void)out;
    return false;
  }
}

template <typename M>
void PrintMap(FormatState& st, const M& m, char verb) {
  st.WriteRaw("map[");
  auto one = [&](const auto& kv, bool first) {
    if (!first) st.WriteRaw(" ");
    st.Print(kv.first, verb);
    st.WriteRaw(":");
    st.Print(kv.second, verb);
  };
  bool first = true;
  if constexpr (IsSortedMap<M>) {
    for (const auto& kv : m) {
      one(kv, first);
      first = false;
    }
  } else {
    // Unordered maps print in key order too, so texts are stable.
    std::vector<const typename M::value_type*> items;
    items.reserve(m.size());
    for (const auto& kv : m) items.push_back(&kv);
    std::ranges::sort(items, [](auto* a, auto* b) { return a->first < b->first; });
    for (auto* kv : items) {
      one(*kv, first);
      first = false;
    }
  }
  st.WriteRaw("]");
}

template <typename T>
void Print(FormatState& st, const T& v, char verb) {
  if constexpr (std::is_same_v<T, bool>) {
    st.FormatBool(v, verb);
  } else if constexpr (std::is_same_v<T, char>) {
    if (verb == 'v' || verb == 's') {
      st.FormatText(std::string_view(&v, 1), 's');
    } else {
      st.FormatInt(static_cast<unsigned char>(v), verb);
    }
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (HasFormatHook<T>) {
      FormatValue(st, v, verb);
    } else if constexpr (std::is_signed_v<std::underlying_type_t<T>>) {
      st.FormatInt(static_cast<long long>(v), verb);
    } else {
      st.FormatUint(static_cast<unsigned long long>(v), verb);
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    st.FormatInt(v, verb);
  } else if constexpr (std::is_integral_v<T>) {
    st.FormatUint(v, verb);
  } else if constexpr (std::is_floating_point_v<T>) {
    st.FormatFloat(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64, verb);
  } else if constexpr (IsText<T>) {
    st.FormatText(v, verb);
  } else if constexpr (IsCharPtr<T>) {
    if (v == nullptr) {
      st.FormatNil(verb == 's' ? 'v' : verb);
    } else {
      st.FormatText(v, verb);
    }
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    st.FormatNil(verb);
  } else if constexpr (std::is_same_v<T, Error>) {
    st.FormatError(v, verb);
  } else if constexpr (IsDuration<T>::value) {
    const Duration d = std::chrono::duration_cast<Duration>(v);
    // Go's durations are Stringers over an int64: the text for the text
    // verbs, the nanoseconds for the number verbs, for %#v and in misuse
    // texts.
    const bool text_verb = verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
    if (text_verb && !st.flags().sharp_v && !st.Erroring()) {
      st.FormatStringer(FormatDuration(d), verb);
    } else {
      st.FormatInt(d.count(), verb);
    }
  } else if constexpr (IsSystemTime<T>::value) {
    st.FormatStringer(TimeString(std::chrono::time_point_cast<Duration>(v)), verb);
  } else if constexpr (HasFormatHook<T>) {
    FormatValue(st, v, verb);
  } else if constexpr (HasStringMethod<T>) {
    st.FormatStringer(std::string(v.String()), verb);
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    st.FormatStringer(v.what(), verb);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      st.Print(*v, verb);
    } else {
      st.FormatNil(verb);
    }
  } else if constexpr (std::is_pointer_v<T>) {
    st.FormatPointer(static_cast<const void*>(v), verb);
  } else if constexpr (IsSmartPtr<T>::value) {
    st.FormatPointer(static_cast<const void*>(v.get()), verb);
  } else if constexpr (IsMap<T>) {
    PrintMap(st, v, verb);
  } else if constexpr (IsByteRange<T>) {
    if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
      st.FormatBytes(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(std::ranges::data(v)),
                                        std::ranges::size(v)),
          verb);
    } else {
      st.WriteRaw("[");
      bool first = true;
      for (auto b : v) {
        if (!first) st.WriteRaw(" ");
        first = false;
        st.FormatUint(static_cast<std::uint8_t>(b), verb);
      }
      st.WriteRaw("]");
    }
  } else if constexpr (std::ranges::range<T>) {
    st.WriteRaw("[");
    bool first = true;
    for (const auto& e : v) {
      if (!first) st.WriteRaw(" ");
      first = false;
      st.Print(e, verb);
    }
    st.WriteRaw("]");
  } else {
    static_assert(sizeof(T) == 0,
                  "no printer: add a String() member or a FormatValue(FormatState&, const T&, "
                  "char) function");
  }
}

template <typename T>
void PrintErased(FormatState& st, const void* p, char verb) {
  Print(st, *static_cast<const T*>(p), verb);
}

}  // namespace format_detail

template <typename T>
FormatArg MakeFormatArg(const T& v) {
  if constexpr (std::is_array_v<T> &&
                std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    // Char arrays are texts up to their first NUL (or their end).
    return FormatArg{static_cast<const void*>(v),
                     [](FormatState& st, const void* p, char verb) {
                       const auto* s = static_cast<const char*>(p);
                       st.FormatText(std::string_view(s, strnlen(s, std::extent_v<T>)), verb);
                     },
                     &format_detail::TypeName<std::string>, &format_detail::ToInt<std::string>,
                     true};
  } else if constexpr (std::is_array_v<T>) {
    using E = std::remove_cv_t<std::remove_extent_t<T>>;
    using S = std::span<const E, std::extent_v<T>>;
    return FormatArg{static_cast<const void*>(v),
                     [](FormatState& st, const void* p, char verb) {
                       format_detail::Print(st, S(static_cast<const E*>(p), std::extent_v<T>),
                                            verb);
                     },
                     &format_detail::TypeName<T>, &format_detail::ToInt<S>};
  } else {
    return FormatArg{static_cast<const void*>(&v), &format_detail::PrintErased<T>,
                     &format_detail::TypeName<T>, &format_detail::ToInt<T>,
                     format_detail::IsText<T> || format_detail::IsCharPtr<T>};
  }
}

}  // namespace qm::runtime
