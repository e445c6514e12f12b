#include "api/router.h"

#include <exception>

#include "api/origin_check.h"
#include "api/security_headers.h"

namespace pf {

void Router::handle(std::string path, Handler handler) {
  routes_[std::move(path)] = std::move(handler);
}

HttpReply Router::route(const RequestContext& ctx) const {
  HttpReply reply = answer(ctx);
  addSecurityHeaders(reply.response, ctx, hsts_);
  return reply;
}

HttpReply Router::answer(const RequestContext& ctx) const {
  if (auto refusal = refuseCrossOrigin(ctx)) return std::move(*refusal);
  auto it = routes_.find(requestPath(ctx.request));
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) return plainTextReply(http::status::not_found, "404 page not found");
  // Caught here rather than by the server, so that this answer too gets the headers.
  try {
    return it->second(ctx);
  } catch (const std::exception& e) {
    return plainTextReply(http::status::internal_server_error, e.what());
  }
}

}  // namespace pf
