#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pf {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;

// The exact value with the largest fitting units: 0s, 250ns, 1.5µs, 500ms, 1m0s, 2h3m4.000000005s.
std::string formatDuration(Duration d);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and Z or ±hh:mm.
std::string formatRfc3339Local(SysTime t);
std::string formatRfc3339Utc(SysTime t);
// How a point in time that was never set is written.
extern const char* const kZeroTimeText;

// Local "15:04:05".
std::string formatClock(SysTime t);
// Local "2026-12-16 15:04:05".
std::string formatDateTime(SysTime t);
// Local "2026/12/16 15:04:05", the stamp in front of diagnostic lines.
std::string formatDiagStamp(SysTime t);
// Local "20261216-150405", for file names.
std::string formatFileStamp(SysTime t);
// "Wed, 17 Dec 2026 06:10:32 GMT".
std::string formatHttpDate(SysTime t);

// Whether a time text is accepted where one is read (the task file): 2006-01-02T15:04:05, an
// optional .fraction of any length, then Z or ±hh:mm.
bool isRfc3339(std::string_view text);
// The point in time such a text names; nullopt when it is none, or lies beyond what a SysTime
// holds (the never-set time 0001-01-01T00:00:00Z among them).
std::optional<SysTime> parseRfc3339(std::string_view text);

// A calendar date as operators write it, "2026-12-16"; nullopt for any other text or a day
// the month lacks.
std::optional<std::chrono::year_month_day> parseIsoDate(std::string_view text);
// The date as parseIsoDate reads it.
std::string formatIsoDate(std::chrono::year_month_day date);
// The local calendar date at `t`.
std::chrono::year_month_day localDate(SysTime t);
// The first instant of `date` in local time: its midnight, or the first hour a clock change left.
SysTime localMidnight(std::chrono::year_month_day date);

// To the nearest millisecond, halves up (1.5ms gives 2ms); nothing below zero.
Duration roundToMillisecond(Duration d);

}  // namespace pf
