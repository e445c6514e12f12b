#pragma once
#include <string_view>

#include "api/http_types.h"

namespace pf {

// The panel loads its scripts and style sheets from itself and nothing else; the empty inline
// icon of the pages is a data: image. No page may be framed, rebased or post a form elsewhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";
// A year, sent only over HTTPS and only when the operator asks for it: a browser that saw it on
// a self-signed panel would refuse that panel until the year is over.
inline constexpr std::string_view kStrictTransportSecurity = "max-age=31536000";

// Adds the headers every answer of the panel carries (pages, scripts, API answers, refusals,
// redirects, the event stream's head): the policy above, X-Frame-Options: DENY, nosniff,
// no referrer; answers under /api/ are never stored (Cache-Control: no-store); under TLS with
// `hsts`, Strict-Transport-Security. A header the answer already has is left as it is.
void addSecurityHeaders(HttpResponse& response, const RequestContext& ctx, bool hsts);

}  // namespace pf
