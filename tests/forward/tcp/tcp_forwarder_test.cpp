#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "forward/closing_ports.h"
#include "forward/engine_fixture.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;
using test::kStopOk;

class TcpForwarderTest : public test::EngineTest {};

// Catches clients lost when more are waiting than one accept batch takes: a burst connects
// before any is served, then every one must get its own answer.
TEST_F(TcpForwarderTest, EveryClientOfABurstIsServed) {
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  constexpr int kClients = 150;
  std::vector<int> fds = test::connectBurst(port, kClients);
  ASSERT_EQ(fds.size(), static_cast<std::size_t>(kClients));
  int served = 0;
  for (int i = 0; i < kClients; ++i) {
    std::string message = "client " + std::to_string(i) + "\n";
    if (test::echoOnce(fds[i], message) != message) break;  // the rest would wait out their time-outs as well
    ++served;
  }
  for (int fd : fds) test::closeSocket(fd);
  EXPECT_EQ(served, kClients);
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0 && manager_->runs().globalConns() == 0; }));
}

// Catches corrupted, reordered or lost bytes in either direction, including on the splice path
// that bulk transfers switch to, and counters that do not match what was relayed.
TEST_F(TcpForwarderTest, LargePayloadsAreRelayedByteExactBothWays) {
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  for (std::size_t size : {std::size_t(1), std::size_t(100000), std::size_t(8 << 20)}) {
    SCOPED_TRACE(size);
    std::string payload = test::randomBytes(size, static_cast<unsigned>(size));
    int fd = test::connectTcp(port);
    ASSERT_GE(fd, 0);
    std::string echoed;
    std::thread reader([&] { echoed = test::readToEnd(fd); });
    ASSERT_TRUE(test::sendAll(fd, payload.data(), payload.size()));
    ::shutdown(fd, SHUT_WR);  // the echo server answers the end of stream with its own
    reader.join();
    test::closeSocket(fd);
    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_TRUE(echoed == payload);
  }
  const std::int64_t total = 1 + 100000 + (8 << 20);
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->BytesRecv == total && task->traffic()->BytesSent == total; }))
      << task->traffic()->BytesRecv << " " << task->traffic()->BytesSent;
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0 && manager_->runs().globalConns() == 0; }));
}

// Catches counters that only move when a direction ends: a long transfer must show progress.
TEST_F(TcpForwarderTest, CountersMoveWhileTheRelayIsOpen) {
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port);
  std::string chunk(5000, 'x');
  ASSERT_TRUE(test::sendAll(fd, chunk.data(), chunk.size()));
  std::string got;
  while (got.size() < chunk.size()) {
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  // The counter moves right after the write returns, which may be a moment after the peer read it.
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->BytesRecv == 5000 && task->traffic()->BytesSent == 5000; }))
      << task->traffic()->BytesRecv << " " << task->traffic()->BytesSent;
  EXPECT_EQ(task->traffic()->TCPConnections, 1);
  test::closeSocket(fd);
}

// Catches a half-close that is swallowed: a client that uploads and shuts down its side must let
// the target see the end and answer.
TEST_F(TcpForwarderTest, HalfCloseReachesTheTarget) {
  test::TcpServer target([](int fd) {
    std::string all = test::readToEnd(fd);
    std::string answer = "got " + std::to_string(all.size());
    test::sendAll(fd, answer.data(), answer.size());
    ::shutdown(fd, SHUT_WR);
  });
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port);
  std::string upload(100, 'u');
  ASSERT_TRUE(test::sendAll(fd, upload.data(), upload.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(test::readToEnd(fd), "got 100");
  test::closeSocket(fd);
}

// Catches a relay that cuts a short answer or touches another connection's socket as it ends:
// a shutdown or close made late, after the descriptor's number went to a newer connection of
// the same loops, would end that one before its answer. Many one-request connections, some at
// the same time, each answered and closed by the target as an HTTP/1.0 server would.
TEST_F(TcpForwarderTest, ShortAnswersArriveWholeWhileConnectionsComeAndGo) {
  const std::string answer = test::randomBytes(300, 3);
  test::TcpServer target([&answer](int fd) {
    char request[16];
    if (::recv(fd, request, sizeof request, 0) <= 0) return;
    test::sendAll(fd, answer.data(), answer.size());
    ::shutdown(fd, SHUT_WR);
  });
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        int fd = test::connectTcp(port);
        // The client knows the answer's length and closes once it has it, as HTTP clients do:
        // its close then races the relay's own end.
        const bool ok = fd >= 0 && test::sendAll(fd, "GET\n", 4) && test::readToEnd(fd, answer.size()) == answer;
        if (fd >= 0) test::closeSocket(fd);
        if (!ok) return;  // the rest would likely wait out their time-outs too
        ++whole;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(whole.load(), kThreads * kPerThread);
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0 && manager_->runs().globalConns() == 0; }));
}

