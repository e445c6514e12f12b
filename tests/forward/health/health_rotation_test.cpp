#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/ip.h>
#include <netinet/tcp.h>
#endif

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "forward/engine_fixture.h"
#include "forward/peer_endings.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;

// Counts the connection attempts (bare SYNs) that reach one loopback port, whether anything
// listens there or not: a refused dial leaves no other trace. Needs a raw socket.
class SynCounter {
 public:
  explicit SynCounter(std::uint16_t port) : port_(port) {
#ifdef _WIN32
    // Windows keeps TCP out of raw sockets.
    return;
#endif
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd_ < 0) return;
    test::setTimeouts(fd_, 50);
    reader_ = std::thread([this] { run(); });
  }
  ~SynCounter() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) test::closeSocket(fd_);
  }
  bool usable() const { return fd_ >= 0; }
  int count() const { return count_.load(); }

 private:
  void run() {
#ifndef _WIN32
    unsigned char packet[4096];
    while (!stop_) {
      ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(packet);
      const std::size_t headerSize = ip->ihl * 4u;
      if (static_cast<std::size_t>(n) < headerSize + sizeof(tcphdr)) continue;
      const auto* tcp = reinterpret_cast<const tcphdr*>(packet + headerSize);
      if (ntohs(tcp->dest) == port_ && tcp->syn && !tcp->ack) count_.fetch_add(1);
    }
#endif
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread reader_;
};

class HealthRotationTest : public test::EngineTest {};

// An echo server's handler that counts the connections that carried data: the checker's
// probes connect and close at once, clients send.
auto countingEcho(std::atomic<int>& clients) {
  return [&clients](int fd) {
    char byte;
    if (::recv(fd, &byte, 1, MSG_PEEK) > 0) clients.fetch_add(1);
    test::echo(fd);
  };
}

// One client through the task: true when it got its echo back.
bool served(std::uint16_t port) {
  int fd = test::connectTcp(port, false, 2000);
  if (fd < 0) return false;
  bool ok = test::sendAll(fd, "ping", 4);
  char buf[4];
  std::size_t got = 0;
  while (ok && got < sizeof buf) {
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  test::closeSocket(fd);
  return ok && got == sizeof buf && std::string(buf, sizeof buf) == "ping";
}

// Catches rotation that keeps sending clients to a target that went away, and a target that
// is not taken back once it returns. Two targets, health probes every 500 ms. After B stops,
// two intervals on, the only connection attempts B sees are the checker's probes (one per
// pass), while every client is still served by A; once B listens again, clients reach it
// within two intervals.
TEST_F(HealthRotationTest, DeadTargetIsSkippedAndTakenBackWhenItReturns) {
  constexpr auto kInterval = 500ms;
  Settings s;
  s.healthCheckInterval = kInterval;
  build(s);
  test::TcpServer a(test::echo);
  std::atomic<int> bClients{0};
  const std::uint16_t bPort = test::quietPort();
  ASSERT_NE(bPort, 0);
  auto b = std::make_unique<test::TcpServer>(countingEcho(bClients), bPort);
  ASSERT_EQ(b->port(), bPort);
  SynCounter syns(bPort);
  if (!syns.usable()) GTEST_SKIP() << "counting connection attempts needs a raw socket (root)";

  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {a.address(), b->address()});
  ASSERT_EQ(start("t1"), kStartOk);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(served(port));
  EXPECT_EQ(bClients.load(), 2);

  b.reset();
  std::this_thread::sleep_for(2 * kInterval);
  const std::string probeFailed = "健康检查: 127.0.0.1:" + std::to_string(bPort) + " ✗";
  const std::size_t probesBefore = countOutput(probeFailed);
  const int synsBefore = syns.count();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(served(port)) << "client " << i;
    std::this_thread::sleep_for(50ms);
  }
  // A probe whose line is not out yet may have knocked already.
  const int knocks = syns.count() - synsBefore;
  const auto probes = static_cast<int>(countOutput(probeFailed) - probesBefore);
  EXPECT_GE(probes, 2);
  // The probes' own attempts show that the counter sees what reaches B.
  EXPECT_GE(knocks, probes - 1) << "the counter missed the probes";
  EXPECT_LE(knocks, probes + 1) << "clients were sent to the stopped target";

  std::atomic<int> backClients{0};
  test::TcpServer back(countingEcho(backClients), bPort);
  ASSERT_EQ(back.port(), bPort);
  const auto returned = std::chrono::steady_clock::now();
  // Alternating targets: any two clients in a row reach B once it is taken back.
  for (int i = 0; i < 60 && backClients == 0; ++i) {
    ASSERT_TRUE(served(port));
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_GT(backClients.load(), 0);
  // Two intervals, and a little for a busy machine.
  EXPECT_LE(std::chrono::steady_clock::now() - returned, 2 * kInterval + 300ms);
}

// Catches one failed dial turning into an outage: a task's lone target that restarts between
// two clients was marked down and every client was refused until the next probe (30 s here).
// The client that finds the target away gets a reset, not a clean end that passes for an empty
// answer; the next client, once the target is back, is served at once.
TEST_F(HealthRotationTest, LoneTargetThatBlinksCostsOneFailedDial) {
  Settings s;
  s.healthCheckInterval = 30s;
  build(s);
  const std::uint16_t targetPort = test::quietPort();
  ASSERT_NE(targetPort, 0);
  auto target = std::make_unique<test::TcpServer>(test::echo, targetPort);
  ASSERT_EQ(target->port(), targetPort);
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target->address()});
  ASSERT_EQ(start("t1"), kStartOk);
  ASSERT_TRUE(served(port));

  target.reset();
  int fd = test::connectTcp(port, false, 2000);
  ASSERT_GE(fd, 0);
  test::setTimeouts(fd, 3000);
  const test::Received refused = test::readUntilEnd(fd);
  test::closeSocket(fd);
  EXPECT_EQ(refused.data, "");
  if (test::closeWithResetWorks()) {
    EXPECT_EQ(refused.ending, test::Ending::Reset);
  }
  const std::string address = "127.0.0.1:" + std::to_string(targetPort);
  ASSERT_TRUE(test::waitFor([&] { return task->traffic()->targetHealth.get(address).has_value(); }));
  EXPECT_FALSE(task->traffic()->targetHealth.get(address)->up);

  test::TcpServer back(test::echo, targetPort);
  ASSERT_EQ(back.port(), targetPort);
  EXPECT_TRUE(served(port)) << "a target marked down by one failed dial refused its next client";
  EXPECT_TRUE(task->traffic()->targetHealth.get(address)->up) << "a dial that succeeds marks its target up";
}

}  // namespace
}  // namespace pf
