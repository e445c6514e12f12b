#include "api/http_types.h"

namespace pf {

std::string requestPath(const HttpRequest& request) {
  std::string_view target = request.target();
  auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  return std::string(target);
}

HttpReply plainTextReply(http::status status, std::string_view message) {
  HttpReply reply;
  reply.response.result(status);
  reply.response.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.response.set("X-Content-Type-Options", "nosniff");
  reply.response.body() = std::string(message) + "\n";
  return reply;
}

}  // namespace pf
