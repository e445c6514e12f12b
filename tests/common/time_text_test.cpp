#include "common/time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "scoped_time_zone.h"
#include "settings/env_readers.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using std::chrono::December;
using std::chrono::sys_days;
using std::chrono::year;

using test::ScopedTimeZone;

using test::zoneOrPosix;

// 2026-12-16 06:03:07 UTC plus `extra`.
SysTime sampleTime(Duration extra = Duration::zero()) {
  return sys_days{year{2026} / December / 16} + 6h + 3min + 7s + extra;
}

const struct {
  Duration value;
  const char* text;
} kDurationCases[] = {
    {0ns, "0s"},
    {1ns, "1ns"},
    {250ns, "250ns"},
    {999ns, "999ns"},
    {1us, "1\u00b5s"},
    {1500ns, "1.5\u00b5s"},
    {999us, "999\u00b5s"},
    {1001ns, "1.001\u00b5s"},
    {1ms, "1ms"},
    {12ms, "12ms"},
    {500ms, "500ms"},
    {1234567ns, "1.234567ms"},
    {999999999ns, "999.999999ms"},
    {1s, "1s"},
    {1500ms, "1.5s"},
    {10s, "10s"},
    {30001ms, "30.001s"},
    {59s, "59s"},
    {60s, "1m0s"},
    {90s, "1m30s"},
    {62345ms, "1m2.345s"},
    {1h, "1h0m0s"},
    {1h + 1s, "1h0m1s"},
    {2h + 3min + 4s + 5ns, "2h3m4.000000005s"},
    {100h, "100h0m0s"},
    {Duration::max(), "2562047h47m16.854775807s"},
};

// Catches wrong unit choice, rounding, or dropped zero minutes in duration text.
TEST(TimeTextDuration, FormatsTable) {
  for (const auto& c : kDurationCases) {
    EXPECT_EQ(formatDuration(c.value), c.text) << c.value.count() << "ns";
  }
}

// Catches negatives written without the sign or with a broken most negative value.
TEST(TimeTextDuration, FormatsNegatives) {
  for (const auto& c : kDurationCases) {
    if (c.value == 0ns) continue;
    EXPECT_EQ(formatDuration(-c.value), std::string("-") + c.text) << c.value.count() << "ns";
  }
  EXPECT_EQ(formatDuration(Duration::min()), "-2562047h47m16.854775808s");
}

// Catches written durations that the settings parser would not read back to the same value.
TEST(TimeTextDuration, RoundTripsThroughParser) {
  for (const auto& c : kDurationCases) {
    for (Duration d : {c.value, -c.value}) {
      std::string text = formatDuration(d);
      EXPECT_EQ(parseDuration(text), d) << text;
    }
  }
  EXPECT_EQ(parseDuration(formatDuration(Duration::min())), Duration::min());
}

// Catches a wrong fraction (padding, trailing zeros) or a pre-1970 second split the wrong way.
TEST(TimeTextRfc3339, UtcTable) {
  const struct {
    SysTime value;
    const char* text;
  } cases[] = {
      {sampleTime(), "2026-12-16T06:03:07Z"},
      {sampleTime(123456789ns), "2026-12-16T06:03:07.123456789Z"},
      {sampleTime(120ms), "2026-12-16T06:03:07.12Z"},
      {sampleTime(1ns), "2026-12-16T06:03:07.000000001Z"},
      {SysTime{}, "1970-01-01T00:00:00Z"},
      {SysTime{} - 500ms, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRfc3339Utc(c.value), c.text);
  }
}

