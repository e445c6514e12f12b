/*
 * Checks a JSON number's range at 64 bits before narrowing it, so 2147483648 is refused, not
 * wrapped.
 */
#include "tasks/client_cap_value.h"

#include <limits>
#include <string>

namespace pf {

ClientCapValue readClientCap(const nlohmann::ordered_json& value) {
  ClientCapValue read;
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()) {
    read.cap = static_cast<std::int32_t>(value.get<std::uint64_t>());
  } else if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
             value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) {
    read.cap = static_cast<std::int32_t>(value.get<std::int64_t>());
  } else {
    // A float such as 5.0 lands here too; cap stays 0, meaning no cap, so check refusal first.
    read.refusal = std::string("单客户端连接上限无效");
  }
  return read;
}

}  // namespace pf
