#pragma once
#include <cstdint>
#include <string>

#include "api/http_types.h"

namespace pf {

// The answer to a plain-HTTP request that reached the HTTPS panel's port: the same host, port,
// path and query under https://. The host comes from the request's Host header; a missing or
// malformed one gives "localhost" and the panel's own port.
HttpReply httpsRedirect(const HttpRequest& request, std::uint16_t panelPort);

// The https:// address `httpsRedirect` sends the request to.
std::string httpsLocation(const HttpRequest& request, std::uint16_t panelPort);

}  // namespace pf
