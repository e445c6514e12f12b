#include "tasks/quota/task_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "scoped_time_zone.h"

namespace pf {
namespace {

using namespace std::chrono;

// Catches a quota month that starts at a UTC midnight instead of a local one, on the wrong
// side of the reset day, in the wrong month at a month's or the year's end, or that misses a
// change of summer time inside the month.
TEST(QuotaMonth, BoundariesForResetDaysAcrossMonthAndYearEnds) {
  struct Case {
    const char* label;
    const char* zone;
    sys_seconds now;
    std::int32_t resetDay;
    sys_seconds start;
    sys_seconds end;
  };
  const char* shanghai = test::zoneOrPosix("Asia/Shanghai", "CST-8");
  const char* newYork = test::zoneOrPosix("America/New_York", "EST5EDT");
  // Local midnight of a date in Shanghai: 16:00 UTC the day before.
  auto cst = [](year_month_day date) { return sys_seconds{sys_days{date} - 8h}; };
  std::vector<Case> cases = {
      {"day 1, last second of the year", shanghai, cst(2027y / January / 1) - 1s, 1,
       cst(2026y / December / 1), cst(2027y / January / 1)},
      {"day 1, first second of the year", shanghai, cst(2027y / January / 1), 1,
       cst(2027y / January / 1), cst(2027y / February / 1)},
      {"day 1, UTC already in the new month, local not", shanghai, cst(2027y / March / 1) - 9h, 1,
       cst(2027y / February / 1), cst(2027y / March / 1)},
      {"day 15, before it in January", shanghai, cst(2027y / January / 15) - 1s, 15,
       cst(2026y / December / 15), cst(2027y / January / 15)},
      {"day 15, on it", shanghai, cst(2027y / January / 15), 15, cst(2027y / January / 15),
       cst(2027y / February / 15)},
      {"day 15, end of a 31-day month", shanghai, cst(2027y / January / 31) + 12h, 15,
       cst(2027y / January / 15), cst(2027y / February / 15)},
      {"day 28, early January", shanghai, cst(2027y / January / 10), 28, cst(2026y / December / 28),
       cst(2027y / January / 28)},
      {"day 28, end of February", shanghai, cst(2027y / February / 28) - 1s, 28,
       cst(2027y / January / 28), cst(2027y / February / 28)},
      {"day 28, into March", shanghai, cst(2027y / March / 1), 28, cst(2027y / February / 28),
       cst(2027y / March / 28)},
      {"day 28, leap day", shanghai, cst(2028y / February / 29), 28, cst(2028y / February / 28),
       cst(2028y / March / 28)},
      {"day 28, last day of the year", shanghai, cst(2026y / December / 31), 28,
       cst(2026y / December / 28), cst(2027y / January / 28)},
  };
#ifndef _WIN32
  // Windows' C library reads a TZ of the POSIX form with the US summer time rules of before 2007.
  cases.push_back({"day 15, summer time begins inside the month", newYork,
                   sys_days{2027y / March / 1} + 12h, 15, sys_days{2027y / February / 15} + 5h,
                   sys_days{2027y / March / 15} + 4h});
#else
  (void)newYork;
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::ScopedTimeZone zone(c.zone);
    const QuotaMonth month = quotaMonthAt(c.now, c.resetDay);
    EXPECT_EQ(month.start, c.start);
    EXPECT_EQ(month.end, c.end);
  }
}

// Catches values outside their ranges let through, or valid ones refused.
TEST(TaskLimits, CheckTable) {
  struct Case {
    TaskLimits limits;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {{}, nullptr},
      {{.quotaBytes = 1, .quotaResetDay = 28, .expiresAt = "2027-02-28"}, nullptr},
      {{.quotaBytes = -1}, "流量配额无效"},
      {{.quotaResetDay = 0}, "流量重置日无效，应为 1-28"},
      {{.quotaResetDay = 29}, "流量重置日无效，应为 1-28"},
      {{.expiresAt = "2027-02-30"}, "到期日期无效，格式应为 YYYY-MM-DD"},
      {{.expiresAt = "tomorrow"}, "到期日期无效，格式应为 YYYY-MM-DD"},
      {{.expiresAt = "2999-12-31"}, nullptr},
      {{.expiresAt = "3000-01-01"}, "到期日期无效，格式应为 YYYY-MM-DD"},
      {{.expiresAt = "1969-12-31"}, "到期日期无效，格式应为 YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal ? c.refusal : "accepted");
    Failure refusal = checkLimits(c.limits);
    EXPECT_EQ(refusal.has_value(), c.refusal != nullptr);
    if (refusal && c.refusal) {
      EXPECT_EQ(*refusal, c.refusal);
    }
  }
}

// Catches a task stopped before its expiry date has ended or let run after it, a quota
// reached exactly not counted as used up, and activity lines other than the system's own.
TEST(TaskLimits, BreachTable) {
  test::ScopedTimeZone zone(test::zoneOrPosix("Asia/Shanghai", "CST-8"));
  const sys_seconds expiryEnds = sys_days{2027y / January / 20} + 16h;  // 2027-01-21 00:00 local
  constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;
  struct Case {
    const char* label;
    TaskLimits limits;
    std::uint64_t used;
    sys_seconds now;
    const char* reason;  // nullptr: no breach
    const char* line;
  };
  const Case cases[] = {
      {"no limits", {}, 1ULL << 50, expiryEnds, nullptr, nullptr},
      {"last second of the expiry day",
       {.expiresAt = "2027-01-20"},
       0,
       expiryEnds - 1s,
       nullptr,
       nullptr},
      {"midnight after it",
       {.expiresAt = "2027-01-20"},
       0,
       expiryEnds,
       "任务已到期 (2027-01-20)",
       "⛔ [web] 任务已到期 (2027-01-20)，已停止"},
      {"one byte short", {.quotaBytes = 10 * kGiB}, 10 * kGiB - 1, expiryEnds, nullptr, nullptr},
      {"quota reached exactly",
       {.quotaBytes = 10 * kGiB},
       10 * kGiB,
       expiryEnds,
       "本月流量已用尽 (10.00 GB / 10.00 GB)",
       "⛔ [web] 本月流量已用尽 (10.00 GB / 10.00 GB)，任务已停止"},
      {"quota passed",
       {.quotaBytes = 1024 * 1024},
       1536 * 1024,
       expiryEnds,
       "本月流量已用尽 (1.50 MB / 1.00 MB)",
       "⛔ [web] 本月流量已用尽 (1.50 MB / 1.00 MB)，任务已停止"},
      {"both: the expiry is named",
       {.quotaBytes = 1, .expiresAt = "2027-01-20"},
       5,
       expiryEnds,
       "任务已到期 (2027-01-20)",
       "⛔ [web] 任务已到期 (2027-01-20)，已停止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto breach = findLimitBreach("web", c.limits, c.used, c.now);
    ASSERT_EQ(breach.has_value(), c.reason != nullptr);
    if (!breach) continue;
    EXPECT_EQ(breach->reason, c.reason);
    EXPECT_EQ(breach->logLine, c.line);
  }
}

}  // namespace
}  // namespace pf
