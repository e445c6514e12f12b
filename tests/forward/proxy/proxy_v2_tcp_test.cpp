#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "forward/engine_fixture.h"
#include "forward/proxy/proxy_choice.h"
#include "forward/proxy/proxy_peers.h"
#include "forward/task_runtime.h"
#include "forward/upstream/conn_pool.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;

constexpr const char* kClientIp = "127.0.0.2";
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// What a receiver answered a client on 127.0.0.2 that sent `request` (and the client's port).
std::pair<std::string, std::uint16_t> askFrom(std::uint16_t port, const std::string& request) {
  int fd = test::connectTcpFrom(kClientIp, port);
  if (fd < 0) return {};
  const std::uint16_t clientPort = test::boundPort(fd);
  if (!request.empty()) test::sendAll(fd, request.data(), request.size());
  std::string answer = test::readToEnd(fd);
  test::closeSocket(fd);
  if (auto body = answer.find("\r\n\r\n"); body != std::string::npos) answer = answer.substr(body + 4);
  return {answer, clientPort};
}

class ProxyV2TcpTest : public test::EngineTest {
 protected:
  void SetUp() override {
    Settings s;
    s.enableHealthCheck = false;
    build(s);
  }
  // nginx's stream receiver on `port`, answering; null when the test was skipped or failed.
  std::unique_ptr<test::NginxStream> startNginx(std::uint16_t port) {
    if (!test::NginxStream::installed()) {
      // The skip is the test's; the lambda only gives the macro a function without a value.
      [] {
        GTEST_SKIP() << test::kNginx << " or " << test::kNginxStreamModule
                     << " is not installed; scripts/install-deps.sh installs nginx";
      }();
      return nullptr;
    }
    auto nginx = std::make_unique<test::NginxStream>(dir_.path(), port);
    if (!test::waitForListener(port, [&] { return nginx->running(); })) {
      ADD_FAILURE() << "nginx did not start; see " << (dir_.path() / "error.log");
      return nullptr;
    }
    return nginx;
  }
};

// Catches a v2 (or v1) header a real parser rejects or reads as another client: nginx's stream
// module must report the client's own address and port for a task set to v2 and to v1, while
// the process-wide switch is off.
TEST_F(ProxyV2TcpTest, NginxStreamReadsTheClientFromEitherVersion) {
  const std::uint16_t nginxPort = test::refusingPort();
  auto nginx = startNginx(nginxPort);
  if (!nginx) return;
  for (ProxyMode mode : {ProxyMode::V2, ProxyMode::V1}) {
    const std::string id = mode == ProxyMode::V2 ? "v2" : "v1";
    SCOPED_TRACE(id);
    auto port = test::freeTcpUdpPort();
    addTask(id, port, {fmt::format("127.0.0.1:{}", nginxPort)}, 10000, 0, {}, mode);
    ASSERT_EQ(start(id), kStartOk);
    auto [answer, clientPort] = askFrom(port, "");
    EXPECT_EQ(answer, fmt::format("{}:{}\n", kClientIp, clientPort));
  }
}

// Catches an IPv6 client's header in the wrong family or with its address bytes out of order:
// a client on ::1 reaches the dual-stack listener in IPv6, and nginx must read "::1" and its port.
TEST_F(ProxyV2TcpTest, NginxReadsAnIpv6ClientsHeader) {
  const std::uint16_t nginxPort = test::refusingPort();
  auto nginx = startNginx(nginxPort);
  if (!nginx) return;
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {fmt::format("127.0.0.1:{}", nginxPort)}, 10000, 0, {}, ProxyMode::V2);
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port, true);
  if (fd < 0) GTEST_SKIP() << "no ::1 on this host (or no dual-stack listener); the IPv4 clients were checked";
  const std::uint16_t clientPort = test::boundPort(fd);
  const std::string answer = test::readToEnd(fd);
  test::closeSocket(fd);
  EXPECT_EQ(answer, fmt::format("::1:{}\n", clientPort));
}

// Catches a v2 header HAProxy's accept-proxy refuses (it closes such a connection) or reads
// wrongly: its answer must name the client's own address and port.
TEST_F(ProxyV2TcpTest, HaproxyAcceptsTheHeaderAndSeesTheClient) {
  if (!test::HaproxyProcess::installed())
    GTEST_SKIP() << test::kHaproxy << " is not installed; scripts/install-deps.sh installs it";
  const std::uint16_t haproxyPort = test::refusingPort();
  test::HaproxyProcess haproxy(dir_.path(), haproxyPort);
  ASSERT_TRUE(test::waitForListener(haproxyPort, [&] { return haproxy.running(); }))
      << "haproxy did not start; see " << (dir_.path() / "haproxy.log");
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {fmt::format("127.0.0.1:{}", haproxyPort)}, 10000, 0, {}, ProxyMode::V2);
  ASSERT_EQ(start("t1"), kStartOk);
  for (int i = 0; i < 3; ++i) {
    auto [answer, clientPort] = askFrom(port, "GET / HTTP/1.0\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer, fmt::format("{}:{}", kClientIp, clientPort));
  }
}

