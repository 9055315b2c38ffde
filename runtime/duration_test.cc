/*
 * Tests duration text and time formatting against Go-style expectations with table-driven gtest
 * cases. The duration tests cover formatting from one nanosecond to the int64 extremes, parsing of
 * signs, fractions, units and overflow edges, the exact error messages, and round trips of
 * FormatDuration through ParseDuration. The time tests format one fixed instant in UTC under many
 * layouts, then fractions, times before the epoch and midnight, and local zones set through the TZ
 * variable by ScopedZone. A last test runs a gmtime_r and a local conversion on two threads to
 * check that loading the zone before main orders them.
 */
#include "runtime/duration.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

// The int64 limits in nanoseconds, the largest and smallest durations.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Each case must match exactly; the last three pin the extremes, where kMin's magnitude, 2^63, is
// one more than kMax, so their texts differ in the sign and the last digit.
TEST(DurationTest, FormatsLikeGo) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1100ns, "1.1µs"},
      {1ms, "1ms"},
      {2200us, "2.2ms"},
      {1500us, "1.5ms"},
      {1000001ns, "1.000001ms"},
      {1s, "1s"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {2h, "2h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-90s, "-1m30s"},
      {1h + 500ms, "1h0m0.5s"},
      {1s + 1us, "1.000001s"},
      {-1500ns, "-1.5\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {59s + 999999999ns, "59.999999999s"},
      {1min + 1ns, "1m0.000000001s"},
      {25h, "25h0m0s"},
      {-1h - 1ns, "-1h0m0.000000001s"},
      {Duration(kMin + 1), "-2562047h47m16.854775807s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  // On a mismatch the raw nanosecond count is printed beside the texts.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Every text must parse to the given value, including both extremes written in several units and
// fractions longer than the parser keeps, which are dropped.
TEST(DurationTest, ParsesLikeGo) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1478s", 1478s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12µs", 12us},  // micro sign U+00B5
      {"12μs", 12us},  // Greek mu U+03BC
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", Duration((std::int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
      {"0.100000000000000000000h", 6min},
      // Fraction digits beyond what fits are dropped.
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"1.5h", 90min},
      {"+5m", 5min},
      {"-1.5µs", -1500ns},
      {"00s", 0ns},
      {"-0s", 0ns},
      {"1.h", 1h},
      {"0.5m", 30s},
      {"3m2m", 5min},
      {"000000000000000000000001s", 1s},
      // Parts of a nanosecond are cut off, except where a fraction too long
      // to keep rounds up.
      {"1.9ns", 1ns},
      {"0.0000000001s", 0ns},
      {"1.0000000009s", 1s},
      {"15.999999999999999999999999s", 16s},
      {"2562047h47m16.854775807s", Duration(kMax)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
      {"9223372036.854775807s", Duration(kMax)},
      {"2562047.7880152155h", Duration(9223372036854775800)},
      {"153722867m", Duration(9223372020000000000)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT stops at the first failure because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Each text must fail with exactly this message. Quotes and backslashes are escaped and other
// bytes outside printable ASCII show as \xNN, and the unit is whatever runs up to the next digit
// or point.
TEST(DurationTest, ParseErrorsLikeGo) {
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3h\"q", R"(time: unknown unit "h\"q" in duration "3h\"q")"},
      {"3h-1m", R"(time: unknown unit "h-" in duration "3h-1m")"},
      {"1\"a\\", R"(time: unknown unit "\"a\\" in duration "1\"a\\")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xffworld", R"(time: invalid duration "hello \xffworld")"},
      {"1\xce\xbcz", R"(time: unknown unit "\xce\xbcz" in duration "1\xce\xbcz")"},
      {std::string("1\0s", 3), R"(time: unknown unit "\x00s" in duration "1\x00s")"},
      // Overflow.
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"-2562047h47m16.854775809s", R"(time: invalid duration "-2562047h47m16.854775809s")"},
      {"9223372036.854775808s", R"(time: invalid duration "9223372036.854775808s")"},
      {"153722868m", R"(time: invalid duration "153722868m")"},
      // No exponents, blanks or other spellings of the units.
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"0x10s", R"(time: unknown unit "x" in duration "0x10s")"},
      {"1µ", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\ts", R"(time: unknown unit "\x09s" in duration "1\x09s")"},
      {"\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"+", R"(time: invalid duration "+")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1h1", R"(time: missing unit in duration "1h1")"},
      {"1..5h", R"(time: missing unit in duration "1..5h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // When a text parses unexpectedly, the value it gave is printed.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

// Formatting then parsing must give back the same duration, including both extremes, whose text
// uses hours, minutes and a nine-digit fraction.
TEST(DurationTest, RoundTrips) {
  for (Duration d : {Duration(1ns), Duration(1500ns), Duration(1500us), Duration(90s),
                     Duration(2h + 1ns), Duration(-3h - 4min), Duration(kMax), Duration(kMin)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

// Sets the local zone for one test (POSIX rules: no zone files needed).
class ScopedZone {
 public:
  // Keeps any existing TZ so the destructor can put it back; tzset makes the C library reread the
  // variable at once.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores or removes TZ and rereads it, so later tests see the zone they started with.
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set.
  std::optional<std::string> old_;
};

// 2009-11-10 23:04:05.123456789 UTC, a Tuesday, day 314 of the year.
const WallTime kT = WallTime(std::chrono::seconds(1257894245)) + 123456789ns;

// Formats kT in UTC under each layout. The mixed cases check which runs are elements and which are
// copied: in "1.5" the 1 is month 11, the point is text and the 5 is the seconds, and digits after
// a fraction run turn it into text.
TEST(TimeTest, LayoutsInUTC) {
  const struct {
    std::string_view layout;
    const char* want;
  } cases[] = {
      {kLayoutRFC3339, "2009-11-10T23:04:05Z"},
      {kLayoutRFC3339Nano, "2009-11-10T23:04:05.123456789Z"},
      {kLayoutANSIC, "Tue Nov 10 23:04:05 2009"},
      {kLayoutRFC1123, "Tue, 10 Nov 2009 23:04:05 UTC"},
      {kLayoutRFC1123Z, "Tue, 10 Nov 2009 23:04:05 +0000"},
      {kLayoutKitchen, "11:04PM"},
      {kLayoutStampMilli, "Nov 10 23:04:05.123"},
      {kLayoutDateTime, "2009-11-10 23:04:05"},
      {kLayoutDateOnly, "2009-11-10"},
      {kLayoutTimeOnly, "23:04:05"},
      {"Monday January 2 06 3:4:5 pm", "Tuesday November 10 09 11:4:5 pm"},
      {"002 __2 _2", "314 314 10"},
      {".000000 ,999 .9", ".123456 ,123 .1"},
      {"05.000000000000", "05.123456789"},
      {"15:04:05.0000000000x", "23:04:05.123456789x"},
      {"Janet Mondays", "Janet Tuesdays"},  // "Jan" before a lower-case letter is text
      {"_2006", "_2009"},
      {"1.5", "11.5"},
      {"-07 -07:00:00 Z07 MST", "+00 +00:00:00 Z UTC"},
      {"2006.991", "2009.9911"},  // a fraction must end the run of digits
      // Digits after a fraction make it text, so "01" is the month.
      {"15:04:05.000000001", "23:04:05.000000011"},
      {"999 .9x .09 ..000 .0.0 ,,9", "999 .1x .09 ..123 .1.1 ,,1"},
      {"Mon Jan 2 15:04:05 MST 2006", "Tue Nov 10 23:04:05 UTC 2009"},
      {"MSTMon JanuaryJan Z Z7 -7 -07:0 Z07:0 PMpm Pm",
       "UTCTue NovemberNov Z Z7 -7 +00:0 Z:0 PMpm Pm"},
      {"20066 2006_2 _22 __22 0022 15153 0505", "20096 200910 1010 31410 31410 232311 0505"},
      {"06-1-2 3:4:5 .00 ,00", "09-11-10 11:4:5 .12 ,12"},
      {"", ""},
  };
  // utc is true here, so the host's zone plays no part.
  for (const auto& c : cases) EXPECT_EQ(FormatTime(kT, c.layout, true), c.want) << c.layout;
}

// Covers whole seconds, times before the epoch, midnight in 12-hour forms and a date early in the
// twentieth century.
TEST(TimeTest, FractionsAndOldTimes) {
  const WallTime whole = WallTime(std::chrono::seconds(1257894245));
  // With zero nanoseconds .999 prints nothing, not even the point, while .000 prints three zeros.
  EXPECT_EQ(FormatTime(whole, "15:04:05.999", true), "23:04:05");
  EXPECT_EQ(FormatTime(whole, "15:04:05.000", true), "23:04:05.000");
  // Trailing zeros are trimmed down to the single digit 1.
  EXPECT_EQ(FormatTime(whole + 100ms, "05.999999999", true), "05.1");
  // Before the epoch the fraction still counts up from the whole second.
  EXPECT_EQ(FormatTime(WallTime(-1ns), kLayoutRFC3339Nano, true), "1969-12-31T23:59:59.999999999Z");
  // At midnight hour 0 prints as 12 and the marker is AM.
  EXPECT_EQ(FormatTime(WallTime(0ns), "3PM 03pm", true), "12AM 12am");
  // 2023-01-05 00:00:00.005, a Thursday; 2023-01-01 12:30, a Sunday.
  EXPECT_EQ(FormatTime(WallTime(std::chrono::seconds(1672876800)) + 5ms,
                       "_2|__2|002|02|3:04PM|.000|.999|.99999|,9|.0|.9|03 pm", true),
            " 5|  5|005|05|12:00AM|.005|.005|.005||.0||12 am");
  // At 12:30 the hour prints as 12 and the marker is PM, since hour 12 counts as afternoon.
  EXPECT_EQ(FormatTime(WallTime(std::chrono::seconds(1672576200)),
                       "3:04PM 03:04pm January Jan Sunday Sun", true),
            "12:30PM 12:30pm January Jan Sunday Sun");
  // .000 keeps the first three of the nine fraction digits, so a fraction of 999999999ns prints
  // ".999".
  EXPECT_EQ(FormatTime(WallTime(std::chrono::seconds(-2203891201)) + 999999999ns,
                       "2006-01-02T15:04:05.999999999Z07:00 .000 Mon", true),
            "1900-02-28T23:59:59.999999999Z .999 Wed");
}

// Each block sets a POSIX TZ rule, so no zone files are needed, and checks local formatting
// against the offset and name in the rule.
TEST(TimeTest, LocalZone) {
  {
    // In a POSIX rule the sign is inverted: "-5:30" means east of UTC, printed +0530.
    ScopedZone zone("IST-5:30");
    EXPECT_EQ(TimeString(kT), "2009-11-11 04:34:05.123456789 +0530 IST");
    EXPECT_EQ(FormatTime(kT, kLayoutRFC3339), "2009-11-11T04:34:05+05:30");
    EXPECT_EQ(FormatTime(kT, "Z0700 Z070000 -07:00:00 -07 Mon 3:04PM"),
              "+0530 +053000 +05:30:00 +05 Wed 4:34AM");
    // utc ignores the local zone.
    EXPECT_EQ(FormatTime(kT, kLayoutRFC3339, true), "2009-11-10T23:04:05Z");
  }
  {
    // The rule switches to daylight time between March and November, so the November instant
    // prints EST -0500 and the July one EDT -0400.
    ScopedZone zone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(TimeString(kT), "2009-11-10 18:04:05.123456789 -0500 EST");
    const WallTime summer = WallTime(std::chrono::seconds(1246449600));  // 2009-07-01 12:00Z
    EXPECT_EQ(TimeString(summer), "2009-07-01 08:00:00 -0400 EDT");
    EXPECT_EQ(FormatTime(summer, kLayoutRFC3339), "2009-07-01T08:00:00-04:00");
  }
  {
    ScopedZone zone("UTC0");
    EXPECT_EQ(TimeString(kT), "2009-11-10 23:04:05.123456789 +0000 UTC");
  }
  const WallTime whole = WallTime(std::chrono::seconds(1257894245));
  {
    // A zone 3:30 west; TimeString trims the 100ms fraction to ".1".
    ScopedZone zone("NST3:30");
    EXPECT_EQ(FormatTime(kT, "Mon Jan 2 15:04:05 MST 2006 Z07:00 -0700 -07"),
              "Tue Nov 10 19:34:05 NST 2009 -03:30 -0330 -03");
    EXPECT_EQ(TimeString(whole + 100ms), "2009-11-10 19:34:05.1 -0330 NST");
    // A whole second, so .999999999 prints nothing, and the Z form prints the offset because it is
    // not zero.
    EXPECT_EQ(FormatTime(WallTime(-1s), kLayoutRFC3339Nano), "1969-12-31T20:29:59-03:30");
  }
  {
    // Offsets with seconds: the minutes are cut, not rounded.
    ScopedZone zone("LMT4:56:02");
    // With an offset of 4:56:02 west, the forms without seconds drop the 02, and -07 prints hours
    // only.
    EXPECT_EQ(FormatTime(whole, "Z07:00:00 Z0700 -07 Z070000 -070000 Z07 -07:00"),
              "-04:56:02 -0456 -04 -045602 -045602 -04 -04:56");
    // A single nanosecond prints all nine digits, since only trailing zeros are trimmed.
    EXPECT_EQ(TimeString(whole + 1ns), "2009-11-10 18:08:03.000000001 -0456 LMT");
  }
  {
    // An offset east with 30 seconds; the forms with seconds show them, the others cut them.
    ScopedZone zone("<+0545>-5:45:30");
    EXPECT_EQ(FormatTime(whole, "Z07:00:00 Z0700 -07 Z070000 MST"),
              "+05:45:30 +0545 +05 +054530 +0545");
  }
}

// A library's conversion on one task (a TLS handshake's gmtime), then a
// local time with its zone name on another (a task's first log line), the
// process's first two, ordered only by a relaxed flag: ThreadSanitizer sees
// glibc fill the zone in one and free or read it in the other unless it was
// loaded before any task started.
TEST(TimeTest, FirstConversionsOnTwoTasksDoNotRace) {
  // A relaxed flag gives no happens-before between the two threads, so any ordering of glibc's
  // zone data must come from the load before main.
  std::atomic<bool> converted{false};
  std::thread library([&] {
    const time_t t = 1257894245;
    struct tm tm {};
    // A plain C library UTC conversion, with no runtime code involved.
    gmtime_r(&t, &tm);
    converted.store(true, std::memory_order_relaxed);
  });
  std::thread logger([&] {
    while (!converted.load(std::memory_order_relaxed)) std::this_thread::yield();
    // Local formatting with MST calls localtime_r and reads the zone name glibc allocated.
    EXPECT_FALSE(FormatTime(kT, "MST").empty());
  });
  // Both threads are joined before the flag they share goes out of scope.
  library.join();
  logger.join();
}

}  // namespace
}  // namespace qm::runtime
