#include <gtest/gtest.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include <chrono>
#include <set>
#include <thread>

#include "forward/engine_fixture.h"
#include "forward/task_runtime.h"
#include "forward/udp/udp_forwarder.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;
using test::kStopOk;

class UdpForwarderTest : public test::EngineTest {};

// Catches a listener left with the system's small default receive buffer: a burst of new
// clients would be dropped at the socket before the loop can take it.
TEST_F(UdpForwarderTest, ListenerAsksForALargeReceiveBuffer) {
  auto port = test::freeTcpUdpPort();
  auto task = addTask("u1", port, {"127.0.0.1:9"});
  ASSERT_EQ(start("u1"), kStartOk);
#ifdef _WIN32
  // Windows grants what is asked.
  const long expected = 4 << 20;
#else
  long rmemMax = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &rmemMax) != 1) rmemMax = 0;
    std::fclose(f);
  }
  // Linux reports twice what it grants; a privileged process may pass the system's cap.
  const long asked = 4 << 20;
  const long expected = (::geteuid() == 0 || rmemMax >= asked) ? asked : rmemMax;
#endif
  const auto listeners = task->currentRun()->udpListenerHandles();
  ASSERT_FALSE(listeners.empty());
  for (const auto handle : listeners) {
    int size = 0;
    socklen_t len = sizeof size;
    ASSERT_EQ(::getsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &len), 0);
    EXPECT_GE(size, expected);
  }
  EXPECT_EQ(stop("u1"), kStopOk);
}

// Catches sessions that are not made per client address, not reused, or that answer from the wrong
// port.
TEST_F(UdpForwarderTest, SessionsPerClientAddressAreMadeAndReused) {
  test::UdpEcho target;
  auto port = test::freeTcpUdpPort();
  auto task = addTask("u1", port, {target.address()});
  ASSERT_EQ(start("u1"), kStartOk);
  int a = test::udpClient();
  int b = test::udpClient();  // same IP, another port: a session of its own
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(test::udpSend(a, port, "a" + std::to_string(i)));
    EXPECT_EQ(test::udpReceive(a), "a" + std::to_string(i));
  }
  ASSERT_TRUE(test::udpSend(b, port, "b"));
  EXPECT_EQ(test::udpReceive(b), "b");
  EXPECT_EQ(task->traffic()->UDPConnections, 2);
  std::string clientA = "127.0.0.1:" + std::to_string(test::boundPort(a));
  std::string target_ = target.address();
  EXPECT_TRUE(waitForOutput("[DEBUG] [name-u1] 新建UDP会话: " + clientA + " -> " + target_ +
                            " (已创建: 1)\n"));
  EXPECT_TRUE(waitForOutput("[DEBUG] [name-u1] 复用UDP会话: " + clientA + " -> " + target_ +
                            " (已复用: 1)\n"));
  EXPECT_TRUE(waitForOutput("[DEBUG] [name-u1] 复用UDP会话: " + clientA + " -> " + target_ +
                            " (已复用: 2)\n"));
  EXPECT_TRUE(waitForOutput("(已创建: 2)\n"));
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->BytesRecv == 7 && task->traffic()->BytesSent == 7; }));
  test::closeSocket(a);
  test::closeSocket(b);
}

// Catches datagrams cut to the buffer setting: every size up to the largest UDP payload goes
// through whole.
TEST_F(UdpForwarderTest, LargeDatagramsAreNeverTruncated) {
  test::UdpEcho target;
  auto port = test::freeTcpUdpPort();
  addTask("u1", port, {target.address()});
  ASSERT_EQ(start("u1"), kStartOk);
  int c = test::udpClient();
  int size = 65000;
  test::setOption(c, SOL_SOCKET, SO_RCVBUF, size);
  for (std::size_t n : {std::size_t(1), std::size_t(2049), std::size_t(9000), std::size_t(65000)}) {
    std::string payload(n, static_cast<char>('a' + n % 26));
    ASSERT_TRUE(test::udpSend(c, port, payload));
    EXPECT_EQ(test::udpReceive(c), payload) << n;
  }
  test::closeSocket(c);
}

