#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "forward/upstream/conn_pool.h"
#include "forward/engine_fixture.h"
#include "forward/socket_moves.h"
#include "forward/task_runtime.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;

// Relays through a task whose single target is reached over the connection pool. A relay
// hands its upstream back when its client has left and the upstream has been silent for the
// read time-out.
class PooledRelayTest : public test::EngineTest {
 protected:
  void buildPooled(bool proxyProtocol) {
    Settings s;
    s.connPoolEnabled = true;
    s.tcpReadTimeout = 300ms;
    s.proxyProtocol = proxyProtocol;
    // The checker's probes would be connections to the target as well.
    s.enableHealthCheck = false;
    build(s);
  }

  std::shared_ptr<ConnPool> pool(const std::shared_ptr<ForwardTask>& task) {
    auto run = task->currentRun();
    return run ? run->connPool() : nullptr;
  }
};

// The target's side of every connection it accepted, in order.
class ConnectionLog {
 public:
  void add(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return fds_.size();
  }
  int at(std::size_t i) {
    std::lock_guard lock(mu_);
    return fds_.at(i);
  }

 private:
  std::mutex mu_;
  std::vector<int> fds_;
};

std::string exchange(int fd, const std::string& message) {
  if (!test::sendAll(fd, message.data(), message.size())) return {};
  std::string answer;
  char buf[256];
  while (answer.size() < message.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// Catches a liveness probe that eats what a target says first on a reused connection: the
// byte the target sent while the connection sat idle is the next client's first byte, and
// that client is served over the same connection, without a new dial.
TEST_F(PooledRelayTest, TargetsWordsOnAnIdleConnectionReachTheNextClient) {
  if (!test::socketsCanChangeLoops()) GTEST_SKIP() << test::kNoLoopChange;
  buildPooled(false);
  ConnectionLog connections;
  test::TcpServer target([&](int fd) {
    connections.add(fd);
    test::echo(fd);
  });
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  ASSERT_NE(pool(task), nullptr);

  int first = test::connectTcp(port);
  ASSERT_GE(first, 0);
  EXPECT_EQ(exchange(first, "hello"), "hello");
  test::closeSocket(first);
  ASSERT_TRUE(test::waitFor([&] { return pool(task)->stats().idle == 1; }));
  ASSERT_EQ(connections.size(), 1u);

  ASSERT_TRUE(test::sendAll(connections.at(0), "!", 1));
  int second = test::connectTcp(port);
  ASSERT_GE(second, 0);
  char byte = 0;
  ASSERT_EQ(::recv(second, &byte, 1, 0), 1);
  EXPECT_EQ(byte, '!');
  EXPECT_EQ(exchange(second, "again"), "again");
  EXPECT_EQ(target.accepted(), 1);
  test::closeSocket(second);
}

// Catches an upstream that began with one client's PROXY line being handed to the next
// client: the target must see one connection per client, each opening with that client's own
// line, and never a second line inside a stream.
TEST_F(PooledRelayTest, WithProxyLinesEveryClientGetsAFreshUpstream) {
  buildPooled(true);
  std::mutex seenMu;
  std::vector<std::string> seen;
  test::TcpServer target([&](int fd) {
    std::string all = test::readToEnd(fd);
    std::lock_guard lock(seenMu);
    seen.push_back(std::move(all));
  });
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);

  std::vector<std::uint16_t> clientPorts;
  for (const char* message : {"one", "two"}) {
    int fd = test::connectTcp(port);
    ASSERT_GE(fd, 0);
    clientPorts.push_back(test::boundPort(fd));
    ASSERT_TRUE(test::sendAll(fd, message, 3));
    test::closeSocket(fd);
    // The relay has carried the message and is over once its upstream has gone back to the
    // pool (and been closed there), before the next client comes.
    const auto carried = static_cast<std::int64_t>(3 * clientPorts.size());
    ASSERT_TRUE(test::waitFor([&] {
      return task->traffic()->BytesRecv >= carried && pool(task)->stats().active == 0 && task->traffic()->TCPConnections == 0;
    }));
  }
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard lock(seenMu);
    return seen.size() == 2;
  }));
  EXPECT_EQ(target.accepted(), 2);
  EXPECT_EQ(pool(task)->stats().idle, 0);
  EXPECT_EQ(pool(task)->stats().active, 0);
  std::lock_guard lock(seenMu);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 2; ++i) {
    expected.push_back(fmt::format("PROXY TCP4 127.0.0.1 127.0.0.1 {} {}\r\n{}", clientPorts[i], port,
                                   i == 0 ? "one" : "two"));
  }
  // The target's threads may record the two connections in either order.
  if (seen.size() == 2 && seen[0] != expected[0]) std::swap(seen[0], seen[1]);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace pf