// Catches a read deadline that is ignored: two silent directions must end the relay.
TEST_F(TcpForwarderTest, ReadTimeoutEndsASilentRelay) {
  Settings s;
  s.tcpReadTimeout = 300ms;
  build(s);
  test::TcpServer target([](int fd) { test::readToEnd(fd); });
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  // Taken before the connect: the relay's deadline starts later still, so a test thread that
  // wakes late under load cannot make the wait look short.
  auto begin = std::chrono::steady_clock::now();
  int fd = test::connectTcp(port, false, 5000);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::waitFor([&] { return target.accepted() == 1; }));
  EXPECT_TRUE(test::sawClose(fd));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0; }));
  test::closeSocket(fd);
}

// Catches slot accounting that ignores UDP sessions, the global limit, the refusal line, or the
// refusal count the metrics show.
TEST_F(TcpForwarderTest, SlotLimitsCountTcpAndUdpTogether) {
  test::TcpServer target([](int fd) { test::readToEnd(fd); });
  // A silent UDP peer on the same port keeps the UDP session open.
  test::UdpEcho udpTarget(true, target.port());
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()}, 2);
  ASSERT_EQ(start("t1"), kStartOk);
  int tcp1 = test::connectTcp(port);
  ASSERT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 1; }));
  int udp = test::udpClient();
  ASSERT_TRUE(test::udpSend(udp, port, "hello"));
  ASSERT_TRUE(test::waitFor([&] { return task->traffic()->UDPConnections == 1; }));
  int refused = test::connectTcp(port);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(test::sawClose(refused));
  EXPECT_TRUE(waitForOutput("⚠️ [name-t1] TCP连接被拒绝: 达到最大连接数"));
  EXPECT_EQ(task->traffic()->TCPConnections, 1);
  EXPECT_EQ(task->traffic()->limitRefusals, 1u);
  test::closeSocket(refused);
  test::closeSocket(tcp1);
  test::closeSocket(udp);
}

TEST_F(TcpForwarderTest, GlobalLimitRefusesAcrossTasks) {
  Settings s;
  s.globalMaxConns = 1;
  build(s);
  test::TcpServer target([](int fd) { test::readToEnd(fd); });
  auto p1 = test::freeTcpUdpPort();
  auto t1 = addTask("t1", p1, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  auto p2 = test::freeTcpUdpPort();
  auto t2 = addTask("t2", p2, {target.address()});
  ASSERT_EQ(start("t2"), kStartOk);
  int first = test::connectTcp(p1);
  ASSERT_TRUE(test::waitFor([&] { return t1->traffic()->TCPConnections == 1; }));
  int second = test::connectTcp(p2);
  EXPECT_TRUE(test::sawClose(second));
  EXPECT_TRUE(waitForOutput("⚠️ [name-t2] TCP连接被拒绝: 达到最大连接数"));
  // The refusal is the refused task's, whichever limit it met.
  EXPECT_EQ(t2->traffic()->limitRefusals, 1u);
  EXPECT_EQ(t1->traffic()->limitRefusals, 0u);
  test::closeSocket(first);
  test::closeSocket(second);
}

// Catches a stop that leaves relays open or slots held.
TEST_F(TcpForwarderTest, StopClosesEveryRelayAndReturnsSlots) {
  test::TcpServer target([](int fd) { test::readToEnd(fd); });
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(test::connectTcp(port));
  ASSERT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 20 && target.accepted() == 20; }));
  EXPECT_EQ(stop("t1"), kStopOk);
  for (int fd : clients) {
    EXPECT_TRUE(test::sawClose(fd));
    test::closeSocket(fd);
  }
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0 && manager_->runs().globalConns() == 0; }));
  // Each loop closes its descriptor of the listener a moment after the stop; a loop that held
  // none of the relays may not have had its turn yet. A start on the port waits the same way.
  ClosingPorts::waitIdle(port, 2s);
  EXPECT_LT(test::connectTcp(port, false, 500), 0) << "listener still open";
  EXPECT_EQ(task->info().Status, TaskStatus::Stopped);
}

