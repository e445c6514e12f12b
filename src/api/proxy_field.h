#pragma once
#include <optional>

#include "common/failure.h"
#include "common/json_record.h"
#include "forward/proxy/proxy_mode.h"

namespace pf {

struct ProxyField {
  std::optional<ProxyMode> mode{};  // Follow for "": the process-wide setting decides
  Failure refusal{};
};
// The "proxyProtocol" key of an add, a batch entry or an edit, when the decoded `record` names it.
ProxyField readProxyField(const Record& record);

}  // namespace pf
