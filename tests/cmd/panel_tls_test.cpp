// The panel server under HTTPS, driven by real clients (curl, raw sockets); Linux only.
#include <gtest/gtest.h>

#include <future>

#include "api/envelope.h"
#include "api/panel_harness.h"
#include "cmd/panel_listen.h"
#include "cmd/panel_server.h"
#include "cmd/test_certificates.h"
#include "command_output.h"
#include "forward/loopback.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// The panel's listen settings for a certificate made in `dir`.
PanelListen tlsListen(const test::TempDir& dir) {
  auto made = test::makeSelfSigned(dir.path(), "panel");
  EXPECT_TRUE(made.ok) << made.log;
  Settings s;
  s.tlsCert = made.cert.string();
  s.tlsKey = made.key.string();
  ListenSetup setup = loadPanelListen(s, dir.path());
  EXPECT_FALSE(setup.error) << *setup.error;
  return setup.listen;
}

Router secureEchoRouter() {
  Router router;
  router.handle("/", [](const RequestContext& ctx) {
    return respondJSON(okResponse(std::string(ctx.request.target()) + (ctx.secure ? " secure" : " plain")));
  });
  return router;
}

struct TlsServing {
  explicit TlsServing(PanelRuntime& runtime, const Router& router, PanelListen listen, PanelLimits limits = {})
      : server(std::make_shared<PanelServer>(runtime, router, "0", limits, std::move(listen))),
        outcome(std::async(std::launch::async, [srv = server] { return srv->serve(); })) {
    test::waitFor([&] { return server->boundPort() != 0; });
  }
  ~TlsServing() {
    server->shutdown(1s);
    outcome.wait();
  }
  std::uint16_t port() const { return server->boundPort(); }
  std::shared_ptr<PanelServer> server;
  std::future<Failure> outcome;
};

std::string curlArgs(const test::TempDir& dir) { return "curl -sS --cacert " + (dir / "panel-cert.pem").string(); }

// Catches a server that never marks TLS requests as such (the Secure cookie depends on it),
// or marks plain ones.
TEST(PanelTls, RequestsOverTlsAreMarkedSecure) {
  test::TempDir dir;
  PanelRuntime runtime(2);
  Router router = secureEchoRouter();
  TlsServing tls(runtime, router, tlsListen(dir));
  auto r = test::runCommand(curlArgs(dir) + " https://localhost:" + std::to_string(tls.port()) + "/probe");
  EXPECT_EQ(r.exitCode, 0) << r.text;
  EXPECT_EQ(r.text, "{\"success\":true,\"message\":\"/probe secure\"}\n");

  TlsServing plain(runtime, router, PanelListen{});
  auto p = test::runCommand("curl -sS http://127.0.0.1:" + std::to_string(plain.port()) + "/probe");
  EXPECT_EQ(p.text, "{\"success\":true,\"message\":\"/probe plain\"}\n");
}

// Catches plain HTTP answered (or dropped) on the HTTPS port instead of redirected, a handler
// reached in clear text, or a redirect that loses the host, port, path or query.
TEST(PanelTls, PlainHttpOnTheHttpsPortIsRedirected) {
  test::TempDir dir;
  PanelRuntime runtime(2);
  Router router = secureEchoRouter();
  TlsServing tls(runtime, router, tlsListen(dir));
  const std::string port = std::to_string(tls.port());
  const struct {
    const char* what;
    std::string request;
    std::string location;
  } cases[] = {
      {"GET with the client's Host", "GET /api/tasks?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
       "https://127.0.0.1:" + port + "/api/tasks?x=1"},
      {"POST with a body", "POST /api/auth/login HTTP/1.1\r\nHost: localhost:" + port +
                               "\r\nContent-Length: 19\r\n\r\n{\"password\":\"abc\"}\n",
       "https://localhost:" + port + "/api/auth/login"},
      {"HTTP/1.0 without Host", "GET /login HTTP/1.0\r\n\r\n", "https://localhost:" + port + "/login"},
      {"garbled Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "https://localhost:" + port + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = test::connectTcp(tls.port(), false, 2000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, c.request.data(), c.request.size()));
    ::shutdown(fd, SHUT_WR);
    std::string answer = test::readToEnd(fd);
    test::closeSocket(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
    EXPECT_NE(answer.find(" 308 Permanent Redirect\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("success"), std::string::npos) << answer;
  }
  // curl follows it to the same answer over TLS.
  auto r = test::runCommand(curlArgs(dir) + " -L http://localhost:" + port + "/followed");
  EXPECT_EQ(r.text, "{\"success\":true,\"message\":\"/followed secure\"}\n") << r.text;
}

// Catches handshakes that hold a panel connection for ever: a client that connects and says
// nothing, or starts a handshake and stops, is closed after the request limit like a silent
// plain client.
TEST(PanelTls, StalledHandshakeIsClosedAfterTheRequestLimit) {
  test::TempDir dir;
  PanelRuntime runtime(2);
  Router router = secureEchoRouter();
  PanelLimits limits;
  limits.requestTimeout = 300ms;
  TlsServing tls(runtime, router, tlsListen(dir), limits);
  const struct {
    const char* what;
    std::string sent;
  } cases[] = {
      {"silent after connecting", ""},
      {"the first bytes of a record", std::string("\x16\x03\x01", 3)},
      {"a record header promising a ClientHello", std::string("\x16\x03\x01\x01\x00\x01\x00\x00\xfc\x03\x03", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    int fd = test::connectTcp(tls.port(), false, 5000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, c.sent.data(), c.sent.size()));
    EXPECT_EQ(test::readToEnd(fd), "");
    const auto took = std::chrono::steady_clock::now() - started;
    test::closeSocket(fd);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

// Catches an event stream that cannot run over TLS: the connected block and a later event must
// reach curl, and the subscriber must go when curl leaves.
TEST(PanelTls, EventStreamRunsOverTls) {
  test::TempDir dir;
  test::PanelHarness panel({}, nullptr, tlsListen(dir));
  const std::string base = "https://localhost:" + std::to_string(panel.port());
  const std::string jar = (dir / "cookies.txt").string();
  auto login = test::runCommand(curlArgs(dir) + " -c " + jar + " -H 'X-Requested-With: XMLHttpRequest' -d " +
                                "'{\"password\":\"secret\"}' " + base + "/api/auth/login");
  ASSERT_NE(login.text.find("登录成功"), std::string::npos) << login.text;
  auto stream = std::async(std::launch::async, [&] {
    return test::runCommand(curlArgs(dir) + " -N --max-time 3 -b " + jar + " " + base + "/api/events");
  });
  ASSERT_TRUE(test::waitFor([&] { return panel.manager().events().subscriberCount() == 1; }));
  panel.manager().activity().addLog("over tls");
  auto seen = stream.get();
  EXPECT_NE(seen.text.find("event: connected\ndata: {\"message\":\"SSE连接成功\""), std::string::npos) << seen.text;
  EXPECT_NE(seen.text.find("] over tls\"}\n\n"), std::string::npos) << seen.text;
  EXPECT_TRUE(test::waitFor([&] { return panel.manager().events().subscriberCount() == 0; }));
}

}  // namespace
}  // namespace pf
