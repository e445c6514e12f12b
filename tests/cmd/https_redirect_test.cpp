#include "cmd/https_redirect.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

HttpRequest requestWith(std::string_view target, std::optional<std::string> host) {
  HttpRequest request{http::verb::get, target, 11};
  if (host) request.set(http::field::host, *host);
  return request;
}

// Catches a redirect that loses the path or query, drops the client's host or port, or copies
// a Host header that is no host (a user part, a path, spaces) into Location.
TEST(HttpsRedirect, SameHostPortPathAndQuery) {
  const struct {
    const char* what;
    const char* target;
    std::optional<std::string> host;
    const char* location;
  } cases[] = {
      {"name and port kept", "/api/tasks?x=1&y=2", "panel.example:9443", "https://panel.example:9443/api/tasks?x=1&y=2"},
      {"IPv4 and port", "/", "127.0.0.1:9999", "https://127.0.0.1:9999/"},
      {"IPv6 in brackets", "/login", "[::1]:9999", "https://[::1]:9999/login"},
      {"no port: the panel's own", "/login", "panel.example", "https://panel.example:9999/login"},
      {"IPv6 without port", "/", "[fd00::2]", "https://[fd00::2]:9999/"},
      {"missing Host", "/x", std::nullopt, "https://localhost:9999/x"},
      {"empty Host", "/x", "", "https://localhost:9999/x"},
      {"Host with a space", "/x", "a b:9999", "https://localhost:9999/x"},
      {"Host with a user part", "/x", "evil.example@panel:9999", "https://localhost:9999/x"},
      {"Host with a path", "/x", "evil.example/y", "https://localhost:9999/x"},
      {"Host with a port that is no number", "/x", "panel:99a", "https://localhost:9999/x"},
      {"unclosed bracket", "/x", "[::1:9999", "https://localhost:9999/x"},
      {"absolute-form target goes to the root", "http://other.example/x", "panel:9999", "https://panel:9999/"},
      {"asterisk target goes to the root", "*", "panel:9999", "https://panel:9999/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(httpsLocation(requestWith(c.target, c.host), 9999), c.location);
  }
}

// Catches a redirect that browsers would cache, or a status that turns a POST into a GET.
TEST(HttpsRedirect, PermanentKeepsTheMethodAndIsNotCached) {
  HttpReply reply = httpsRedirect(requestWith("/api/task/add", "localhost:9999"), 9999);
  EXPECT_EQ(reply.response.result(), http::status::permanent_redirect);
  EXPECT_EQ(reply.response[http::field::location], "https://localhost:9999/api/task/add");
  EXPECT_EQ(reply.response[http::field::cache_control], "no-store");
  EXPECT_FALSE(reply.stream);
}

}  // namespace
}  // namespace pf
