#pragma once
#include <cstdint>
#include <optional>

#include "common/failure.h"
#include "common/json_record.h"

namespace pf {

struct ClientCapField {
  std::optional<std::int32_t> cap{};  // 0: no cap
  Failure refusal{};
};
// The "maxConnsPerClient" key of an add, a batch entry or an edit, when the decoded `record` names it.
ClientCapField readClientCapField(const Record& record);

}  // namespace pf