// Catches datagrams lost, cut, duplicated or counted wrong when a burst from one client goes out
// to its session in batches: every datagram of the burst must come back whole.
TEST_F(UdpForwarderTest, BurstFromOneClientArrivesWhole) {
  test::UdpEcho target;
  auto port = test::freeTcpUdpPort();
  auto task = addTask("u1", port, {target.address()});
  ASSERT_EQ(start("u1"), kStartOk);
  int c = test::udpClient();
  int size = 4 << 20;
  test::setOption(c, SOL_SOCKET, SO_RCVBUF, size);
  ASSERT_TRUE(test::udpSend(c, port, "first"));  // makes the session
  ASSERT_EQ(test::udpReceive(c), "first");
  // Small enough for the echo socket's default receive buffer, large enough for several batches.
  constexpr int kBurst = 24;
  std::multiset<std::string> sent;
  std::int64_t bytes = 5;
  for (int i = 0; i < kBurst; ++i) {
    std::string payload =
        test::randomBytes(static_cast<std::size_t>(1 + (i * 977) % 1400), static_cast<unsigned>(i));
    payload.replace(0, std::min<std::size_t>(payload.size(), 4),
                    std::to_string(i).substr(0, payload.size()));
    ASSERT_TRUE(test::udpSend(c, port, payload));
    sent.insert(payload);
    bytes += static_cast<std::int64_t>(payload.size());
  }
  std::multiset<std::string> echoed;
  for (int i = 0; i < kBurst; ++i) {
    std::string got = test::udpReceive(c);
    if (got.empty()) break;
    echoed.insert(got);
  }
  EXPECT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent);
  EXPECT_EQ(task->traffic()->BytesRecv, bytes);
  EXPECT_EQ(task->traffic()->UDPConnections, 1);
  test::closeSocket(c);
}

// Catches a session that outlives a silent target, or ends without its lines and slot.
TEST_F(UdpForwarderTest, SilentTargetEndsTheSessionAfterTheReadTimeout) {
  Settings s;
  s.udpReadTimeout = 300ms;
  build(s);
  test::UdpEcho target(true);
  auto port = test::freeTcpUdpPort();
  auto task = addTask("u1", port, {target.address()});
  ASSERT_EQ(start("u1"), kStartOk);
  int c = test::udpClient();
  ASSERT_TRUE(test::udpSend(c, port, "x"));
  ASSERT_TRUE(test::waitFor([&] { return task->traffic()->UDPConnections == 1; }));
  std::string client = "127.0.0.1:" + std::to_string(test::boundPort(c));
  EXPECT_TRUE(waitForOutput("[DEBUG] [name-u1] UDP会话超时: " + client + " (无响应超过 300ms)\n"));
  EXPECT_TRUE(waitForOutput("[DEBUG] [name-u1] UDP会话结束: " + client + " (生命周期: "));
  EXPECT_TRUE(
      test::waitFor([&] { return task->traffic()->UDPConnections == 0 && manager_->runs().globalConns() == 0; }));
  // The next datagram makes a new session.
  ASSERT_TRUE(test::udpSend(c, port, "y"));
  EXPECT_TRUE(waitForOutput("(已创建: 2)\n"));
  test::closeSocket(c);
}

// Catches a refused new client that is not logged, not counted as a refusal, or whose bytes are
// not counted.
TEST_F(UdpForwarderTest, NewClientOverTheLimitIsDroppedAndLogged) {
  test::UdpEcho target;
  auto port = test::freeTcpUdpPort();
  auto task = addTask("u1", port, {target.address()}, 1);
  ASSERT_EQ(start("u1"), kStartOk);
  int a = test::udpClient();
  int b = test::udpClient(300);
  ASSERT_TRUE(test::udpSend(a, port, "a"));
  EXPECT_EQ(test::udpReceive(a), "a");
  ASSERT_TRUE(test::udpSend(b, port, "bb"));
  EXPECT_EQ(test::udpReceive(b), "");
  EXPECT_TRUE(waitForOutput("⚠️ [name-u1] UDP连接被拒绝: 达到最大连接数"));
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->BytesRecv == 3; }));
  EXPECT_EQ(task->traffic()->UDPConnections, 1);
  EXPECT_EQ(task->traffic()->limitRefusals, 1u);
  test::closeSocket(a);
  test::closeSocket(b);
}

// Catches a stop that leaves sessions (and their slots) behind.
TEST_F(UdpForwarderTest, StopEndsEverySession) {
  test::UdpEcho target;
  auto port = test::freeTcpUdpPort();
  auto task = addTask("u1", port, {target.address()});
  ASSERT_EQ(start("u1"), kStartOk);
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(test::udpClient());
    ASSERT_TRUE(test::udpSend(clients.back(), port, "x"));
    EXPECT_EQ(test::udpReceive(clients.back()), "x");
  }
  ASSERT_EQ(task->traffic()->UDPConnections, 5);
  EXPECT_EQ(stop("u1"), kStopOk);
  EXPECT_TRUE(
      test::waitFor([&] { return task->traffic()->UDPConnections == 0 && manager_->runs().globalConns() == 0; }));
  EXPECT_TRUE(test::waitFor([&] { return countOutput("UDP会话结束") == 5; }));
  EXPECT_EQ(task->info().Status, TaskStatus::Stopped);
  for (int c : clients) test::closeSocket(c);
}

