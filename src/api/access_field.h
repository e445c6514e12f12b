#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/json_record.h"
#include "forward/access/access_list.h"

namespace pf {

struct AccessField {
  // Each entry trimmed, in the operator's order; unset when the request leaves the key out.
  std::optional<std::vector<std::string>> allow{};
  std::optional<std::vector<std::string>> deny{};
  Failure refusal{};  // the text naming the first bad entry, or too long a list
  AccessLists lists() const {
    return AccessLists{allow.value_or(std::vector<std::string>{}),
                       deny.value_or(std::vector<std::string>{})};
  }
};
// The "allowList" and "denyList" keys of an add, a batch entry or an edit, when the decoded
// `record` names them.
AccessField readAccessField(const Record& record);

}  // namespace pf
