#pragma once
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>
#include <string>

namespace pf::test {

namespace http = boost::beast::http;

// A blocking HTTP/1.1 client for tests, talking to 127.0.0.1.
struct HttpResult {
  unsigned status = 0;
  std::string body;
  http::response<http::string_body> response;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Declared ahead of its body because httpRequest calls it; the default for `source` may stand only
// here, not again at the definition.
inline std::optional<HttpResult> httpRequestWith(std::uint16_t port, const std::string& method,
                                                 const std::string& target, const std::string& body,
                                                 const Headers& headers, const std::string& source = {});

inline std::optional<HttpResult> httpRequest(std::uint16_t port, http::verb verb, const std::string& target,
                                             const std::string& body = {}, const std::string& cookie = {}) {
  Headers headers;
  if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
  return httpRequestWith(port, std::string(http::to_string(verb)), target, body, headers);
}

// Any method text (also "post" in lower case) and any headers; `source`, when given, is the
// local address to send from (another loopback address stands for another client).
inline std::optional<HttpResult> httpRequestWith(std::uint16_t port, const std::string& method,
                                                 const std::string& target, const std::string& body,
                                                 const Headers& headers, const std::string& source) {
  namespace asio = boost::asio;
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    if (!source.empty()) {
      socket.open(asio::ip::tcp::v4());
      socket.bind({asio::ip::make_address(source), 0});
    }
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "localhost");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    HttpResult result;
    http::response_parser<http::string_body> parser;
    // An answer to HEAD names the length of a body that does not follow.
    parser.skip(method == "HEAD");
    http::read(socket, buffer, parser);
    result.response = parser.release();
    result.status = result.response.result_int();
    result.body = result.response.body();
    return result;
  } catch (const std::exception& e) {
    if (std::getenv("PORTFWD_TEST_VERBOSE")) fprintf(stderr, "httpRequest: %s\n", e.what());
    return std::nullopt;
  }
}

// True when a TCP connection to `address`:`port` (any loopback address) is accepted.
inline bool acceptsAt(const std::string& address, std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address(address), port}, ec);
  return !ec;
}

}  // namespace pf::test
