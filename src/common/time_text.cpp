#include "common/time_text.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>

namespace pf {

const char* const kZeroTimeText = "0001-01-01T00:00:00Z";

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// An instant broken into calendar fields. nanos is the part below one second, 0 to 999,999,999,
// and offsetSeconds stays 0 for UTC.
struct CivilTime {
  std::tm fields{};
  std::int64_t nanos = 0;
  long offsetSeconds = 0;  // east of UTC
};

// Splits into whole seconds and a non-negative nanosecond part, also before 1970.
void splitTime(SysTime t, std::time_t& secs, std::int64_t& nanos) {
  // The system clock's tick differs between platforms, so the count is brought to nanoseconds
  // before it is divided.
  std::int64_t total = std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
  std::int64_t whole = total / kNanosPerSecond;
  std::int64_t rem = total % kNanosPerSecond;
  // Division truncates toward zero: 1 ns before 1970 gives whole 0 and rem -1, which becomes
  // second -1 plus 999,999,999 ns.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --whole;
  }
  secs = static_cast<std::time_t>(whole);
  nanos = rem;
}

CivilTime toLocal(SysTime t) {
  CivilTime c;
  std::time_t secs = 0;
  splitTime(t, secs, c.nanos);
#ifdef _WIN32
  localtime_s(&c.fields, &secs);
  // The local fields read as if they were UTC, less the instant itself.
  std::tm asUtc = c.fields;
  // _mkgmtime may adjust the struct it is given, hence the copy. Two hours east of UTC the
  // difference is 7200.
  c.offsetSeconds = static_cast<long>(_mkgmtime(&asUtc) - secs);
#else
  localtime_r(&secs, &c.fields);
  c.offsetSeconds = c.fields.tm_gmtoff;
#endif
  return c;
}

// From the calendar arithmetic itself rather than the C library, which on some systems
// (Windows) refuses instants before 1970.
CivilTime toUtc(SysTime t) {
  using namespace std::chrono;
  CivilTime c;
  std::time_t secs = 0;
  splitTime(t, secs, c.nanos);
  const sys_seconds whole{seconds{secs}};
  // floor rounds toward the past, so the time of day below is never negative: second -1 falls on
  // 1969-12-31 at 23:59:59.
  const sys_days day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{whole - day};
  // std::tm counts years from 1900 and months from 0; the formatters add both back.
  c.fields.tm_year = static_cast<int>(date.year()) - 1900;
  c.fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  c.fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  c.fields.tm_hour = static_cast<int>(clock.hours().count());
  c.fields.tm_min = static_cast<int>(clock.minutes().count());
  c.fields.tm_sec = static_cast<int>(clock.seconds().count());
  // c_encoding numbers Sunday as 0, as tm_wday does; formatHttpDate uses it as an index.
  c.fields.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  c.fields.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
  return c;
}

// Digits of `value` (below 10^width) padded to `width`, with trailing zeros dropped.
std::string trimmedFraction(std::int64_t value, int width) {
  // The padding keeps the leading zeros that give each digit its place: 5,000,000 at width 9 is
  // "005000000", then "005". Zero would leave nothing, so callers test for it before writing the
  // point.
  std::string digits = fmt::format("{:0{}d}", value, width);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

std::string formatRfc3339(const CivilTime& c) {
  const std::tm& f = c.fields;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.tm_year + 1900,
                                f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
  if (c.nanos != 0) {
    out += '.';
    out += trimmedFraction(c.nanos, 9);
  }
  long offsetMinutes = c.offsetSeconds / 60;
  // A local time in a zone with no offset also ends in Z.
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    char sign = offsetMinutes < 0 ? '-' : '+';
    // With the sign taken off first, quotient and remainder are both non-negative: -210 minutes
    // gives "-03:30".
    if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
    out += fmt::format("{}{:02d}:{:02d}", sign, offsetMinutes / 60, offsetMinutes % 60);
  }
  return out;
}

// Writes `u` nanoseconds as a whole number of units of 10^prec ns, keeping the
// remainder as a fraction only as long as needed.
std::string formatScaled(std::uint64_t u, int prec) {
  // For 1500 and prec 3 the scale is 1000: the whole part is "1", the remainder 500 shrinks to
  // "5", and the result is "1.5".
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(u / scale);
  std::uint64_t rem = u % scale;
  if (rem != 0) {
    out += '.';
    out += trimmedFraction(static_cast<std::int64_t>(rem), prec);
  }
  return out;
}

