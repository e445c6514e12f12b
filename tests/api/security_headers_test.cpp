/*
 * Checks the security headers at three depths: a whole PanelHarness over loopback HTTP, a
 * PanelServer on a nearly empty Router, and direct calls to the panel's route table. The two tests
 * over HTTP share expectSecurityHeaders, which insists that Strict-Transport-Security is absent.
 * The last test therefore does its own checks, varying the TLS flag and the HSTS setting. In the
 * first test the order matters: one login serves the whole table of requests, logout comes last,
 * and the event stream needs a fresh login.
 */
#include "api/security_headers.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "api/panel_harness.h"
#include "api/router.h"
#include "web/pages.h"

namespace pf {
namespace {

using test::Headers;
using test::HttpResult;
using test::PanelHarness;

// Compared as one whole string, so a change in the order, spacing or punctuation of the directives
// fails every check here.
const char* const kPolicy =
    "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

// The head of an answer whose body may never end (the event stream): read the header, then hang up.
std::optional<HttpResult> headOnly(std::uint16_t port, const std::string& target,
                                   const Headers& headers) {
  namespace asio = boost::asio;
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost");
    for (const auto& [name, value] : headers) req.set(name, value);
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    // The parser takes an empty body because only read_header runs; reading a full message would
    // wait for the stream to end.
    http::response_parser<http::empty_body> parser;
    http::read_header(socket, buffer, parser);
    HttpResult result;
    // Fields are copied into a string-body response so expectSecurityHeaders can take it. As set()
    // replaces, a repeated field keeps its last value, and the status travels separately in
    // result.status.
    for (const auto& field : parser.get()) result.response.set(field.name_string(), field.value());
    result.status = parser.get().result_int();
    return result;
  } catch (const std::exception&) {
    // A failed connect, write or header read becomes an empty result, which the caller's
    // ASSERT_TRUE reports.
    return std::nullopt;
  }
}

// What every answer must carry, and the Cache-Control its path calls for ("" for none).
void expectSecurityHeaders(const http::response<http::string_body>& response,
                           const std::string& cacheControl) {
  EXPECT_EQ(response["Content-Security-Policy"], kPolicy);
  EXPECT_EQ(response["X-Frame-Options"], "DENY");
  EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(response["Referrer-Policy"], "no-referrer");
  // Indexing a field that is absent also yields an empty string, so only count() can tell "not
  // sent" from "sent empty".
  if (cacheControl.empty()) {
    EXPECT_EQ(response.count(http::field::cache_control), 0u);
  } else {
    EXPECT_EQ(response[http::field::cache_control], cacheControl);
  }
  EXPECT_EQ(response.count(http::field::strict_transport_security), 0u);
}

// Catches a route, a refusal, a redirect, a HEAD answer or a fallback page that goes out without
// the headers (or with other values), an API answer a cache may keep, a header the answer had
// before that the rules overwrite, and HSTS over plain HTTP.
TEST(SecurityHeaders, OnEveryRouteAndAnswer) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login());
  // Kept aside because the loop below swaps the harness cookie per row. The login row does not
  // disturb it: request() never stores a Set-Cookie, only login() does.
  const std::string session = panel.cookie();

  struct Case {
    std::string method;
    std::string target;
    bool loggedIn;
    unsigned status;
    // Empty means the answer has no Content-Type, as for the redirected POST to "/".
    std::string contentType;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string json = "application/json";
  std::vector<Case> cases = {
      {"GET", "/", true, 200, html},
      {"HEAD", "/", true, 200, html},
      {"GET", "/", false, 302, html},
      {"HEAD", "/", false, 302, html},
      {"POST", "/", false, 302, ""},
      {"GET", "/no/such/page", true, 200, html},
      {"GET", "/no/such/page", false, 302, html},
      {"GET", "/api/tasks/", false, 302, html},
      {"GET", "/login", false, 200, html},
      {"HEAD", "/login", false, 200, html},
      {"POST", "/api/auth/login", false, 200, json},
      {"GET", "/api/auth/check", false, 200, json},
      {"POST", "/api/auth/change-password", true, 200, json},
      {"GET", "/api/auth/change-password", false, 302, html},
  };
  // Each path gives three rows, 36 in all. A handler that refuses the method still answers 200
  // with a JSON envelope, so GET and POST expect the same status.
  for (const char* path :
       {"/api/tasks", "/api/task/add", "/api/task/batch", "/api/task/start", "/api/task/stop",
        "/api/task/delete", "/api/task/update", "/api/logs", "/api/save", "/api/settings/webport",
        "/api/settings/get", "/api/stats"}) {
    cases.push_back({"GET", path, true, 200, json});
    cases.push_back({"POST", path, true, 200, json});
    cases.push_back({"GET", path, false, 302, html});
  }
  for (const auto& table : {web::kScripts, web::kStyles}) {
    for (const auto& asset : table) {
      cases.push_back({"GET", std::string(asset.path), true, 200, std::string(asset.contentType)});
      // Assets the login page loads get no logged-out row here, since they are not expected to
      // redirect to it.
      if (!web::loginPageLoads(asset.path))
        cases.push_back({"GET", std::string(asset.path), false, 302, html});
    }
  }
  // Last: it ends the session the rows above use.
  cases.push_back({"POST", "/api/auth/logout", true, 200, json});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.loggedIn ? " logged in" : ""));
    panel.setCookie(c.loggedIn ? session : "");
    // Login needs the password that panel.login() set above. Every other POST sends an empty
    // object, which must leave that password unchanged for the login after the loop.
    std::string body = c.target == "/api/auth/login" ? R"({"password":"secret"})" : "{}";
    // The false leaves out the script header, so the guard answers a missing session with a
    // redirect instead of the JSON refusal checked further down.
    auto r = panel.request(c.method, c.target, c.method == "POST" ? body : "", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->response[http::field::content_type], c.contentType);
    if (c.status == 302) {
      EXPECT_EQ(r->response[http::field::location], "/login");
    }
    if (c.target == "/api/auth/login" || c.target == "/api/auth/logout") {
      EXPECT_NE(r->response[http::field::set_cookie], "");
    }
    // The path decides, not the status: "/api/tasks/" redirected with 302 still needs "no-store",
    // while "/login" with 200 must have no Cache-Control.
    expectSecurityHeaders(r->response, c.target.starts_with("/api/") ? "no-store" : "");
  }

  // The event stream keeps its own headers: its "no-cache" and its open CORS header.
  ASSERT_TRUE(panel.login());
  auto stream = headOnly(panel.port(), "/api/events", {{"Cookie", "session=" + panel.cookie()}});
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 200u);
  EXPECT_EQ(stream->response[http::field::content_type], "text/event-stream");
  EXPECT_EQ(stream->response[http::field::access_control_allow_origin], "*");
  expectSecurityHeaders(stream->response, "no-cache");

  // A refusal of the guard to a script, and of the origin check.
  panel.setCookie("");
  // request() marks itself as a script by default, hence a JSON body here rather than a 302.
  auto refused = panel.request("GET", "/api/tasks");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "{\"success\":false,\"message\":\"未登录\"}\n");
  expectSecurityHeaders(refused->response, "no-store");
  // The login route needs no session, so this 403 comes from the origin check and not from the
  // guard.
  auto foreign = test::httpRequestWith(panel.port(), "POST", "/api/auth/login", "{}",
                                       {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403u);
  expectSecurityHeaders(foreign->response, "no-store");
}

