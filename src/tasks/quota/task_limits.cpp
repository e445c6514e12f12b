/*
 * Checks a task's limits and tells when they bar it from running. The date functions rely on the
 * ranges checkLimits accepts. findLimitBreach compares the clock with the expiry, then the month's
 * bytes with the quota, and words the outcome for the user. Days are local days throughout.
 */
#include "tasks/quota/task_limits.h"

#include <fmt/format.h>

#include "logging/format_bytes.h"

namespace pf {

Failure checkLimits(const TaskLimits& limits) {
  if (limits.quotaBytes < 0) return std::string("流量配额无效");
  // Every month has a day 28, so quotaMonthAt never builds a date that does not exist.
  if (limits.quotaResetDay < 1 || limits.quotaResetDay > kMaxQuotaResetDay) {
    return fmt::format("流量重置日无效，应为 1-{}", kMaxQuotaResetDay);
  }
  if (!limits.expiresAt.empty()) {
    auto date = parseIsoDate(limits.expiresAt);
    // Windows' C library reckons local time from 1970 to 3000 only.
    if (!date || date->year() < std::chrono::year{1970} || date->year() > std::chrono::year{2999}) {
      return std::string("到期日期无效，格式应为 YYYY-MM-DD");
    }
  }
  return std::nullopt;
}

QuotaMonth quotaMonthAt(SysTime now, std::int32_t resetDay) {
  using namespace std::chrono;
  const year_month_day today = localDate(now);
  const auto resetOn = day{static_cast<unsigned>(resetDay)};
  // With reset day 15, 10 March falls back to February and gives 15 February to 15 March; in
  // January the step back also changes the year.
  year_month first = today.year() / today.month();
  // Before the reset day the month that runs began in the calendar month before.
  if (today.day() < resetOn) first -= months(1);
  const year_month next = first + months(1);
  return QuotaMonth{localMidnight(first / resetOn), localMidnight(next / resetOn)};
}

std::optional<SysTime> expiryInstant(const std::string& expiresAt) {
  auto date = parseIsoDate(expiresAt);
  if (!date) return std::nullopt;
  // Going through sys_days carries over month ends: "2025-03-31" expires as 1 April begins.
  return localMidnight(
      std::chrono::year_month_day{std::chrono::sys_days{*date} + std::chrono::days(1)});
}

std::optional<LimitBreach> findLimitBreach(const std::string& name, const TaskLimits& limits,
                                           std::uint64_t monthUse, SysTime now) {
  if (auto ends = expiryInstant(limits.expiresAt); ends && now >= *ends) {
    return LimitBreach{fmt::format("任务已到期 ({})", limits.expiresAt),
                       fmt::format("⛔ [{}] 任务已到期 ({})，已停止", name, limits.expiresAt)};
  }
  // Testing for > 0 first skips tasks without a quota and keeps the cast from turning a negative
  // value huge.
  if (limits.quotaBytes > 0 && monthUse >= static_cast<std::uint64_t>(limits.quotaBytes)) {
    const std::string figures =
        fmt::format("{} / {}", formatBytes(static_cast<std::int64_t>(monthUse)),
                    formatBytes(limits.quotaBytes));
    return LimitBreach{fmt::format("本月流量已用尽 ({})", figures),
                       fmt::format("⛔ [{}] 本月流量已用尽 ({})，任务已停止", name, figures)};
  }
  return std::nullopt;
}

}  // namespace pf
