#pragma once
#include <optional>

#include "common/failure.h"
#include "common/json_record.h"
#include "forward/upstream/balance_policy.h"

namespace pf {

struct BalanceField {
  std::optional<Balance> balance{};
  Failure refusal{};
};
// The "balance" key of an add, a batch entry or an edit, when the decoded `record` names it.
BalanceField readBalanceField(const Record& record);

}  // namespace pf