bool isDigitAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Reads exactly `count` digits at `pos` and advances past them.
bool readFixed(std::string_view s, std::size_t& pos, std::size_t count, int& value) {
  // On failure pos stays where it was, but value may hold the digits read so far.
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isDigitAt(s, pos + i)) return false;
    value = value * 10 + (s[pos + i] - '0');
  }
  pos += count;
  return true;
}

bool expectChar(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// month must be 1 to 12, since it indexes the table.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) return 29;
  return kDays[month - 1];
}

}  // namespace

std::string formatDuration(Duration d) {
  std::int64_t count = d.count();
  bool negative = count < 0;
  // Negating in unsigned arithmetic keeps the most negative value representable.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = ~u + 1;

  std::string out;
  // The size picks the unit and nothing is rounded, so 999,999 ns stays "999.999µs" instead of
  // becoming 1ms.
  if (u == 0) {
    out = "0s";
  } else if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = formatScaled(u, 3) + "\u00b5s";
  } else if (u < 1'000'000'000) {
    out = formatScaled(u, 6) + "ms";
  } else {
    std::uint64_t totalSeconds = u / 1'000'000'000;
    std::uint64_t subSecond = u % 1'000'000'000;
    std::string seconds = std::to_string(totalSeconds % 60);
    if (subSecond != 0) {
      seconds += '.';
      seconds += trimmedFraction(static_cast<std::int64_t>(subSecond), 9);
    }
    std::uint64_t minutes = totalSeconds / 60;
    std::uint64_t hours = minutes / 60;
    // minutes is still the total here, so a full hour keeps its zero fields: 3600 s gives
    // "1h0m0s". 7384 s makes 123 minutes, written as 2h, 3m and 4s.
    if (hours > 0) out += std::to_string(hours) + "h";
    if (minutes > 0) out += std::to_string(minutes % 60) + "m";
    out += seconds + "s";
  }
  return negative ? "-" + out : out;
}

std::string formatRfc3339Local(SysTime t) { return formatRfc3339(toLocal(t)); }

std::string formatRfc3339Utc(SysTime t) { return formatRfc3339(toUtc(t)); }

std::string formatClock(SysTime t) {
  // The fraction of a second is dropped, not rounded, here and in the three formatters that
  // follow.
  const std::tm f = toLocal(t).fields;
  return fmt::format("{:02d}:{:02d}:{:02d}", f.tm_hour, f.tm_min, f.tm_sec);
}

