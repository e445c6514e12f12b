#include "cmd/panel_server.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/envelope.h"
#include "cmd/server_loop.h"
#include "forward/loopback.h"
#include "http_client.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

Router echoRouter() {
  Router router;
  router.handle("/", [](const RequestContext& ctx) {
    return respondJSON(okResponse(std::string(ctx.request.target()) + (ctx.bodyTooLarge ? " too large" : "")));
  });
  router.handle("/slow", [](const RequestContext&) {
    std::this_thread::sleep_for(300ms);
    return respondJSON(okResponse("slow done"));
  });
  return router;
}

// Serves in the background; the future holds serve()'s outcome.
struct Serving {
  // A failed assertion must not leave serve() running, or the future's destructor waits forever.
  Serving() = default;
  Serving(Serving&&) = default;
  ~Serving() {
    if (server) server->shutdown(std::chrono::seconds(1));
  }
  std::shared_ptr<PanelServer> server;
  std::future<std::optional<std::string>> outcome;
};

Serving startServing(PanelRuntime& runtime, const Router& router, std::string port = "0") {
  Serving s;
  s.server = std::make_shared<PanelServer>(runtime, router, std::move(port));
  s.outcome = std::async(std::launch::async, [srv = s.server] { return srv->serve(); });
  test::waitFor([&] { return s.server->boundPort() != 0; });
  return s;
}

// Catches a server that does not answer, mangles the envelope or breaks keep-alive.
TEST(PanelServer, AnswersAndShutsDown) {
  PanelRuntime runtime(2);
  Router router = echoRouter();
  auto s = startServing(runtime, router);
  ASSERT_NE(s.server->boundPort(), 0);
  auto r = test::httpRequest(s.server->boundPort(), http::verb::get, "/api/anything");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "{\"success\":true,\"message\":\"/api/anything\"}\n");
  EXPECT_TRUE(s.server->shutdown(2s));
  ASSERT_EQ(s.outcome.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(s.outcome.get().has_value());
  EXPECT_FALSE(test::httpRequest(s.server->boundPort(), http::verb::get, "/"));
}

// Catches a shutdown that cuts off a request in progress instead of letting it finish.
TEST(PanelServer, ShutdownLetsActiveRequestsFinish) {
  PanelRuntime runtime(2);
  Router router = echoRouter();
  auto s = startServing(runtime, router);
  auto slow = std::async(std::launch::async,
                         [port = s.server->boundPort()] { return test::httpRequest(port, http::verb::get, "/slow"); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(s.server->shutdown(3s));
  auto r = slow.get();
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("slow done"), std::string::npos);
}

// Catches a shutdown (as for a move to another port) that waits for event streams and idle
// keep-alive connections instead of closing them, which keeps the old port from letting go.
TEST(PanelServer, ShutdownClosesStreamsAndIdleConnectionsAtOnce) {
  PanelRuntime runtime(2);
  Router router = echoRouter();
  router.handle("/stream", [](const RequestContext&) {
    HttpReply reply;
    reply.response.result(http::status::ok);
    reply.response.set(http::field::content_type, "text/event-stream");
    reply.stream = [](boost::asio::ip::tcp::socket& socket) -> boost::asio::awaitable<void> {
      // Writes nothing after the headers and ends only when the connection does.
      char byte;
      co_await socket.async_read_some(boost::asio::buffer(&byte, 1),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    };
    return reply;
  });
  auto s = startServing(runtime, router);
  const auto port = s.server->boundPort();

  std::vector<int> streams;
  for (int i = 0; i < 2; ++i) {
    int fd = test::connectTcp(port);
    const std::string request = "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_TRUE(test::sendAll(fd, request.data(), request.size()));
    streams.push_back(fd);
  }
  int idle = test::connectTcp(port);
  const std::string request = "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(test::sendAll(idle, request.data(), request.size()));
  char buf[4096];
  for (int fd : streams) ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the stream's headers
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);                         // the answer; still open

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.server->shutdown(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  for (int fd : streams) {
    EXPECT_TRUE(test::sawClose(fd));
    ::close(fd);
  }
  EXPECT_TRUE(test::sawClose(idle));
  ::close(idle);
}

// Catches an unbounded request body being read into memory.
TEST(PanelServer, OversizedBodyIsRefusedUnread) {
  PanelRuntime runtime(2);
  Router router = echoRouter();
  auto s = startServing(runtime, router);
  auto r = test::httpRequest(s.server->boundPort(), http::verb::post, "/api/auth/login",
                             std::string(kMaxRequestBody + 1, 'x'));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("too large"), std::string::npos);
  s.server->shutdown(1s);
}

// Catches a bind failure reported as a clean shutdown.
TEST(PanelServer, BindFailureIsAnError) {
  PanelRuntime runtime(2);
  Router router = echoRouter();
  auto first = startServing(runtime, router);
  auto second = std::make_shared<PanelServer>(runtime, router, std::to_string(first.server->boundPort()));
  auto error = second->serve();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("bind"), std::string::npos) << *error;
  auto invalid = std::make_shared<PanelServer>(runtime, router, "notaport");
  EXPECT_TRUE(invalid->serve().has_value());
  first.server->shutdown(1s);
}

