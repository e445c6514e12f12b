/*
 * Sends requests to the panel and carries the session cookie from one answer into later calls, so
 * one login serves those that follow.
 */
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "http_client.h"

namespace pf::test {

// One operator session against the real process, as curl would drive it.
class OperatorClient {
 public:
  explicit OperatorClient(std::uint16_t port) : port_(port) {}
  nlohmann::json call(const std::string& method, const std::string& target, const std::string& body = {}) {
    Headers headers{{"X-Requested-With", "XMLHttpRequest"}};
    if (!cookie_.empty()) headers.emplace_back("Cookie", "session=" + cookie_);
    auto r = httpRequestWith(port_, method, target, body, headers);
    if (!r) return nullptr;
    std::string setCookie(r->response[http::field::set_cookie]);
    if (auto p = setCookie.find("session="); p != std::string::npos && setCookie.find("session=;") == std::string::npos) {
      // For "session=abc; Path=/", p is 0 and the semicolon is at 11, leaving 3 characters; with
      // no semicolon, substr stops at the end.
      cookie_ = setCookie.substr(p + 8, setCookie.find(';', p) - p - 8);
    }
    // A body that is not JSON gives a discarded value, not null as when no response came.
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  void setPort(std::uint16_t port) { port_ = port; }

 private:
  std::uint16_t port_;
  std::string cookie_;
};

}  // namespace pf::test
