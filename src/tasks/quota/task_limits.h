#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/failure.h"
#include "common/time_text.h"

namespace pf {

// A task's monthly byte quota and expiry date, both optional.
struct TaskLimits {
  // Bytes in and out together per quota month; 0: no quota.
  std::int64_t quotaBytes = 0;
  // The day of the month (1 to 28) whose local midnight starts a quota month.
  std::int32_t quotaResetDay = 1;
  // "YYYY-MM-DD" from 1970 to 2999: the task may run until that local day has ended; empty:
  // never expires.
  std::string expiresAt{};

  bool operator==(const TaskLimits&) const = default;
};

inline constexpr std::int32_t kMaxQuotaResetDay = 28;

// Some of a task's limits as a request names them: each one given replaces the task's own.
struct LimitsChange {
  std::optional<std::int64_t> quotaBytes{};
  std::optional<std::int32_t> quotaResetDay{};
  std::optional<std::string> expiresAt{};

  bool empty() const { return !quotaBytes && !quotaResetDay && !expiresAt; }
  TaskLimits appliedTo(TaskLimits limits) const {
    if (quotaBytes) limits.quotaBytes = *quotaBytes;
    if (quotaResetDay) limits.quotaResetDay = *quotaResetDay;
    if (expiresAt) limits.expiresAt = *expiresAt;
    return limits;
  }
};

// The text refusing the first value out of range, or nullopt.
Failure checkLimits(const TaskLimits& limits);

// From the reset day's local midnight to the next month's.
struct QuotaMonth {
  SysTime start{};
  SysTime end{};
};
// The quota month holding `now` for a reset day from 1 to 28.
QuotaMonth quotaMonthAt(SysTime now, std::int32_t resetDay);

// The local midnight after the expiry date; nullopt for a task that never expires.
std::optional<SysTime> expiryInstant(const std::string& expiresAt);

// Why a task may not run now.
struct LimitBreach {
  std::string reason;   // its error text and the refusal of its start
  std::string logLine;  // the activity line of the stop this forces
};
// Whether the task named `name` is past its expiry at `now` or has used its quota with
// `monthUse` bytes; the expiry is looked at first.
std::optional<LimitBreach> findLimitBreach(const std::string& name, const TaskLimits& limits,
                                           std::uint64_t monthUse, SysTime now);

}  // namespace pf
