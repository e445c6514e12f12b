#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/http_types.h"

namespace pf {

// One key of the request target's query.
struct QueryParam {
  bool present = false;
  bool valid = true;  // false when the value is no valid percent-encoding
  std::string value{};  // percent-decoded, '+' as a space
};
QueryParam queryParam(const HttpRequest& request, std::string_view key);

}  // namespace pf