// Catches the stop's receive error printed by every worker's loop (twice on two workers): one
// line per run of the task.
TEST_F(UdpForwarderTest, StopReportsTheEndedReceiveOncePerRun) {
  test::UdpEcho target;
  auto port = test::freeTcpUdpPort();
  addTask("u1", port, {target.address()});
  const std::string line = "[ERROR] [name-u1] UDP读取失败: ";
  for (std::size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(start("u1"), kStartOk);
    EXPECT_EQ(stop("u1"), kStopOk);
    ASSERT_TRUE(test::waitFor([&] { return countOutput(line) >= run; }));
    // The other worker's loop ends at the same moment; give its line time to show.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(countOutput(line), run);
  }
}

// Catches UDP sessions refused because a TCP probe marked a UDP-only target down.
TEST_F(UdpForwarderTest, TargetsAllMarkedDownAreStillDialled) {
  test::UdpEcho target;
  auto port = test::freeTcpUdpPort();
  auto task = addTask("u1", port, {target.address()});
  task->traffic()->targetHealth.set(target.address(), false);
  ASSERT_EQ(start("u1"), kStartOk);
  int c = test::udpClient();
  ASSERT_TRUE(test::udpSend(c, port, "x"));
  EXPECT_EQ(test::udpReceive(c), "x");
  test::closeSocket(c);
}

// Catches a limiter that is skipped on either way, or replies lost or reordered while they are
// held for it: with a bucket of 20,000 bytes a second (full at the start), 40,000 bytes through
// both ways need at least one second more, and every datagram comes back whole and in order.
TEST_F(UdpForwarderTest, RateLimitPacesBothWaysWithoutLosingAReply) {
  Settings s;
  s.rateLimit = 20000;
  build(s);
  test::UdpEcho target;
  auto port = test::freeTcpUdpPort();
  auto task = addTask("u1", port, {target.address()});
  ASSERT_EQ(start("u1"), kStartOk);
  int c = test::udpClient(5000);
  constexpr int kDatagrams = 10;
  std::vector<std::string> sent;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kDatagrams; ++i) {
    sent.push_back(test::randomBytes(2000, static_cast<unsigned>(i)));
    ASSERT_TRUE(test::udpSend(c, port, sent.back()));
  }
  for (int i = 0; i < kDatagrams; ++i) EXPECT_EQ(test::udpReceive(c), sent[i]) << i;
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
  EXPECT_EQ(task->traffic()->BytesRecv, 2000 * kDatagrams);
  // Counted once the send returned, which may be after the client had the reply.
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->BytesSent == 2000 * kDatagrams; }));
  test::closeSocket(c);
}

// Catches a target given by name that is never looked up, or whose answer is lost on its way
// back to the loop.
TEST_F(UdpForwarderTest, TargetByNameIsLookedUp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", "9", &hints, &found), 0);
  const bool ipv4First = found->ai_family == AF_INET;
  ::freeaddrinfo(found);
  if (!ipv4First) GTEST_SKIP() << "localhost names IPv6 first here; the echo listens on IPv4";
  test::UdpEcho target;
  auto port = test::freeTcpUdpPort();
  auto task = addTask("u1", port, {"localhost:" + std::to_string(target.port())});
  ASSERT_EQ(start("u1"), kStartOk);
  int a = test::udpClient();
  int b = test::udpClient();
  // Two new clients at once: the second waits behind the first one's look-up.
  ASSERT_TRUE(test::udpSend(a, port, "one"));
  ASSERT_TRUE(test::udpSend(b, port, "two"));
  EXPECT_EQ(test::udpReceive(a), "one");
  EXPECT_EQ(test::udpReceive(b), "two");
  EXPECT_EQ(task->traffic()->UDPConnections, 2);
  test::closeSocket(a);
  test::closeSocket(b);
}

#ifndef _WIN32
// Catches a session that lingers on a target port where nobody listens (the system reports it
// as a refused reply), or ends without its lines and its slot. Not under Wine, which does not
// pass such reports on to UDP sockets.
TEST_F(UdpForwarderTest, RefusedTargetEndsTheSession) {
  std::uint16_t closedPort;
  {
    test::UdpEcho gone;
    closedPort = gone.port();
  }
  auto port = test::freeTcpUdpPort();
  auto task = addTask("u1", port, {"127.0.0.1:" + std::to_string(closedPort)});
  ASSERT_EQ(start("u1"), kStartOk);
  int c = test::udpClient();
  ASSERT_TRUE(test::udpSend(c, port, "x"));
  std::string client = "127.0.0.1:" + std::to_string(test::boundPort(c));
  EXPECT_TRUE(waitForOutput("[ERROR] [name-u1] UDP读取响应失败: connection refused\n"));
  EXPECT_TRUE(waitForOutput("[DEBUG] [name-u1] UDP会话结束: " + client));
  EXPECT_TRUE(
      test::waitFor([&] { return task->traffic()->UDPConnections == 0 && manager_->runs().globalConns() == 0; }));
  test::closeSocket(c);
}
#endif

}  // namespace
}  // namespace pf
