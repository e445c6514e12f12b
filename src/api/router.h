#pragma once
#include <string>
#include <unordered_map>

#include "api/http_types.h"

namespace pf {

// Exact-path routing: a path matches a route only when it is exactly that path;
// everything else goes to "/". Methods are the handlers' concern.
class Router {
 public:
  void handle(std::string path, Handler handler);
  bool has(const std::string& path) const { return routes_.contains(path); }
  HttpReply route(const RequestContext& ctx) const;

 private:
  std::unordered_map<std::string, Handler> routes_;
};

}  // namespace pf
