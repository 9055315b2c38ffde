/*
 * Formats and parses durations in the Go style and formats wall times after Go-style reference
 * layouts. AppendDuration prints ns, µs or ms below one second and an h/m/s form above, building
 * digits with AppendUint and AppendScaled. ParseDuration walks number-and-unit pairs, summing
 * nanoseconds as an unsigned magnitude capped at 2^63 so the most negative value fits before the
 * sign is applied. AppendTime converts the time once to calendar fields with ToCivil, then
 * repeatedly asks NextChunk for the next layout element, copying the text before it and printing
 * the element. The C library's zone data is loaded once, before main, through LoadZoneOnce.
 */
#include "runtime/duration.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace qm::runtime {
namespace {

void AppendUint(std::string& out, std::uint64_t v) {
  // The largest uint64 has 20 digits, so 24 bytes always suffice.
  char buf[24];
  int i = sizeof(buf);
  do {
    // Digits are written from the end of buf backwards, so they come out most significant first
    // without a reverse.
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(buf + i, sizeof(buf) - i);
}

// v / 10^prec with the fraction's trailing zeros (and a bare point) left out.
void AppendScaled(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  // Callers pass 3, 6 or 9, so scale is at most 10^9.
  for (int i = 0; i < prec; ++i) scale *= 10;
  AppendUint(out, v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  int digits = prec;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  out += '.';
  std::string f;
  AppendUint(f, frac);
  // Leading zeros of the fraction are restored from the remaining digit count: v=1000001, prec=6
  // gives whole 1, frac 1 with 6 digits, f "1", five zeros, so "1.000001".
  out.append(digits - f.size(), '0');
  out += f;
}

}  // namespace

void AppendDuration(std::string& out, Duration d) {
  const std::int64_t n = d.count();
  // Unsigned, so the most negative duration has a magnitude too.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    out += '-';
    // Unsigned negation wraps, so for the most negative duration u stays 2^63, its true magnitude.
    u = 0 - u;
  }
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  // Below one second the unit is the largest that keeps the whole part nonzero: 1100ns prints as
  // 1.1µs, 2200µs as 2.2ms.
  if (u < kSecond) {
    if (u == 0) {
      out += "0s";
    } else if (u < kMicro) {
      AppendUint(out, u);
      out += "ns";
    } else if (u < kMilli) {
      AppendScaled(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendScaled(out, u, 6);
      out += "ms";
    }
    return;
  }
  const std::uint64_t secs = u / kSecond;
  const std::uint64_t hours = secs / 3600;
  // Hours are not reduced further, so 25h prints as "25h0m0s".
  const std::uint64_t minutes = secs / 60 % 60;
  if (hours > 0) {
    AppendUint(out, hours);
    out += 'h';
  }
  // Once hours are shown, minutes are shown even when zero, giving "2h0m0s".
  if (hours > 0 || minutes > 0) {
    AppendUint(out, minutes);
    out += 'm';
  }
  // Seconds and their fraction come from the remainder below one minute: 90s leaves 30e9ns,
  // printed "30" after "1m".
  AppendScaled(out, u % (60 * kSecond), 9);
  out += 's';
}

std::string FormatDuration(Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

namespace {

// Quotes a duration text for an error: '"' and '\\' escaped, bytes outside
// printable ASCII as \xNN.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes and every byte from 0x80 up become \xNN, so multi-byte characters are shown
    // byte by byte.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

// 2^63 is the magnitude of the most negative int64; positive results are held one below it by the
// final check.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign and the Greek mu are both accepted.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  // Zero marks an unknown unit, which no real unit can be.
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteForError(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero, after the sign is taken off, needs no unit; "00" still needs one.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Each part must start with a digit or a point, so a leading blank or a second sign is
    // invalid.
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part; too many digits is an overflow.
    std::uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying: whole ≤ kLimit/10 keeps whole*10+9 well inside uint64.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction; digits beyond what fits are dropped, not an error.
    std::uint64_t frac = 0;
    // scale is 10 to the number of fraction digits kept, so frac/scale is the fraction's value.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        // After an overflow the remaining digits are still consumed by the loop but add nothing
        // and leave scale as it was.
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // A number needs digits on at least one side of the point, so "." and ".s" are invalid.
    if (!pre && !post) return invalid();
    i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    // An empty unit means the text ended or a second point came: "3" and "1.2.3s" both report a
    // missing unit.
    if (i == 0) return Fail("time: missing unit in duration " + QuoteForError(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail("time: unknown unit " + QuoteForError(unit_text) + " in duration " +
                  QuoteForError(orig));
    }
    // Checked before multiplying so whole*unit cannot wrap.
    if (whole > kLimit / unit) return invalid();
    whole *= unit;
    if (frac > 0) {
      // A double keeps nanosecond accuracy for fractions of the largest unit.
      whole += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid();
    }
    total += whole;
    // Each addend and the running total are at most 2^63 here, so the sum cannot wrap a uint64
    // before this check.
    if (total > kLimit) return invalid();
  }
  // A total of 2^63 negates to the most negative int64; all other totals are in range too.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  // Positive results may reach only 2^63-1.
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

// ---- time text ----

namespace {

constexpr const char* kLongMonths[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

enum class Elem {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,              // Z0700
  kISO8601SecondsTZ,       // Z070000
  kISO8601ShortTZ,         // Z07
  kISO8601ColonTZ,         // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  kNumTZ,                  // -0700
  kNumSecondsTz,           // -070000
  kNumShortTZ,             // -07
  kNumColonTZ,             // -07:00
  kNumColonSecondsTZ,      // -07:00:00
  kFracSecond0,            // .000 (fixed digits)
  kFracSecond9,            // .999 (trailing zeros cut)
};

// A found element; start may lie past where the scan began, and AppendTime copies the text between
// as it is.
struct Chunk {
  size_t start = 0;  // where the element begins
  size_t len = 0;
  Elem elem = Elem::kNone;
  int digits = 0;  // fraction digits
  // The layout's own separator, '.' or ',', printed before the fraction digits.
  char sep = '.';
};

// Lets "Janet" and "Mondays" stay text instead of starting a month or weekday.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// The next layout element at or after `from`; elem kNone when there is none.
Chunk NextChunk(std::string_view l, size_t from) {
  auto at = [&](size_t i, std::string_view w) { return l.substr(i).starts_with(w); };
  // Within each case the longer spellings are tested first, since "-0700" is a prefix of "-070000"
  // and "Z07" of every Z form.
  for (size_t i = from; i < l.size(); ++i) {
    auto hit = [&](size_t len, Elem e) { return Chunk{i, len, e}; };
    switch (l[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return hit(7, Elem::kLongMonth);
          if (!StartsWithLower(l.substr(i + 3))) return hit(3, Elem::kMonth);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return hit(6, Elem::kLongWeekDay);
          if (!StartsWithLower(l.substr(i + 3))) return hit(3, Elem::kWeekDay);
        }
        if (at(i, "MST")) return hit(3, Elem::kTZ);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Elem kZero[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                           Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
          // The digit after the zero indexes the table: "01" month, "02" day, "03" 12-hour, "04"
          // minute, "05" second, "06" two-digit year.
          return hit(2, kZero[l[i + 1] - '1']);
        }
        if (at(i, "002")) return hit(3, Elem::kZeroYearDay);
        break;
      case '1':
        if (at(i, "15")) return hit(2, Elem::kHour);
        // Any '1' that does not start "15" is the unpadded month.
        return hit(1, Elem::kNumMonth);
      case '2':
        if (at(i, "2006")) return hit(4, Elem::kLongYear);
        return hit(1, Elem::kDay);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore and the year.
          if (at(i, "_2006")) return Chunk{i + 1, 4, Elem::kLongYear};
          return hit(2, Elem::kUnderDay);
        }
        if (at(i, "__2")) return hit(3, Elem::kUnderYearDay);
        break;
      case '3':
        return hit(1, Elem::kHour12);
      case '4':
        return hit(1, Elem::kMinute);
      case '5':
        return hit(1, Elem::kSecond);
      case 'P':
        if (at(i, "PM")) return hit(2, Elem::kPM);
        break;
      case 'p':
        if (at(i, "pm")) return hit(2, Elem::kpm);
        break;
      case '-':
        if (at(i, "-070000")) return hit(7, Elem::kNumSecondsTz);
        if (at(i, "-07:00:00")) return hit(9, Elem::kNumColonSecondsTZ);
        if (at(i, "-0700")) return hit(5, Elem::kNumTZ);
        if (at(i, "-07:00")) return hit(6, Elem::kNumColonTZ);
        if (at(i, "-07")) return hit(3, Elem::kNumShortTZ);
        break;
      case 'Z':
        if (at(i, "Z070000")) return hit(7, Elem::kISO8601SecondsTZ);
        if (at(i, "Z07:00:00")) return hit(9, Elem::kISO8601ColonSecondsTZ);
        if (at(i, "Z0700")) return hit(5, Elem::kISO8601TZ);
        if (at(i, "Z07:00")) return hit(6, Elem::kISO8601ColonTZ);
        if (at(i, "Z07")) return hit(3, Elem::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // A fraction is a '.' or ',' followed by a run of one digit, 0 or 9.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          const char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // Only a fraction when the digits end here.
          if (!(j < l.size() && l[j] >= '0' && l[j] <= '9')) {
            // ".000" yields digits 3; in "2006.991" the run "99" is followed by '1', so the point
            // is text and the '1' becomes the month.
            Chunk c{i, j - i, ch == '0' ? Elem::kFracSecond0 : Elem::kFracSecond9};
            c.digits = static_cast<int>(j - i - 1);
            c.sep = l[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // start at the end lets the caller copy the rest of the layout as text.
  return Chunk{l.size(), 0, Elem::kNone};
}

void AppendPadded(std::string& out, long long v, int width, char pad = '0') {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits;
  AppendUint(digits, static_cast<std::uint64_t>(v));
  // A width of zero never pads.
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), pad);
  out += digits;
}

// Breaks a time into calendar fields, its nanoseconds, offset and zone name.
struct Civil {
  // Zero-initialised so fields the conversion leaves untouched hold zero.
  struct tm tm {};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
  std::string zone;
};

// glibc reads the zone and allocates its names on the first conversion, local or not (OpenSSL's
// gmtime in a TLS handshake is one), under a lock of its own that ThreadSanitizer cannot see; a
// later tzset frees and refills them. One load under a static guard orders that fill before every
// other task's reads.
void LoadZoneOnce() {
  // The function-local static is initialised once, and concurrent first callers wait for it, so
  // tzset and the first conversion run a single time.
  static const bool loaded = [] {
    ::tzset();
    const time_t now = ::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    return true;
  }();
  (void)loaded;
}

// Loaded before main, while the process has one thread: a task's first log line then neither
// frees what another task's gmtime allocated nor reads names it allocated unordered.
[[maybe_unused]] const bool zoneLoadedBeforeMain = (LoadZoneOnce(), true);

Civil ToCivil(WallTime t, bool utc) {
  const auto ns = std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  // Truncating division leaves a negative remainder before the epoch; 1ns before it gives secs 0,
  // nanos -1, moved to secs -1, nanos 999999999.
  std::int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  Civil c;
  c.nanos = static_cast<long>(nanos);
  const time_t tt = static_cast<time_t>(secs);
  if (utc) {
    gmtime_r(&tt, &c.tm);
    c.zone = "UTC";
  } else {
    LoadZoneOnce();
    localtime_r(&tt, &c.tm);
    // The offset and zone name come from the glibc fields of struct tm.
    c.offset = c.tm.tm_gmtoff;
    if (c.tm.tm_zone != nullptr) c.zone = c.tm.tm_zone;
  }
  return c;
}

void AppendNumericZone(std::string& out, long offset, Elem e) {
  // Division truncates toward zero, so an offset of -4:56:02 gives -296 minutes, printed "-04:56",
  // and any seconds are cut rather than rounded.
  const long zone = offset / 60;  // minutes
  long abs_zone = zone < 0 ? -zone : zone;
  out += zone < 0 ? '-' : '+';
  AppendPadded(out, abs_zone / 60, 2);
  const bool colon = e == Elem::kISO8601ColonTZ || e == Elem::kNumColonTZ ||
                     e == Elem::kISO8601ColonSecondsTZ || e == Elem::kNumColonSecondsTZ;
  const bool short_tz = e == Elem::kISO8601ShortTZ || e == Elem::kNumShortTZ;
  if (!short_tz) {
    if (colon) out += ':';
    AppendPadded(out, abs_zone % 60, 2);
  }
  const bool seconds = e == Elem::kISO8601SecondsTZ || e == Elem::kNumSecondsTz ||
                       e == Elem::kISO8601ColonSecondsTZ || e == Elem::kNumColonSecondsTZ;
  if (seconds) {
    if (colon) out += ':';
    const long abs_off = offset < 0 ? -offset : offset;
    // The seconds part comes from the full offset, not from the truncated minutes.
    AppendPadded(out, abs_off % 60, 2);
  }
}

}  // namespace

void AppendTime(std::string& out, WallTime t, std::string_view layout, bool utc) {
  const Civil c = ToCivil(t, utc);
  const struct tm& tm = c.tm;
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  size_t pos = 0;
  while (pos < layout.size()) {
    // Each pass copies the literal text before one element, then prints that element.
    const Chunk ch = NextChunk(layout, pos);
    out.append(layout.substr(pos, ch.start - pos));
    if (ch.elem == Elem::kNone) break;
    pos = ch.start + ch.len;
    switch (ch.elem) {
      case Elem::kNone:
        break;
      case Elem::kYear:
        // Adding 100 before the second modulo keeps years before zero in 00..99.
        AppendPadded(out, (year % 100 + 100) % 100, 2);
        break;
      case Elem::kLongYear:
        AppendPadded(out, year, 4);
        break;
      case Elem::kMonth:
        // The short month is the first three letters of the long name.
        out.append(kLongMonths[tm.tm_mon], 3);
        break;
      case Elem::kLongMonth:
        out += kLongMonths[tm.tm_mon];
        break;
      case Elem::kNumMonth:
        AppendPadded(out, tm.tm_mon + 1, 0);
        break;
      case Elem::kZeroMonth:
        AppendPadded(out, tm.tm_mon + 1, 2);
        break;
      case Elem::kWeekDay:
        out.append(kLongDays[tm.tm_wday], 3);
        break;
      case Elem::kLongWeekDay:
        out += kLongDays[tm.tm_wday];
        break;
      case Elem::kDay:
        AppendPadded(out, tm.tm_mday, 0);
        break;
      case Elem::kUnderDay:
        AppendPadded(out, tm.tm_mday, 2, ' ');
        break;
      case Elem::kZeroDay:
        AppendPadded(out, tm.tm_mday, 2);
        break;
      case Elem::kUnderYearDay:
        // tm_yday counts from 0, so the first day of the year prints as 1.
        AppendPadded(out, tm.tm_yday + 1, 3, ' ');
        break;
      case Elem::kZeroYearDay:
        AppendPadded(out, tm.tm_yday + 1, 3);
        break;
      case Elem::kHour:
        AppendPadded(out, tm.tm_hour, 2);
        break;
      case Elem::kHour12:
        // Hours 0 and 12 both print as 12.
        AppendPadded(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 0);
        break;
      case Elem::kZeroHour12:
        AppendPadded(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 2);
        break;
      case Elem::kMinute:
        AppendPadded(out, tm.tm_min, 0);
        break;
      case Elem::kZeroMinute:
        AppendPadded(out, tm.tm_min, 2);
        break;
      case Elem::kSecond:
        AppendPadded(out, tm.tm_sec, 0);
        break;
      case Elem::kZeroSecond:
        AppendPadded(out, tm.tm_sec, 2);
        break;
      case Elem::kPM:
        out += tm.tm_hour >= 12 ? "PM" : "AM";
        break;
      case Elem::kpm:
        out += tm.tm_hour >= 12 ? "pm" : "am";
        break;
      case Elem::kISO8601TZ:
      case Elem::kISO8601SecondsTZ:
      case Elem::kISO8601ShortTZ:
      case Elem::kISO8601ColonTZ:
      case Elem::kISO8601ColonSecondsTZ:
        // Only the Z forms print "Z", and only for a zero offset; the numeric forms print +0000.
        if (c.offset == 0) {
          out += 'Z';
          break;
        }
        AppendNumericZone(out, c.offset, ch.elem);
        break;
      case Elem::kNumTZ:
      case Elem::kNumSecondsTz:
      case Elem::kNumShortTZ:
      case Elem::kNumColonTZ:
      case Elem::kNumColonSecondsTZ:
        AppendNumericZone(out, c.offset, ch.elem);
        break;
      case Elem::kTZ:
        // A zone without a name shows its offset.
        if (!c.zone.empty()) {
          out += c.zone;
        } else {
          AppendNumericZone(out, c.offset, Elem::kNumTZ);
        }
        break;
      case Elem::kFracSecond0:
      case Elem::kFracSecond9: {
        char digits[10];
        // nanos always lies in 0..999999999, so this is exactly nine digits.
        std::snprintf(digits, sizeof(digits), "%09ld", c.nanos);
        // Layouts asking for more than nine digits get nine.
        int n = std::min(ch.digits, 9);
        if (ch.elem == Elem::kFracSecond9) {
          while (n > 0 && digits[n - 1] == '0') --n;
          // When every kept digit is zero, .999 prints neither digits nor separator.
          if (n == 0) break;
        }
        out += ch.sep;
        out.append(digits, n);
        break;
      }
    }
  }
}

std::string FormatTime(WallTime t, std::string_view layout, bool utc) {
  std::string out;
  AppendTime(out, t, layout, utc);
  return out;
}

std::string TimeString(WallTime t) {
  // Nanoseconds are printed without trailing zeros, then the numeric offset and the zone name.
  return FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST");
}

}  // namespace qm::runtime
