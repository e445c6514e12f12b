#pragma once
#include <optional>
#include <string_view>

#include "forward/proxy/proxy_mode.h"

namespace pf {

inline constexpr const char* kMsgInvalidProxyMode = "PROXY 协议版本无效";

// The "proxyProtocol" text of a task's choice: "off", "v1", "v2", or "" when it follows
// PORT_FWD_PROXY_PROTOCOL.
const char* proxyModeText(ProxyMode mode);
// The choice a text names ("" follows the process-wide setting), or nullopt for any other text.
std::optional<ProxyMode> parseProxyMode(std::string_view text);

}  // namespace pf
