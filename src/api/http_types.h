#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <string>

#include "api/stream_connection.h"

namespace pf {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// What the panel sends back. A normal answer is `response`. When `stream` is set,
// the headers of `response` go out first and `stream` then owns the connection
// until it returns (the live event stream).
struct HttpReply {
  HttpResponse response;
  std::function<boost::asio::awaitable<void>(StreamConnection&)> stream;
};

// A request as a handler sees it.
struct RequestContext {
  const HttpRequest& request;
  // The request body failed the size limit and was not read.
  bool bodyTooLarge = false;
  // The peer's address as text (see clientAddressText); empty when unknown.
  std::string clientAddress = {};
  // The request came over TLS (the panel serves HTTPS).
  bool secure = false;
  // The API token the guard let the request in on; empty for a session.
  std::string apiTokenId = {};
};

using Handler = std::function<HttpReply(const RequestContext&)>;

// An address as the panel keys its clients by: an IPv4-mapped IPv6 address is the same
// client as its IPv4 form, so it is written as that.
std::string clientAddressText(const boost::asio::ip::address& address);

// Makes `response` ready to go out as the answer to `request`: its version, keep-alive and
// length. An answer to HEAD keeps the length a GET would get but carries no body, or a client
// on a kept-alive connection would read that body as the start of the next answer.
void finishAnswer(HttpResponse& response, const HttpRequest& request, bool keepAlive);

// The path of a request target, without the query.
std::string requestPath(const HttpRequest& request);

// A plain-text answer, as the panel uses for page failures.
HttpReply plainTextReply(http::status status, std::string_view message);

}  // namespace pf
