#pragma once
#include <optional>

#include "api/http_types.h"

namespace pf {

inline constexpr const char* kMsgCrossOrigin = "跨站请求被拒绝";

// The refusal of a request that may change state (any method but GET and HEAD) and whose
// Origin header names another origin than the panel's own: 403 with the envelope, whatever its
// content type and cookie. `Origin: null`, a malformed Origin and one without a Host to compare
// with count as another origin. Nullopt lets the request go on, as it does for every request
// without Origin (scripts, curl).
//
// The panel's own origin is the request's Host with the connection's scheme; only host and port
// are compared (lower-cased, each without its scheme's default port), so that a TLS-terminating
// reverse proxy that passes the browser's Host on over plain HTTP stays same-origin. Any other
// port of the same host is another origin.
std::optional<HttpReply> refuseCrossOrigin(const RequestContext& ctx);

}  // namespace pf
