#include "api/router.h"

namespace pf {

void Router::handle(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

HttpReply Router::route(const RequestContext& ctx) const {
  auto it = routes_.find(requestPath(ctx.request));
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) return plainTextReply(http::status::not_found, "404 page not found");
  return it->second(ctx);
}

}  // namespace pf
