#include "api/event_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <thread>

#include "api/manual_clock.h"
#include "api/panel_harness.h"
#include "forward/loopback.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// An open event stream read with a raw socket: its bytes, chunk framing included.
class StreamReader {
 public:
  // `token`, when given, goes in an "Authorization: Bearer" header.
  StreamReader(std::uint16_t port, const std::string& cookie, const std::string& token = {})
      : fd_(test::connectTcp(port, false, 200)) {
    std::string request = "GET /api/events HTTP/1.1\r\nHost: localhost\r\n";
    if (!cookie.empty()) request += "Cookie: session=" + cookie + "\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    request += "\r\n";
    test::sendAll(fd_, request.data(), request.size());
  }
  ~StreamReader() { close(); }
  void close() {
    if (fd_ >= 0) test::closeSocket(fd_);
    fd_ = -1;
  }
  // Reads until `text` has arrived (bounded).
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (data_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) data_.append(buf, static_cast<std::size_t>(n));
      if (n == 0) return false;
    }
    return true;
  }
  // Reads whatever arrives for `span`.
  void readFor(std::chrono::milliseconds span) {
    auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) data_.append(buf, static_cast<std::size_t>(n));
      if (n == 0) return;
    }
  }
  // Reads until the panel closes the connection (bounded); false when it stays open.
  bool waitForEnd(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) data_.append(buf, static_cast<std::size_t>(n));
      if (n == 0) return true;
    }
    return false;
  }
  const std::string& data() const { return data_; }

 private:
  int fd_;
  std::string data_;
};

