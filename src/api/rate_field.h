#pragma once
#include <cstdint>
#include <optional>

#include "common/failure.h"
#include "common/json_record.h"

namespace pf {

struct RateField {
  std::optional<std::int64_t> rate{};  // bytes per second; 0: none of the task's own
  Failure refusal{};
};
// The "rateLimit" key of an add, a batch entry or an edit, when the decoded `record` names it.
RateField readRateField(const Record& record);

}  // namespace pf