// Catches the router's own 404 (no "/" route) and a failing handler's 500 going out bare.
TEST(SecurityHeaders, OnTheRoutersOwnAnswers) {
  Router router;
  router.handle("/fails",
                [](const RequestContext&) -> HttpReply { throw std::runtime_error("broken"); });
  // Declared before the server so that it is destroyed after it.
  PanelRuntime runtime(2);
  auto server = std::make_shared<PanelServer>(runtime, router, "0");
  auto serving = std::async(std::launch::async, [server] { return server->serve(); });
  // Port "0" asks for any free port; boundPort() stays 0 until the listener has one.
  test::waitFor([&] { return server->boundPort() != 0; });
  for (auto [target, status] : {std::pair{"/nothing", 404u}, {"/fails", 500u}}) {
    SCOPED_TRACE(target);
    auto r = test::httpRequest(server->boundPort(), http::verb::get, target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->response[http::field::content_type], "text/plain; charset=utf-8");
    expectSecurityHeaders(r->response, "");
  }
  // Shutdown has to come before the wait, because serve() keeps running on the async thread until
  // then.
  server->shutdown(std::chrono::seconds(1));
  serving.wait();
}

// Catches HSTS sent over plain HTTP, sent without the operator's setting, or missing under TLS
// with it; on pages, API answers, redirects and refusals alike.
TEST(SecurityHeaders, StrictTransportSecurityOnlyOverTlsWhenAsked) {
  for (bool hsts : {false, true}) {
    Settings settings;
    settings.tlsHsts = hsts;
    // A new panel per setting, as Settings are handed over at construction.
    PanelHarness panel(settings);
    ASSERT_TRUE(panel.login());
    for (bool secure : {false, true}) {
      struct Case {
        http::verb method;
        const char* target;
        bool withSession;
        // nullptr sends no Origin header, whereas the text "null" is a real header value and makes
        // the row a refusal.
        const char* origin;
      };
      const Case cases[] = {
          {http::verb::get, "/", true, nullptr},
          {http::verb::get, "/", false, nullptr},
          {http::verb::get, "/login", false, nullptr},
          {http::verb::get, "/api/tasks", true, nullptr},
          {http::verb::post, "/api/save", true, nullptr},
          {http::verb::post, "/api/save", true, "null"},
          {http::verb::get, "/js/login.js", false, nullptr},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (secure ? " over TLS" : " plain") +
                     (hsts ? ", HSTS on" : ""));
        HttpRequest request{c.method, c.target, 11};
        request.set(http::field::host, "localhost");
        if (c.withSession) request.set(http::field::cookie, "session=" + panel.cookie());
        if (c.origin) request.set(http::field::origin, c.origin);
        // The last member alone stands for TLS: no handshake takes place, and the route table sees
        // the same request either way.
        RequestContext ctx{request, false, "127.0.0.1", secure};
        HttpReply reply = panel.router().route(ctx);
        // Only one of the four combinations expects the header, with a year in seconds: 365 *
        // 86400 = 31536000.
        if (secure && hsts) {
          EXPECT_EQ(reply.response[http::field::strict_transport_security], "max-age=31536000");
        } else {
          EXPECT_EQ(reply.response.count(http::field::strict_transport_security), 0u);
        }
        EXPECT_EQ(reply.response["Content-Security-Policy"], kPolicy);
      }
    }
  }
}

}  // namespace
}  // namespace pf
