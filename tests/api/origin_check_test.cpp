#include "api/origin_check.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "api/panel_harness.h"
#include "forward/loopback.h"

namespace pf {
namespace {

using test::Headers;
using test::PanelHarness;
using Json = nlohmann::ordered_json;

const char* const kRefusal = "{\"success\":false,\"message\":\"跨站请求被拒绝\"}\n";

// Catches an origin rule that lets another origin pass (another port, another scheme's port,
// "null", a malformed or doubled Origin, no Host to compare with), or that refuses the panel's own
// origin as browsers and reverse proxies present it.
TEST(OriginCheck, RefusesOnlyAnotherOrigin) {
  struct Case {
    const char* what;
    const char* method;
    std::vector<const char*> hosts;
    std::vector<const char*> origins;
    bool secure;
    bool refused;
  };
  // One row a line: the table reads as the rule.
  // clang-format off
  const Case cases[] = {
      {"no Origin", "POST", {"127.0.0.1:9999"}, {}, false, false},
      {"same origin", "POST", {"127.0.0.1:9999"}, {"http://127.0.0.1:9999"}, false, false},
      {"other port of the same host", "POST", {"127.0.0.1:9999"}, {"http://127.0.0.1:9998"}, false, true},
      {"other host, same port", "POST", {"127.0.0.1:9999"}, {"http://localhost:9999"}, false, true},
      {"null", "POST", {"127.0.0.1:9999"}, {"null"}, false, true},
      {"empty Origin", "POST", {"127.0.0.1:9999"}, {""}, false, true},
      {"Origin with a path", "POST", {"127.0.0.1:9999"}, {"http://127.0.0.1:9999/"}, false, true},
      {"Origin without a scheme", "POST", {"127.0.0.1:9999"}, {"127.0.0.1:9999"}, false, true},
      {"Origin of another scheme", "POST", {"127.0.0.1:9999"}, {"ftp://127.0.0.1:9999"}, false, true},
      {"user in the Origin", "POST", {"127.0.0.1:9999"}, {"http://a@127.0.0.1:9999"}, false, true},
      {"bad port", "POST", {"127.0.0.1:9999"}, {"http://127.0.0.1:99999"}, false, true},
      {"a good Origin, then a foreign one", "POST", {"127.0.0.1:9999"}, {"http://127.0.0.1:9999", "http://evil.example"}, false, true},
      {"no Host", "POST", {}, {"http://127.0.0.1:9999"}, false, true},
      {"two Hosts", "POST", {"127.0.0.1:9999", "evil.example"}, {"http://127.0.0.1:9999"}, false, true},
      {"case of the host", "POST", {"Panel.Example:9999"}, {"http://panel.example:9999"}, false, false},
      {"default port written out in Host", "POST", {"panel.example:80"}, {"http://panel.example"}, false, false},
      {"default port written out in Origin", "POST", {"panel.example"}, {"http://panel.example:80"}, false, false},
      {"leading zero in the port", "POST", {"panel.example:08080"}, {"http://panel.example:8080"}, false, false},
      {"https's default port over TLS", "POST", {"panel.example"}, {"https://panel.example:443"}, true, false},
      {"plain HTTP on port 443 is not the TLS panel", "POST", {"panel.example"}, {"http://panel.example:443"}, true, true},
      {"reverse proxy passing Host over plain HTTP", "POST", {"panel.example"}, {"https://panel.example"}, false, false},
      {"reverse proxy, page on another port", "POST", {"panel.example"}, {"https://panel.example:8443"}, false, true},
      {"IPv6 literal", "POST", {"[::1]:9999"}, {"http://[::1]:9999"}, false, false},
      {"IPv6 literal, other port", "POST", {"[::1]:9999"}, {"http://[::1]:9998"}, false, true},
      {"IPv6 literal without its bracket", "POST", {"[::1]:9999"}, {"http://[::1:9999"}, false, true},
      {"GET from another origin", "GET", {"127.0.0.1:9999"}, {"http://evil.example"}, false, false},
      {"HEAD from another origin", "HEAD", {"127.0.0.1:9999"}, {"http://evil.example"}, false, false},
      {"lower-case post from another origin", "post", {"127.0.0.1:9999"}, {"http://evil.example"}, false, true},
      {"DELETE from another origin", "DELETE", {"127.0.0.1:9999"}, {"null"}, false, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request;
    request.method_string(c.method);
    request.target("/api/task/add");
    for (const char* host : c.hosts) request.insert(http::field::host, host);
    for (const char* origin : c.origins) request.insert(http::field::origin, origin);
    RequestContext ctx{request, false, "127.0.0.1", c.secure};
    auto refusal = refuseCrossOrigin(ctx);
    ASSERT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
      EXPECT_EQ(refusal->response.result(), http::status::forbidden);
      EXPECT_EQ(refusal->response[http::field::content_type], "application/json");
      EXPECT_EQ(refusal->response.body(), kRefusal);
    }
  }
}

class OriginCheckPanel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(panel_.login()); }

