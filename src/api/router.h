#pragma once
#include <string>
#include <unordered_map>

#include "api/http_types.h"

namespace pf {

// Exact-path routing: a path matches a route only when it is exactly that path;
// everything else goes to "/". Methods are the handlers' concern.
// Every answer passes the same two rules here, whichever route gives it: a request that may
// change state from another origin is refused before any handler runs (origin_check.h), and
// the answer gets the security headers (security_headers.h).
class Router {
 public:
  void handle(std::string path, Handler handler);
  bool has(const std::string& path) const { return routes_.contains(path); }
  // Strict-Transport-Security on answers that came over TLS.
  void sendHsts(bool on) { hsts_ = on; }
  HttpReply route(const RequestContext& ctx) const;

 private:
  HttpReply answer(const RequestContext& ctx) const;

  std::unordered_map<std::string, Handler> routes_;
  bool hsts_ = false;
};

}  // namespace pf