// Catches local time written with the UTC clock, a missing offset, or "+00:00" instead of Z.
TEST(TimeTextRfc3339, LocalFollowsTimeZone) {
  const struct {
    const char* zone;
    const char* text;
  } cases[] = {
      {"UTC", "2026-12-16T06:03:07.123456789Z"},
      {zoneOrPosix("Asia/Shanghai", "CST-8"), "2026-12-16T14:03:07.123456789+08:00"},
      {zoneOrPosix("Asia/Kolkata", "IST-5:30"), "2026-12-16T11:33:07.123456789+05:30"},
      {zoneOrPosix("America/New_York", "EST5"), "2026-12-16T01:03:07.123456789-05:00"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(formatRfc3339Local(sampleTime(123456789ns)), c.text) << c.zone;
  }
}

// Catches console stamps taken from UTC or with the wrong separators and padding.
TEST(TimeTextConsole, LocalStamps) {
  ScopedTimeZone zone(zoneOrPosix("Asia/Shanghai", "CST-8"));
  SysTime morning = sys_days{year{2026} / December / 16} + 1h + 2min + 3s + 999ms;
  EXPECT_EQ(formatClock(morning), "09:02:03");
  EXPECT_EQ(formatDateTime(morning), "2026-12-16 09:02:03");
  EXPECT_EQ(formatDiagStamp(morning), "2026/12/16 09:02:03");
  // 20:00 UTC is already the next day in +08:00.
  SysTime evening = sys_days{year{2026} / December / 16} + 20h;
  EXPECT_EQ(formatClock(evening), "04:00:00");
  EXPECT_EQ(formatDateTime(evening), "2026-12-17 04:00:00");
  EXPECT_EQ(formatDiagStamp(evening), "2026/12/17 04:00:00");
}

// Catches cookie dates written in local time or with wrong day and month names.
TEST(TimeTextHttp, DateIsGmtWhateverTheZone) {
  ScopedTimeZone zone(zoneOrPosix("Asia/Shanghai", "CST-8"));
  SysTime t = sys_days{year{2026} / December / 17} + 6h + 10min + 32s + 400ms;
  EXPECT_EQ(formatHttpDate(t), "Thu, 17 Dec 2026 06:10:32 GMT");
  EXPECT_EQ(formatHttpDate(sys_days{year{2026} / std::chrono::March / 1}),
            "Sun, 01 Mar 2026 00:00:00 GMT");
}

// Catches a validator that rejects what the writers produce or accepts malformed times (the
// task file's reader uses it, so a loose rule would let a broken file in).
TEST(TimeTextRfc3339, ValidatorTable) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"2026-12-16T06:03:07Z", true},
      {"2026-12-16T14:03:07.123456789+08:00", true},
      {"2026-12-16T01:03:07.5-05:00", true},
      {"2026-12-16T06:03:07.1234567891234Z", true},
      {"2026-12-16T06:03:07-00:00", true},
      {"2024-02-29T23:59:59Z", true},
      {"2000-02-29T00:00:00Z", true},
      {"0001-01-01T00:00:00Z", true},
      {"2024-02-29T23:59:59-23:59", true},
      {"", false},
      {"2026-12-16", false},
      {"2026-12-16T06:03:07", false},
      {"2026-12-16 06:03:07Z", false},
      {"2026-12-16t06:03:07Z", false},
      {"2026-12-16T06:03:07z", false},
      {"2026-12-16T06:03:07Z ", false},
      {" 2026-12-16T06:03:07Z", false},
      {"\"2026-12-16T06:03:07Z\"", false},
      {"2026-12-16T06:03:07.Z", false},
      {"2026-12-16T06:03:07+0800", false},
      {"2026-12-16T06:03:07+08", false},
      {"2026-12-16T06:03:07+8:00", false},
      {"2026-12-16T06:03:07+25:00", false},
      {"2026-12-16T06:03:07UTC", false},
      {"26-12-16T06:03:07Z", false},
      {"2026-1-16T06:03:07Z", false},
      {"2026-13-16T06:03:07Z", false},
      {"2026-00-16T06:03:07Z", false},
      {"2026-12-00T06:03:07Z", false},
      {"2026-12-32T06:03:07Z", false},
      {"2026-02-29T06:03:07Z", false},
      {"1900-02-29T06:03:07Z", false},
      {"2026-04-31T06:03:07Z", false},
      {"2026-12-16T24:00:00Z", false},
      {"2026-12-16T06:60:07Z", false},
      {"2026-12-16T06:03:60Z", false},
      {"2026-12-16T06:3:07Z", false},
      {"2026-12-16T6:03:07Z", false},
      {"2026-12-16T06:03:07,5Z", false},
      {"2026-12-16T06:03:07+24:00", false},
      {"2026-12-16T06:03:07+08:60", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRfc3339(c.text), c.accepted) << c.text;
  }
}

// Catches time texts written in a shape the decoder of the task file would refuse.
TEST(TimeTextRfc3339, WrittenTextsValidate) {
  EXPECT_TRUE(isRfc3339(kZeroTimeText));
  ScopedTimeZone zone(zoneOrPosix("Asia/Kolkata", "IST-5:30"));
  for (Duration extra : {Duration{0}, Duration{1}, Duration{120ms}, Duration{999999999}}) {
    EXPECT_TRUE(isRfc3339(formatRfc3339Local(sampleTime(extra)))) << extra.count();
    EXPECT_TRUE(isRfc3339(formatRfc3339Utc(sampleTime(extra)))) << extra.count();
  }
}