// Catches a listener that refuses IPv6 clients.
TEST_F(TcpForwarderTest, AcceptsIpv6Clients) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool haveIpv6 = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  test::closeSocket(probe);
  if (!haveIpv6) GTEST_SKIP() << "no IPv6 loopback here";
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port, true);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::sendAll(fd, "ping", 4));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(test::readToEnd(fd), "ping");
  test::closeSocket(fd);
}

// Catches a client left hanging (or a log line written) when no target can be reached.
TEST_F(TcpForwarderTest, UnreachableTargetClosesTheClientSilently) {
  auto port = test::freeTcpUdpPort();
  const test::RefusingPort target;
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  std::size_t before = manager_->activity().copyLogs().size();
  int fd = test::connectTcp(port);
  EXPECT_TRUE(test::sawClose(fd));
  test::closeSocket(fd);
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0; }));
  EXPECT_EQ(manager_->activity().copyLogs().size(), before);
}

// Catches a PROXY line that is missing, malformed or not first.
TEST_F(TcpForwarderTest, ProxyLineComesFirst) {
  Settings s;
  s.proxyProtocol = true;
  build(s);
  std::string seen;
  std::mutex seenMu;
  test::TcpServer target([&](int fd) {
    std::string all = test::readToEnd(fd);
    // Ends the relay at once rather than at the client's read time-out.
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lock(seenMu);
    seen = all;
  });
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port);
  ASSERT_TRUE(test::sendAll(fd, "data", 4));
  ::shutdown(fd, SHUT_WR);
  test::readToEnd(fd);
  test::closeSocket(fd);
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard lock(seenMu);
    return !seen.empty();
  }));
  std::lock_guard lock(seenMu);
  std::string expectedPrefix = "PROXY TCP4 127.0.0.1 127.0.0.1 ";
  EXPECT_EQ(seen.substr(0, expectedPrefix.size()), expectedPrefix) << seen;
  EXPECT_TRUE(seen.ends_with(" " + std::to_string(port) + "\r\ndata")) << seen;
}

// Catches a PROXY line that names a wrong client when the client is gone by the time the
// target answers: asked after the dial, the socket no longer knows its peer, and the target was
// told 0.0.0.0 port 0. The target's accept queue is kept full so that the gateway's dial waits
// for a SYN retransmission (about a second), and the client resets meanwhile. The target may
// get the client's true line or nothing, never another one.
TEST_F(TcpForwarderTest, ProxyLineNamesTheTrueClientAfterItResetDuringTheDial) {
  Settings s;
  s.proxyProtocol = true;
  s.enableHealthCheck = false;
  build(s);
  int slow = test::listenWithoutBacklog();
  ASSERT_GE(slow, 0);
  const auto targetPort = test::boundPort(slow);
  int filler = test::connectTcp(targetPort);
  ASSERT_GE(filler, 0);

  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {"127.0.0.1:" + std::to_string(targetPort)});
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port);
  ASSERT_GE(fd, 0);
  const auto clientPort = test::boundPort(fd);
  ASSERT_TRUE(test::sendAll(fd, "data", 4));
  std::this_thread::sleep_for(200ms);
  const linger reset{1, 0};
  test::setOption(fd, SOL_SOCKET, SO_LINGER, reset);
  test::closeSocket(fd);

  // Frees the queue; the gateway's retransmitted SYN then gets through.
  int queued = test::acceptSocket(slow);
  ASSERT_GE(queued, 0);
  ASSERT_EQ(test::waitReadable(slow, 5000), 1) << "the gateway never dialled";
  int upstream = test::acceptSocket(slow);
  ASSERT_GE(upstream, 0);
  test::setTimeouts(upstream, 5000);
  std::string seen = test::readToEnd(upstream);
  EXPECT_EQ(seen.find("0.0.0.0"), std::string::npos) << seen;
  if (!seen.empty()) {
    EXPECT_TRUE(seen.starts_with(fmt::format("PROXY TCP4 127.0.0.1 127.0.0.1 {} {}\r\n", clientPort, port)))
        << seen;
  }
  for (int f : {upstream, queued, filler, slow}) test::closeSocket(f);
}

}  // namespace
}  // namespace pf