// Catches a stream that does not open with the connected block, lacks its headers, or never pings.
TEST(EventStream, OpensWithConnectedThenPings) {
  Settings s;
  s.sseRetry = 4500;
  s.ssePingInterval = 200ms;
  test::PanelHarness panel(s);
  panel.login();
  StreamReader stream(panel.port(), panel.cookie());
  ASSERT_TRUE(stream.waitFor("event: connected\ndata: {\"message\":\"SSE连接成功\",\"retry\":4500}\n\n"));
  EXPECT_NE(stream.data().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(stream.data().find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(stream.data().find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_TRUE(stream.waitFor("event: ping\ndata: {\"time\":\""));
  EXPECT_LT(stream.data().find("event: connected"), stream.data().find("event: ping"));
}

// Catches pings that catch up after a stall: ticks missed while the panel's loop was busy
// must not be sent back to back afterwards. With a 100 ms interval and a one-second stall,
// catching up sends about ten pings at once; a fresh start sends one, then one per interval.
TEST(EventStream, PingsMissedDuringAStallAreDropped) {
  Settings s;
  s.ssePingInterval = 100ms;
  test::PanelHarness panel(s);
  panel.login();
  StreamReader stream(panel.port(), panel.cookie());
  ASSERT_TRUE(stream.waitFor("event: ping"));
  const std::size_t mark = stream.data().size();
  boost::asio::post(panel.panelLoop(), [] { std::this_thread::sleep_for(1s); });
  // The stall, then three intervals.
  stream.readFor(1300ms);
  std::size_t pings = 0;
  for (auto p = stream.data().find("event: ping", mark); p != std::string::npos;
       p = stream.data().find("event: ping", p + 1))
    ++pings;
  // One that may have been on its way at the mark, one for the stall, three or four after.
  EXPECT_GE(pings, 3u);
  EXPECT_LE(pings, 6u);
}

// Catches events that do not reach the stream, or arrive in the wrong shape.
TEST(EventStream, CarriesLogAndStatusEvents) {
  test::PanelHarness panel;
  panel.login();
  StreamReader stream(panel.port(), panel.cookie());
  ASSERT_TRUE(stream.waitFor("event: connected"));
  ASSERT_TRUE(test::waitFor([&] { return panel.manager().events().subscriberCount() == 1; }));
  panel.manager().activity().addLog("hello <stream>");
  EXPECT_TRUE(stream.waitFor("event: log\ndata: {\"type\":\"log\",\"time\":\""));
  EXPECT_TRUE(stream.waitFor("] hello \\u003cstream\\u003e\"}\n\n"));

  test::TcpServer target(test::echo);
  {
    TaskInfo t;
    t.ID = "t1";
    t.Name = "web";
    t.ListenPort = std::to_string(test::refusingPort());
    t.TargetAddr = target.address();
    t.MaxConns = 10;
    panel.manager().registry().restoreTask(std::make_shared<ForwardTask>(t));
  }
  EXPECT_EQ(panel.call("POST", "/api/task/start", R"({"id":"t1"})")["success"], true);
  EXPECT_TRUE(stream.waitFor("event: status\ndata: {\"type\":\"status\""));
  EXPECT_TRUE(stream.waitFor("\"message\":\"任务已启动\"}\n\n"));
  EXPECT_NE(stream.data().find("\"status\":\"running\""), std::string::npos);
  EXPECT_EQ(panel.call("POST", "/api/task/stop", R"({"id":"t1"})")["success"], true);
}

// Catches subscribers that stay registered after the browser left.
TEST(EventStream, LeavingBrowserIsUnsubscribed) {
  test::PanelHarness panel;
  panel.login();
  {
    StreamReader a(panel.port(), panel.cookie());
    StreamReader b(panel.port(), panel.cookie());
    ASSERT_TRUE(a.waitFor("event: connected"));
    ASSERT_TRUE(b.waitFor("event: connected"));
    EXPECT_TRUE(test::waitFor([&] { return panel.manager().events().subscriberCount() == 2; }));
  }
  EXPECT_TRUE(test::waitFor([&] { return panel.manager().events().subscriberCount() == 0; }));
}

// Catches streams that occupy the panel's workers: many open streams and ordinary requests together.
TEST(EventStream, ManyStreamsDoNotBlockRequests) {
  test::PanelHarness panel;
  panel.login();
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<StreamReader>(panel.port(), panel.cookie()));
    ASSERT_TRUE(streams.back()->waitFor("event: connected"));
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(panel.call("GET", "/api/stats")["success"], true);
}

// A new task made by the service itself, as the probe saw its name leak to a stream.
void createTaskNamed(test::PanelHarness& panel, const std::string& name) {
  TaskInfo t;
  t.Name = name;
  t.ListenPort = std::to_string(test::refusingPort());
  t.TargetAddr = "127.0.0.1:1";
  ASSERT_TRUE(panel.manager().changes().createTask(t, t.TargetAddr).success);
}

// Catches a stream that outlives its session: after each way a session ends, the stream's
// connection must close (at once, or within the panel's one-second look for an expiry that
// nothing else wakes it for) and an event made right after the end must never reach it.
TEST(EventStream, EndsWithItsSession) {
  enum class End { Logout, PasswordChangedElsewhere, Expiry };
  const struct {
    const char* name;
    End end;
    bool eventAfterEnd;
    std::chrono::milliseconds closesWithin;
  } cases[] = {
      {"logout of the stream's own session", End::Logout, true, 1000ms},
      {"password changed from another session", End::PasswordChangedElsewhere, true, 1000ms},
      {"session expired, then an event", End::Expiry, true, 1000ms},
      {"session expired, then silence", End::Expiry, false, 2500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualClock clock;
    test::PanelHarness panel({}, clock.function());
    ASSERT_TRUE(panel.login());
    StreamReader stream(panel.port(), panel.cookie());
    ASSERT_TRUE(stream.waitFor("event: connected"));
    ASSERT_TRUE(test::waitFor([&] { return panel.manager().events().subscriberCount() == 1; }));
    switch (c.end) {
      case End::Logout:
        ASSERT_EQ(panel.call("POST", "/api/auth/logout")["message"], "已登出");
        break;
      case End::PasswordChangedElsewhere:
        ASSERT_TRUE(panel.login());
        ASSERT_EQ(panel.call("POST", "/api/auth/change-password",
                             R"({"oldPassword":"secret","newPassword":"changed"})")["message"],
                  "密码修改成功");
        break;
      case End::Expiry:
        clock.set(kSessionLifetime + 1s);
        break;
    }
    const auto ended = std::chrono::steady_clock::now();
    if (c.eventAfterEnd) createTaskNamed(panel, "made-after-the-end");
    EXPECT_TRUE(stream.waitForEnd(c.closesWithin + 2s));
    EXPECT_LE(std::chrono::steady_clock::now() - ended, c.closesWithin);
    EXPECT_EQ(stream.data().find("made-after-the-end"), std::string::npos) << stream.data();
    EXPECT_TRUE(test::waitFor([&] { return panel.manager().events().subscriberCount() == 0; }));
  }
}

// Catches a stream on an API token that closes at once (it has no session), or outlives the
// token's revocation by more than the panel's one-second look.
TEST(EventStream, RunsOnAnApiTokenUntilItIsRevoked) {
  test::PanelHarness panel;
  ASSERT_TRUE(panel.login());
  auto created = panel.call("POST", "/api/tokens/create", R"({"name":"stream"})");
  ASSERT_EQ(created["success"], true) << created.dump();
  StreamReader stream(panel.port(), "", created["data"]["token"]);
  ASSERT_TRUE(stream.waitFor("event: connected"));
  createTaskNamed(panel, "seen-on-the-token");
  EXPECT_TRUE(stream.waitFor("\"name\":\"seen-on-the-token\""));
  // Logging out the session that made the token leaves the token's stream alone.
  ASSERT_EQ(panel.call("POST", "/api/auth/logout")["message"], "已登出");
  stream.readFor(300ms);
  ASSERT_EQ(panel.manager().events().subscriberCount(), 1u);

  ASSERT_TRUE(panel.manager().panelState().apiTokens().revoke(created["data"]["id"]));
  const auto revoked = std::chrono::steady_clock::now();
  createTaskNamed(panel, "made-after-the-revoke");
  EXPECT_TRUE(stream.waitForEnd(3s));
  EXPECT_LE(std::chrono::steady_clock::now() - revoked, 1500ms);
  EXPECT_EQ(stream.data().find("made-after-the-revoke"), std::string::npos) << stream.data();
}

// Catches a logout that ends the streams of other sessions too, or stalls them.
TEST(EventStream, LogoutOfAnotherSessionLeavesTheStreamOpen) {
  test::PanelHarness panel;
  ASSERT_TRUE(panel.login());
  StreamReader kept(panel.port(), panel.cookie());
  ASSERT_TRUE(panel.login());
  StreamReader ended(panel.port(), panel.cookie());
  ASSERT_TRUE(kept.waitFor("event: connected"));
  ASSERT_TRUE(ended.waitFor("event: connected"));
  ASSERT_TRUE(test::waitFor([&] { return panel.manager().events().subscriberCount() == 2; }));
  ASSERT_EQ(panel.call("POST", "/api/auth/logout")["message"], "已登出");
  EXPECT_TRUE(ended.waitForEnd(3s));
  createTaskNamed(panel, "seen-by-the-other");
  EXPECT_TRUE(kept.waitFor("\"name\":\"seen-by-the-other\""));
  EXPECT_EQ(panel.manager().events().subscriberCount(), 1u);
}

// Catches the route existing when live push is off: the request falls to the page route.
TEST(EventStream, NoRouteWhenLivePushIsOff) {
  Settings s;
  s.sseEnabled = false;
  test::PanelHarness panel(s);
  panel.login();
  auto r = panel.request("GET", "/api/events", "", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("event: connected"), std::string::npos);
}

}  // namespace
}  // namespace pf