// What a recording target saw on each connection, in the order they came.
class Recorder {
 public:
  Recorder()
      : server_([this](int fd) {
          std::string all = test::readToEnd(fd);
          std::lock_guard lock(mu_);
          seen_.push_back(std::move(all));
        }) {}
  std::string address() const { return server_.address(); }
  int accepted() const { return server_.accepted(); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  test::TcpServer server_;
};

std::string v2Header(std::uint16_t clientPort, std::uint16_t listenPort) {
  std::string h = kV2Signature + std::string("\x21\x11\x00\x0c", 4);
  h += std::string("\x7f\x00\x00\x02\x7f\x00\x00\x01", 8);
  for (std::uint16_t p : {clientPort, listenPort}) {
    h.push_back(static_cast<char>(p >> 8));
    h.push_back(static_cast<char>(p & 0xFF));
  }
  return h;
}

// Sends `message` from 127.0.0.2 and leaves; the client's port.
std::uint16_t sendAndLeave(std::uint16_t port, const std::string& message) {
  int fd = test::connectTcpFrom(kClientIp, port);
  if (fd < 0) return 0;
  const std::uint16_t clientPort = test::boundPort(fd);
  test::sendAll(fd, message.data(), message.size());
  test::closeSocket(fd);
  return clientPort;
}

// Catches a pooled upstream that went back to the pool after carrying a client's v2 header
// (the next client's header would land mid-stream): every client gets its own connection,
// beginning with its own header, and the pool keeps none of them.
TEST_F(ProxyV2TcpTest, PoolNeverReusesAnUpstreamThatCarriedAHeader) {
  Settings s;
  s.connPoolEnabled = true;
  s.tcpReadTimeout = 300ms;
  s.enableHealthCheck = false;
  build(s);
  Recorder target;
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()}, 10000, 0, {}, ProxyMode::V2);
  ASSERT_EQ(start("t1"), kStartOk);
  std::vector<std::string> expected;
  for (const char* message : {"one", "two", "six"}) {
    const std::uint16_t clientPort = sendAndLeave(port, message);
    ASSERT_NE(clientPort, 0);
    expected.push_back(v2Header(clientPort, port) + message);
    const auto carried = static_cast<std::int64_t>(3 * expected.size());
    ASSERT_TRUE(test::waitFor([&] {
      auto pool = task->currentRun()->connPool();
      return task->traffic()->BytesRecv >= carried && pool->stats().active == 0 &&
             task->traffic()->TCPConnections == 0;
    }));
  }
  ASSERT_TRUE(test::waitFor([&] { return target.seen().size() == expected.size(); }));
  EXPECT_EQ(target.accepted(), 3);
  EXPECT_EQ(task->currentRun()->connPool()->stats().idle, 0);
  auto seen = target.seen();
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

// Catches an edit of the PROXY choice that restarts the task (dropping its relays) or that the
// running task ignores: each new client gets the header of the choice at its arrival, while a
// relay opened before the edits keeps flowing byte for byte.
TEST_F(ProxyV2TcpTest, AChangedChoiceAppliesToTheNextClientWithoutARestart) {
  Recorder target;
  test::TcpServer echo([](int fd) { test::echo(fd); });
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  // A relay that stays open through every edit, on a task with an echoing target.
  auto echoPort = test::freeTcpUdpPort();
  auto echoTask = addTask("e1", echoPort, {echo.address()});
  ASSERT_EQ(start("e1"), kStartOk);
  int longLived = test::connectTcp(echoPort);
  ASSERT_GE(longLived, 0);
  auto run = task->currentRun();
  auto echoRun = echoTask->currentRun();

  struct Step {
    ProxyMode mode;
    std::string (*expected)(std::uint16_t clientPort, std::uint16_t port);
  };
  const Step steps[] = {
      {ProxyMode::Off, [](std::uint16_t, std::uint16_t) { return std::string(); }},
      {ProxyMode::V1,
       [](std::uint16_t c, std::uint16_t p) { return fmt::format("PROXY TCP4 {} 127.0.0.1 {} {}\r\n", kClientIp, c, p); }},
      {ProxyMode::V2, [](std::uint16_t c, std::uint16_t p) { return v2Header(c, p); }},
      {ProxyMode::Off, [](std::uint16_t, std::uint16_t) { return std::string(); }},
  };
  std::vector<std::string> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.mode));
    const EditEffect effect = test::setProxyChoice(task, step.mode);
    ASSERT_FALSE(effect.refused);
    EXPECT_FALSE(effect.stopped);
    ASSERT_FALSE(test::setProxyChoice(echoTask, step.mode).stopped);
    EXPECT_EQ(task->currentRun(), run);
    const std::uint16_t clientPort = sendAndLeave(port, "hello");
    expected.push_back(step.expected(clientPort, port) + "hello");
    ASSERT_TRUE(test::waitFor([&] { return target.seen().size() == expected.size(); }));
    EXPECT_EQ(target.seen().back(), expected.back());
    // The relay opened before the edit still carries its bytes unchanged.
    const std::string payload = test::randomBytes(4096, static_cast<unsigned>(expected.size()));
    ASSERT_TRUE(test::sendAll(longLived, payload.data(), payload.size()));
    std::string back(payload.size(), '\0');
    std::size_t got = 0;
    while (got < back.size()) {
      const ssize_t n = ::recv(longLived, back.data() + got, back.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(back, payload);
  }
  EXPECT_EQ(echoTask->currentRun(), echoRun);
  EXPECT_EQ(task->info().Status, TaskStatus::Running);
  test::closeSocket(longLived);
}

}  // namespace
}  // namespace pf
