// Durations and time stamps, and their Go-style text: "1m30s", "1.5ms",
// and times written after a reference layout such as "2006-01-02 15:04:05".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace qm::runtime {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// The text of a duration: "0s", "1ns", "1.5µs" (micro sign U+00B5), "1.5ms",
// "1.5s", "1m30s", "2h0m0s", "-1.5s". Leading units are only shown when
// non-zero; hours are the largest unit.
std::string FormatDuration(Duration d);
void AppendDuration(std::string& out, Duration d);

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit suffix: "300ms", "-1.5h", "2h45m". Units: ns, us (or µs, μs), ms,
// s, m, h. A lone "0" needs no unit. Errors read like
// `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// Reference layouts. Elements of a layout: 2006 06 (year), January Jan 1 01
// (month), Monday Mon (weekday), 2 02 _2 (day), 002 __2 (day of year), 15 3 03
// (hour), 4 04 (minute), 5 05 (second), PM pm, .000 or ,000 (fixed fraction of
// a second), .999 (fraction without trailing zeros), MST (zone name), -0700
// -07:00 -07 -070000 -07:00:00 (offset), and the same with Z in place of the
// sign, which print "Z" for UTC. Everything else is copied.
inline constexpr std::string_view kLayoutANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view kLayoutRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kLayoutRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kLayoutKitchen = "3:04PM";
inline constexpr std::string_view kLayoutStampMilli = "Jan _2 15:04:05.000";
inline constexpr std::string_view kLayoutDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kLayoutDateOnly = "2006-01-02";
inline constexpr std::string_view kLayoutTimeOnly = "15:04:05";

// `t` written after `layout`, in the host's local zone, or in UTC when `utc`.
std::string FormatTime(WallTime t, std::string_view layout, bool utc = false);
void AppendTime(std::string& out, WallTime t, std::string_view layout, bool utc = false);

// The default text of a time in the local zone:
// "2006-01-02 15:04:05.999999999 -0700 MST".
std::string TimeString(WallTime t);

}  // namespace qm::runtime
