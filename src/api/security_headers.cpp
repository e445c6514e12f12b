#include "api/security_headers.h"

namespace pf {
namespace {

void addIfAbsent(HttpResponse& response, std::string_view name, std::string_view value) {
  if (response.find(name) == response.end()) response.set(name, value);
}

}  // namespace

void addSecurityHeaders(HttpResponse& response, const RequestContext& ctx, bool hsts) {
  addIfAbsent(response, "Content-Security-Policy", kContentSecurityPolicy);
  addIfAbsent(response, "X-Frame-Options", "DENY");
  addIfAbsent(response, "X-Content-Type-Options", "nosniff");
  addIfAbsent(response, "Referrer-Policy", "no-referrer");
  // The event stream keeps its own "no-cache".
  if (requestPath(ctx.request).starts_with("/api/"))
    addIfAbsent(response, "Cache-Control", "no-store");
  if (ctx.secure && hsts)
    addIfAbsent(response, "Strict-Transport-Security", kStrictTransportSecurity);
}

}  // namespace pf