// Catches a reader that puts a written time at another instant (offset applied the wrong way,
// fraction digits misplaced), takes texts the validator refuses, or wraps a year a time point
// cannot hold into a wrong instant.
TEST(TimeTextRfc3339, ParseTable) {
  using namespace std::chrono;
  const SysTime base = sys_days{year{2026} / 12 / 16} + hours(6) + minutes(3) + seconds(7);
  const struct {
    const char* text;
    std::optional<SysTime> expected;
  } cases[] = {
      {"2026-12-16T06:03:07Z", base},
      {"2026-12-16T14:03:07+08:00", base},
      {"2026-12-16T01:03:07-05:00", base},
      {"2026-12-16T06:03:07.5Z", base + 500ms},
      {"2026-12-16T06:03:07.0000001Z", base + nanoseconds(100)},
      {"2026-12-16T06:03:07.1234567009Z", base + nanoseconds(123456700)},
      {"2026-12-16T11:33:07.25+05:30", base + 250ms},
      {"1970-01-01T00:00:00Z", SysTime{}},
      {"1969-12-31T23:59:59Z", SysTime{} - seconds(1)},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"2026-12-16T06:03:07", std::nullopt},
      {"2026-02-29T06:03:07Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parseRfc3339(c.text);
    EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed && c.expected) {
      EXPECT_EQ(duration_cast<nanoseconds>(*parsed - *c.expected).count(), 0) << c.text;
    }
  }
}

// Catches a reader and a writer that disagree: every written time reads back as itself.
TEST(TimeTextRfc3339, WrittenTextsReadBack) {
  ScopedTimeZone zone(zoneOrPosix("Asia/Kolkata", "IST-5:30"));
  for (Duration extra : {Duration{0}, Duration{100}, Duration{120ms}, Duration{999999900}}) {
    const SysTime t = sampleTime(extra);
    EXPECT_EQ(parseRfc3339(formatRfc3339Utc(t)), t) << extra.count();
    EXPECT_EQ(parseRfc3339(formatRfc3339Local(t)), t) << extra.count();
  }
}

// Catches halves rounded down or to even (1.5ms must show as 2ms, 2.5ms as 3ms) and negative
// spans shown as negative.
TEST(TimeTextRounding, NearestMillisecondHalvesUp) {
  const struct {
    Duration in;
    Duration out;
  } cases[] = {
      {0ns, 0ms},     {499999ns, 0ms}, {500us, 1ms},   {1499999ns, 1ms},
      {1500us, 2ms},  {2500us, 3ms},   {30001ms, 30001ms}, {-3ms, 0ms},
  };
  for (const auto& c : cases) EXPECT_EQ(roundToMillisecond(c.in), c.out) << c.in.count();
}

}  // namespace
}  // namespace pf

namespace pf {
namespace {

// Catches dates the month lacks taken as the next month's, loose forms (one digit, spaces,
// a time after the date) read as dates, or a date written back in another form.
TEST(IsoDate, ParsesOnlyWholeCalendarDates) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"2027-01-31", true},  {"2028-02-29", true},   {"2027-02-29", false},
      {"2027-04-31", false}, {"2027-13-01", false},  {"2027-00-10", false},
      {"2027-1-05", false},  {"2027-01-05 ", false}, {"2027-01-05T00:00", false},
      {"", false},           {"0000-01-01", false},  {"2027/01/05", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto date = parseIsoDate(c.text);
    EXPECT_EQ(date.has_value(), c.valid);
    if (date) {
      EXPECT_EQ(formatIsoDate(*date), c.text);
    }
  }
}

// Catches a midnight taken in UTC rather than local time, or summer time ignored on its day.
TEST(IsoDate, LocalMidnightFollowsTheZone) {
  using namespace std::chrono;
  {
    test::ScopedTimeZone zone(test::zoneOrPosix("Asia/Shanghai", "CST-8"));
    EXPECT_EQ(localMidnight(2027y / January / 1), sys_days{2026y / December / 31} + 16h);
    EXPECT_EQ(localDate(sys_days{2026y / December / 31} + 16h), 2027y / January / 1);
    EXPECT_EQ(localDate(sys_days{2026y / December / 31} + 15h + 59min), 2026y / December / 31);
  }
#ifndef _WIN32
  // Windows' C library reads a TZ of the POSIX form with the US summer time rules of before 2007.
  test::ScopedTimeZone zone(test::zoneOrPosix("America/New_York", "EST5EDT"));
  EXPECT_EQ(localMidnight(2027y / February / 15), sys_days{2027y / February / 15} + 5h);
  EXPECT_EQ(localMidnight(2027y / March / 15), sys_days{2027y / March / 15} + 4h);
#endif
}

}  // namespace
}  // namespace pf