std::uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Catches a restart that leaves the panel on the old port, or that never serves the new one.
TEST(ServerLoop, RestartMovesThePanelToTheStoredPort) {
  test::CapturedConsole captured;
  Settings settings;
  settings.sseEnabled = false;
  TaskManager manager(settings, {.configPath = "unused.json", .console = &captured.console()});
  std::uint16_t first = freePort();
  manager.setWebPort(std::to_string(first));
  PanelRuntime runtime(2);
  Router router = echoRouter();
  RestartChannel restart(1);
  std::atomic<int> opened{0};
  ServerLoop::Hooks hooks;
  hooks.getLocalIP = [] { return std::string("203.0.113.9"); };
  hooks.openBrowser = [&](const std::string&) { ++opened; };
  hooks.retryPause = 100ms;
  auto loop = std::make_unique<ServerLoop>(manager, router, runtime, restart, hooks);
  auto running = std::async(std::launch::async, [&] { loop->run(); });

  ASSERT_TRUE(test::waitFor([&] { return test::httpRequest(first, http::verb::get, "/").has_value(); }));
  std::uint16_t second = freePort();
  manager.setWebPort(std::to_string(second));
  ASSERT_TRUE(restart.tryPush(std::to_string(second)));
  ASSERT_TRUE(test::waitFor([&] { return test::httpRequest(second, http::verb::get, "/").has_value(); }));
  EXPECT_FALSE(test::httpRequest(first, http::verb::get, "/").has_value());
  std::this_thread::sleep_for(1200ms);  // the browser opener waits one second
  EXPECT_EQ(opened.load(), 1);

  loop->stop();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  loop.reset();
  std::string out = captured.out();
  std::string err = captured.err();
  EXPECT_NE(err.find("🔄 收到重启信号，准备切换到端口: " + std::to_string(second) + "\n"), std::string::npos);
  EXPECT_NE(err.find("✅ HTTP服务器已优雅关闭\n"), std::string::npos);
  EXPECT_NE(out.find("] 🔄 正在切换到新端口: " + std::to_string(second)), std::string::npos);
  EXPECT_NE(out.find("📱 本地访问: http://localhost:" + std::to_string(second) + "\n\n"), std::string::npos);
  EXPECT_NE(out.find("🌐 外网访问: http://203.0.113.9:" + std::to_string(first) + "\n\n"), std::string::npos);
  EXPECT_NE(out.find("] 外网访问: http://203.0.113.9:" + std::to_string(first)), std::string::npos);
}

// Catches a loop that gives up when its port is taken instead of retrying.
TEST(ServerLoop, TakenPortIsRetried) {
  test::CapturedConsole captured;
  Settings settings;
  settings.sseEnabled = false;
  TaskManager manager(settings, {.configPath = "unused.json", .console = &captured.console()});
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::address_v4::any(), 0});
  manager.setWebPort(std::to_string(blocker.local_endpoint().port()));
  PanelRuntime runtime(2);
  Router router = echoRouter();
  RestartChannel restart(1);
  ServerLoop::Hooks hooks;
  hooks.retryPause = 50ms;
  auto loop = std::make_unique<ServerLoop>(manager, router, runtime, restart, hooks);
  auto running = std::async(std::launch::async, [&] { loop->run(); });
  EXPECT_TRUE(test::waitFor([&] {
    std::string err = captured.err();
    std::size_t n = 0;
    for (auto p = err.find("❌ HTTP服务器错误"); p != std::string::npos; p = err.find("❌ HTTP服务器错误", p + 1)) ++n;
    return n >= 3;
  }));
  loop->stop();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace pf