std::string formatDateTime(SysTime t) {
  const std::tm f = toLocal(t).fields;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.tm_year + 1900, f.tm_mon + 1,
                     f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

std::string formatDiagStamp(SysTime t) {
  const std::tm f = toLocal(t).fields;
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", f.tm_year + 1900, f.tm_mon + 1,
                     f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

std::string formatFileStamp(SysTime t) {
  const std::tm f = toLocal(t).fields;
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                     f.tm_hour, f.tm_min, f.tm_sec);
}

std::string formatHttpDate(SysTime t) {
  // Fixed English names, as HTTP requires, whatever the process locale. Both tables are indexed
  // straight from the std::tm fields, so their order matters.
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm f = toUtc(t).fields;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kWeekdays[f.tm_wday],
                     f.tm_mday, kMonths[f.tm_mon], f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
}

namespace {

// The fields of an RFC 3339 text as the task file accepts it, checked; nullopt when it is none.
struct Rfc3339Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offsetMinutes = 0;  // east of UTC
};

std::optional<Rfc3339Fields> readRfc3339(std::string_view s) {
  std::size_t pos = 0;
  Rfc3339Fields f;
  if (!readFixed(s, pos, 4, f.year) || !expectChar(s, pos, '-')) return std::nullopt;
  if (!readFixed(s, pos, 2, f.month) || f.month < 1 || f.month > 12) return std::nullopt;
  if (!expectChar(s, pos, '-')) return std::nullopt;
  if (!readFixed(s, pos, 2, f.day) || f.day < 1 || f.day > daysInMonth(f.year, f.month)) return std::nullopt;
  if (!expectChar(s, pos, 'T')) return std::nullopt;
  if (!readFixed(s, pos, 2, f.hour) || f.hour > 23) return std::nullopt;
  if (!expectChar(s, pos, ':')) return std::nullopt;
  if (!readFixed(s, pos, 2, f.minute) || f.minute > 59) return std::nullopt;
  if (!expectChar(s, pos, ':')) return std::nullopt;
  if (!readFixed(s, pos, 2, f.second) || f.second > 59) return std::nullopt;
  // A fraction of any length; digits beyond the ninth are below what a time point holds.
  if (pos < s.size() && s[pos] == '.' && isDigitAt(s, pos + 1)) {
    ++pos;
    std::int64_t scale = kNanosPerSecond;
    while (isDigitAt(s, pos)) {
      scale /= 10;
      f.nanos += (s[pos] - '0') * scale;
      ++pos;
    }
  }
  if (pos < s.size() && s[pos] == 'Z') {
    if (pos + 1 != s.size()) return std::nullopt;
    return f;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int offsetHours = 0, offsetMinutes = 0;
  if (!readFixed(s, pos, 2, offsetHours) || offsetHours > 23 || !expectChar(s, pos, ':')) return std::nullopt;
  if (!readFixed(s, pos, 2, offsetMinutes) || offsetMinutes > 59) return std::nullopt;
  if (pos != s.size()) return std::nullopt;
  f.offsetMinutes = sign * (offsetHours * 60 + offsetMinutes);
  return f;
}

}  // namespace

bool isRfc3339(std::string_view s) { return readRfc3339(s).has_value(); }

std::optional<SysTime> parseRfc3339(std::string_view s) {
  using namespace std::chrono;
  auto f = readRfc3339(s);
  if (!f) return std::nullopt;
  const sys_days day{year{f->year} / month{static_cast<unsigned>(f->month)} / static_cast<unsigned>(f->day)};
  const seconds whole = duration_cast<seconds>(day.time_since_epoch()) + hours(f->hour) + minutes(f->minute) +
                        seconds(f->second) - minutes(f->offsetMinutes);
  // A time point counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr std::int64_t kLimit = std::numeric_limits<Duration::rep>::max() / kNanosPerSecond - 1;
  if (whole.count() > kLimit || whole.count() < -kLimit) return std::nullopt;
  return SysTime(duration_cast<SysTime::duration>(Duration(whole.count() * kNanosPerSecond + f->nanos)));
}

std::optional<std::chrono::year_month_day> parseIsoDate(std::string_view s) {
  std::size_t pos = 0;
  int y = 0, m = 0, d = 0;
  if (!readFixed(s, pos, 4, y) || !expectChar(s, pos, '-') || !readFixed(s, pos, 2, m) ||
      !expectChar(s, pos, '-') || !readFixed(s, pos, 2, d) || pos != s.size()) {
    return std::nullopt;
  }
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return std::nullopt;
  return std::chrono::year{y} / std::chrono::month{static_cast<unsigned>(m)} /
         std::chrono::day{static_cast<unsigned>(d)};
}

std::string formatIsoDate(std::chrono::year_month_day date) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::chrono::year_month_day localDate(SysTime t) {
  const std::tm f = toLocal(t).fields;
  return std::chrono::year{f.tm_year + 1900} /
         std::chrono::month{static_cast<unsigned>(f.tm_mon + 1)} /
         std::chrono::day{static_cast<unsigned>(f.tm_mday)};
}

SysTime localMidnight(std::chrono::year_month_day date) {
  std::tm fields{};
  fields.tm_year = static_cast<int>(date.year()) - 1900;
  fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  // The C library decides whether summer time is in force on that day.
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

Duration roundToMillisecond(Duration d) {
  constexpr Duration ms = std::chrono::milliseconds(1);
  if (d < Duration::zero()) return Duration::zero();
  // Integer division drops the rest after half a unit is added: 1.4ms becomes 1.9ms and then 1ms,
  // while 1.5ms becomes 2ms.
  return (d + ms / 2) / ms * ms;
}

}  // namespace pf