  std::string own() const { return "127.0.0.1:" + std::to_string(panel_.port()); }
  // A task-add with a live session, a text/plain body (a form or a no-cors fetch can send one),
  // and the given Origin and Host.
  std::optional<test::HttpResult> addTask(const std::string& name, const char* origin,
                                          const std::string& host) {
    Headers headers{
        {"Cookie", "session=" + panel_.cookie()}, {"Content-Type", "text/plain"}, {"Host", host}};
    if (origin) headers.emplace_back("Origin", origin);
    Json body{{"name", name},
              {"listenPort", std::to_string(test::refusingPort())},
              {"targetAddr", "127.0.0.1:1"}};
    return test::httpRequestWith(panel_.port(), "POST", "/api/task/add", body.dump(), headers);
  }
  std::set<std::string> taskNames() {
    std::set<std::string> names;
    Json list = panel_.call("GET", "/api/tasks");
    for (const auto& task : list["data"]) names.insert(task["name"].get<std::string>());
    return names;
  }

  PanelHarness panel_;
};

// Catches a cross-origin POST that a live session cookie and a text/plain body carry past the
// check, and a same-origin, proxied or Origin-less one that the check wrongly stops.
TEST_F(OriginCheckPanel, CrossOriginTaskAddRefusedOwnAccepted) {
  const std::string otherPort = "http://127.0.0.1:" + std::to_string(test::refusingPort());
  struct Case {
    const char* name;
    std::string origin;  // empty: none sent
    std::string host;
    bool refused;
  };
  const Case cases[] = {
      {"other-port", otherPort, own(), true},
      {"null-origin", "null", own(), true},
      {"same-origin", "http://" + own(), own(), false},
      {"no-origin", "", own(), false},
      {"reverse-proxy", "https://panel.example", "panel.example", false},
  };
  std::set<std::string> added;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = addTask(c.name, c.origin.empty() ? nullptr : c.origin.c_str(), c.host);
    ASSERT_TRUE(r);
    if (c.refused) {
      EXPECT_EQ(r->status, 403u);
      EXPECT_EQ(r->response[http::field::content_type], "application/json");
      EXPECT_EQ(r->body, kRefusal);
    } else {
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(Json::parse(r->body)["success"], true) << r->body;
      added.insert(c.name);
    }
    EXPECT_EQ(taskNames(), added);
  }
}

// Catches the check running after the login handler: a foreign page could then set the first
// password, spend the address's guesses, or log in.
TEST(OriginCheckLogin, RefusedBeforeAnyPasswordWork) {
  PanelHarness panel;
  const Headers foreign{{"Origin", "http://127.0.0.1:1"},
                        {"Host", "127.0.0.1:" + std::to_string(panel.port())}};
  auto login = [&](const std::string& password, const Headers& headers) {
    return test::httpRequestWith(panel.port(), "POST", "/api/auth/login",
                                 Json{{"password", password}}.dump(), headers);
  };
  // No password yet: the first login would set it.
  auto first = login("evil", foreign);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 403u);
  EXPECT_EQ(first->body, kRefusal);
  EXPECT_EQ(panel.call("GET", "/api/auth/check")["data"]["hasPassword"], false);

  ASSERT_TRUE(panel.login("secret"));
  // Far more than the throttle allows: none of them may count.
  for (int i = 0; i < 12; ++i) {
    auto r = login("wrong", foreign);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403u);
  }
  auto right = login("secret", foreign);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 403u);
  EXPECT_EQ(right->response.count(http::field::set_cookie), 0u);
  auto own = login("secret", {});
  ASSERT_TRUE(own);
  EXPECT_EQ(Json::parse(own->body)["message"], "登录成功");
}

}  // namespace
}  // namespace pf
