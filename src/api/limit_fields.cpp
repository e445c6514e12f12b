#include "api/limit_fields.h"

namespace pf {

LimitFields readLimitFields(const Record& record) {
  LimitFields read;
  if (auto it = record.find("quotaBytes"); it != record.end())
    read.change.quotaBytes = it->get<std::int64_t>();
  if (auto it = record.find("quotaResetDay"); it != record.end())
    read.change.quotaResetDay = it->get<std::int32_t>();
  if (auto it = record.find("expiresAt"); it != record.end())
    read.change.expiresAt = it->get<std::string>();
  // Each value is checked on its own: the task's others are valid already.
  read.refusal = checkLimits(read.change.appliedTo(TaskLimits{}));
  return read;
}

}  // namespace pf
