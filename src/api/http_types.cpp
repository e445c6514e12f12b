#include "api/http_types.h"

namespace pf {

void finishAnswer(HttpResponse& response, const HttpRequest& request, bool keepAlive) {
  response.version(request.version());
  response.keep_alive(keepAlive);
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
}

std::string requestPath(const HttpRequest& request) {
  std::string_view target = request.target();
  auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  return std::string(target);
}

std::string clientAddressText(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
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
