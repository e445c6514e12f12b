#pragma once
#include "common/failure.h"
#include "common/json_record.h"
#include "tasks/quota/task_limits.h"

namespace pf {

struct LimitFields {
  LimitsChange change{};
  Failure refusal{};  // the text refusing the first value out of range
};
// The quota and expiry keys of an add, a batch entry or an edit, as far as the decoded
// `record` names them: "quotaBytes", "quotaResetDay", "expiresAt"; an empty "expiresAt" removes the
// expiry.
LimitFields readLimitFields(const Record& record);

}  // namespace pf
