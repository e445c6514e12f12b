#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/failure.h"

namespace pf {

// The per-client cap a decoded number names: a whole number from 0 (no cap) to 2^31-1, or the
// text refusing it.
struct ClientCapValue {
  std::int32_t cap = 0;
  Failure refusal{};
};
ClientCapValue readClientCap(const nlohmann::ordered_json& value);

}  // namespace pf
