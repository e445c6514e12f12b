#include "cmd/panel_server.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <time.h>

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

// "/stream": an event stream that writes nothing after its headers and ends only when the
// connection does.
void addSilentStream(Router& router) {
  router.handle("/stream", [](const RequestContext&) {
    HttpReply reply;
    reply.response.result(http::status::ok);
    reply.response.set(http::field::content_type, "text/event-stream");
    reply.stream = [](StreamConnection& connection) { return connection.waitUntilPeerCloses(); };
    return reply;
  });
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

Serving startServing(PanelRuntime& runtime, const Router& router, PanelLimits limits = {}) {
  Serving s;
  s.server = std::make_shared<PanelServer>(runtime, router, "0", limits);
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

// Catches an answer to HEAD that carries its body: on a kept-alive connection the client
// reads that body as the start of the next answer. Found by fuzzing the request path.
TEST(PanelServer, HeadAnswersCarryNoBody) {
  PanelRuntime runtime(2);
  Router router = echoRouter();
  auto s = startServing(runtime, router);
  int fd = test::connectTcp(s.server->boundPort(), false, 2000);
  ASSERT_GE(fd, 0);
  const std::string requests =
      "HEAD /first HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /second HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(test::sendAll(fd, requests.data(), requests.size()));
  const std::string wire = test::readToEnd(fd);
  test::closeSocket(fd);
  const std::string getBody = respondJSON(okResponse("/second")).response.body();
  const std::string headBody = respondJSON(okResponse("/first")).response.body();
  // The HEAD answer names the length a GET would get, and the next answer follows its headers.
  const auto firstEnd = wire.find("\r\n\r\n");
  ASSERT_NE(firstEnd, std::string::npos) << wire;
  EXPECT_NE(wire.substr(0, firstEnd).find("Content-Length: " + std::to_string(headBody.size())), std::string::npos)
      << wire;
  EXPECT_EQ(wire.compare(firstEnd + 4, 9, "HTTP/1.1 "), 0) << wire;
  EXPECT_EQ(wire.find(headBody), std::string::npos) << wire;
  EXPECT_TRUE(wire.ends_with(getBody)) << wire;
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
  addSilentStream(router);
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
    test::closeSocket(fd);
  }
  EXPECT_TRUE(test::sawClose(idle));
  test::closeSocket(idle);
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

// Catches a bind address that is ignored (the panel then listens on every address, the
// outside world included) or that keeps the panel from its own address.
TEST(PanelServer, ListensOnlyOnTheBindAddress) {
  const struct {
    const char* bind;
    const char* answers;
    const char* silent;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
      {"127.0.0.2", "127.0.0.2", "127.0.0.1"},
      {"::1", "::1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    PanelRuntime runtime(2);
    Router router = echoRouter();
    PanelListen listen;
    listen.address = boost::asio::ip::make_address(c.bind);
    Serving s;
    s.server = std::make_shared<PanelServer>(runtime, router, "0", PanelLimits{}, listen);
    s.outcome = std::async(std::launch::async, [srv = s.server] { return srv->serve(); });
    ASSERT_TRUE(test::waitFor([&] { return s.server->boundPort() != 0; }));
    EXPECT_TRUE(test::acceptsAt(c.answers, s.server->boundPort()));
    EXPECT_FALSE(test::acceptsAt(c.silent, s.server->boundPort()));
  }
}

// Sends `text` a byte at a time, `pause` apart, until the server closes or the text runs out.
// Returns whether the server closed, and whatever it sent back before that.
struct Drip {
  bool closed = false;
  std::string answer;
};
Drip dripUntilClosed(int fd, const std::string& text, std::chrono::milliseconds pause) {
  Drip drip;
  for (char c : text) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      drip.closed = true;
      return drip;
    }
    if (test::waitReadable(fd, static_cast<int>(pause.count())) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        drip.closed = true;
        return drip;
      }
      drip.answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  return drip;
}

// True when the server closed (end of stream or reset) without sending a byte.
bool closedUnanswered(int fd) {
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n == 0 || (n < 0 && !test::isWouldBlock(test::socketError()));
}

// Sends one request on an open connection and reads the start of its answer.
std::string exchange(int fd, const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (!test::sendAll(fd, request.data(), request.size())) return {};
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Catches clients that hold a panel connection for ever by saying nothing or by sending their
// request a byte at a time, and a limit that wrongly counts the handler's time or the wait
// between kept-alive requests.
TEST(PanelServerLimits, RequestsMustArriveWithinTheRequestLimit) {
  PanelRuntime runtime(2);
  Router router = echoRouter();
  PanelLimits limits;
  limits.requestTimeout = 200ms;
  limits.idleTimeout = 30s;
  auto s = startServing(runtime, router, limits);
  const auto port = s.server->boundPort();

  struct Case {
    const char* what;
    std::string atOnce;  // sent right after connecting
    std::string dripped;  // then sent a byte every 50 ms (5 s at most)
  };
  const std::string longHeader = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(100, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"silent after connecting", "", ""},
      {"header dripped", "", longHeader},
      {"body dripped", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n", std::string(100, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = test::connectTcp(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, c.atOnce.data(), c.atOnce.size()));
    if (c.dripped.empty()) {
      EXPECT_TRUE(closedUnanswered(fd));
    } else {
      Drip drip = dripUntilClosed(fd, c.dripped, 50ms);
      EXPECT_TRUE(drip.closed);
      EXPECT_EQ(drip.answer, "");
    }
    test::closeSocket(fd);
  }

  // A handler slower than the limit still answers: the client is not to blame for it.
  auto slow = test::httpRequest(port, http::verb::get, "/slow");
  ASSERT_TRUE(slow);
  EXPECT_NE(slow->body.find("slow done"), std::string::npos);

  // The wait between kept-alive requests is idle time: the next request's limit starts with it.
  int fd = test::connectTcp(port);
  ASSERT_GE(fd, 0);
  EXPECT_NE(exchange(fd, "/first").find("/first"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(exchange(fd, "/second").find("/second"), std::string::npos);
  test::closeSocket(fd);
}

// Catches kept-alive connections that stay open for ever between requests, and an idle limit
// that also cuts the event streams, which are silent between events by design.
TEST(PanelServerLimits, IdleKeepAliveIsClosedButStreamsStay) {
  PanelRuntime runtime(2);
  Router router = echoRouter();
  addSilentStream(router);
  PanelLimits limits;
  limits.requestTimeout = 5s;
  limits.idleTimeout = 300ms;
  auto s = startServing(runtime, router, limits);
  const auto port = s.server->boundPort();

  int stream = test::connectTcp(port);
  ASSERT_GE(stream, 0);
  EXPECT_NE(exchange(stream, "/stream").find("200 OK"), std::string::npos);
  int idle = test::connectTcp(port);
  ASSERT_GE(idle, 0);
  EXPECT_NE(exchange(idle, "/x").find("/x"), std::string::npos);

  EXPECT_TRUE(closedUnanswered(idle));
  test::closeSocket(idle);
  // Well past the idle limit, the stream neither ended nor got anything.
  EXPECT_EQ(test::waitReadable(stream, 1000), 0);
  test::closeSocket(stream);

  auto r = test::httpRequest(port, http::verb::get, "/after");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

// Catches a panel that takes connections without bound, answers the ones over the cap, or
// stays full after some have ended.
TEST(PanelServerLimits, ConnectionsOverTheCapAreClosedAtOnce) {
  PanelRuntime runtime(2);
  Router router = echoRouter();
  PanelLimits limits;
  limits.maxConnections = 4;
  auto s = startServing(runtime, router, limits);
  const auto port = s.server->boundPort();

  // Each has had an answer, so the server holds all four.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = test::connectTcp(port);
    ASSERT_GE(fd, 0);
    EXPECT_NE(exchange(fd, "/held").find("/held"), std::string::npos);
    held.push_back(fd);
  }
  int over = test::connectTcp(port);
  ASSERT_GE(over, 0);
  const std::string request = "GET /over HTTP/1.1\r\nHost: localhost\r\n\r\n";
  test::sendAll(over, request.data(), request.size());
  EXPECT_TRUE(closedUnanswered(over));
  test::closeSocket(over);

  test::closeSocket(held.back());
  held.pop_back();
  EXPECT_TRUE(test::waitFor([&] { return test::httpRequest(port, http::verb::get, "/again").has_value(); }));
  for (int fd : held) {
    EXPECT_NE(exchange(fd, "/still").find("/still"), std::string::npos);
    test::closeSocket(fd);
  }
}

// Windows has no per-process descriptor limit to run the panel out of.
#ifndef _WIN32
double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Catches an accept loop that spins on a full descriptor table, or that gives up on it: the
// queued client must be served once descriptors are free again.
TEST(PanelServerLimits, AcceptWaitsOutDescriptorExhaustion) {
  if (test::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  PanelRuntime runtime(2);
  Router router = echoRouter();
  auto s = startServing(runtime, router);
  const auto port = s.server->boundPort();

  test::DescriptorHoard hoard;
  ASSERT_TRUE(hoard.exhausted());
  hoard.spareOne();
  int fd = test::connectTcp(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /queued HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(test::sendAll(fd, request.data(), request.size()));

  double cpuBefore = processCpuSeconds();
  auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  double cpu = processCpuSeconds() - cpuBefore;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  // Retrying at once would keep the panel's thread busy for most of that second.
  EXPECT_LT(cpu, wall / 4) << "CPU seconds spent while the accept kept failing";

  hoard.release();
  std::string answer = test::readToEnd(fd, 4096);
  EXPECT_NE(answer.find("/queued"), std::string::npos) << answer;
  test::closeSocket(fd);
}

#endif  // _WIN32

// Outside the ephemeral range, so no client socket of the parallel tests takes it before the
// panel binds it.
std::uint16_t freePort() { return test::quietPort(); }

// Catches a restart that leaves the panel on the old port, or that never serves the new one.
TEST(ServerLoop, RestartMovesThePanelToTheStoredPort) {
  test::CapturedConsole captured;
  Settings settings;
  settings.sseEnabled = false;
  TaskManager manager(settings, {.configPath = "unused.json", .console = &captured.console()});
  std::uint16_t first = freePort();
  manager.panelState().setWebPort(std::to_string(first));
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
  // A failed step must end the test, not leave the future waiting for a loop nobody stops.
  struct StopOnExit {
    std::unique_ptr<ServerLoop>& loop;
    ~StopOnExit() {
      if (loop) loop->stop();
    }
  } stopOnExit{loop};

  ASSERT_TRUE(test::waitFor([&] { return test::httpRequest(first, http::verb::get, "/").has_value(); }));
  std::uint16_t second = freePort();
  manager.panelState().setWebPort(std::to_string(second));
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
  EXPECT_NE(err.find("🔄 收到重启信号，准备切换到端口: " + std::to_string(second) + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("✅ HTTP服务器已优雅关闭\n"), std::string::npos) << err << "\n---\n" << out;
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
  manager.panelState().setWebPort(std::to_string(blocker.local_endpoint().port()));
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


// Catches a banner or browser address that names localhost for a panel bound elsewhere, an
// outside line (and its slow look-up) for a panel on loopback only, or a changed default banner.
TEST(ServerLoop, BannerNamesTheBoundAddress) {
  const struct {
    const char* bind;
    const char* local;
    bool outside;
  } cases[] = {
      {"", "http://localhost:", true},
      {"127.0.0.1", "http://127.0.0.1:", false},
      {"::1", "http://[::1]:", false},
      {"127.0.0.2", "http://127.0.0.2:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    test::CapturedConsole captured;
    Settings settings;
    settings.sseEnabled = false;
    TaskManager manager(settings, {.configPath = "unused.json", .console = &captured.console()});
    std::uint16_t port = freePort();
    manager.panelState().setWebPort(std::to_string(port));
    PanelRuntime runtime(2);
    Router router = echoRouter();
    RestartChannel restart(1);
    std::atomic<int> lookups{0};
    std::promise<std::string> opened;
    ServerLoop::Hooks hooks;
    hooks.getLocalIP = [&] {
      ++lookups;
      return std::string("203.0.113.9");
    };
    hooks.openBrowser = [&](const std::string& url) { opened.set_value(url); };
    PanelListen listen;
    if (*c.bind) listen.address = boost::asio::ip::make_address(c.bind);
    auto loop = std::make_unique<ServerLoop>(manager, router, runtime, restart, hooks, listen);
    auto running = std::async(std::launch::async, [&] { loop->run(); });
    auto url = opened.get_future();
    ASSERT_EQ(url.wait_for(5s), std::future_status::ready);
    const std::string local = c.local + std::to_string(port);
    EXPECT_EQ(url.get(), local);
    loop->stop();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    loop.reset();
    const std::string out = captured.out();
    EXPECT_NE(out.find("\n📱 本地访问: " + local + "\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] 控制面板: " + local + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("外网访问") != std::string::npos, c.outside) << out;
    EXPECT_EQ(lookups.load() > 0, c.outside);
    EXPECT_EQ(out.find("证书指纹"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace pf
