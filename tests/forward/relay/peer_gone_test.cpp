// A peer that goes away while the relay waits on the other side, in both modes of the own loop
// (io_uring, and epoll alone as on kernels that refuse io_uring); and targets that would make
// the gateway connect to itself.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "forward/engine_fixture.h"
#include "forward/peer_endings.h"
#include "forward/upstream/self_target.h"
#include "forward/slots.h"
#include "forward/task_runtime.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;

// The promise is a second; the margin is for sanitizer builds on a busy machine.
constexpr auto kDropLimit = 3s;

class PeerGoneTest : public test::EngineTest, public testing::WithParamInterface<EventLoop::RingUse> {
 protected:
  PeerGoneTest() : EngineTest(GetParam()) {}

  bool relaysGone(const std::shared_ptr<ForwardTask>& task) {
    return test::waitFor(
        [&] { return task->traffic()->TCPConnections == 0 && task->currentRun()->relayCount() == 0; }, kDropLimit);
  }
};

// A target that accepts and never reads: the clients' bytes fill every buffer on the way.
void holdWithoutReading(int) {}

// Catches a relay held for good once its client resets while the target does not read (the
// relay waits for room at the target and nothing waits on the client); five such clients
// locked a task of five slots.
TEST_P(PeerGoneTest, ClientResetWhileTheTargetDoesNotReadFreesTheSlot) {
  test::TcpServer target(holdWithoutReading);
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()}, 5);
  ASSERT_EQ(start("t1"), kStartOk);
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) {
    int fd = test::connectTcp(port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  ASSERT_TRUE(test::waitFor([&] { return target.accepted() == 5; }));
  for (int fd : clients) EXPECT_GT(test::writeUntilStalled(fd), 0u);
  for (int fd : clients) test::closeWithReset(fd);
  EXPECT_TRUE(relaysGone(task)) << task->traffic()->TCPConnections << " relays still held";

  int next = test::connectTcp(port);
  ASSERT_GE(next, 0);
  EXPECT_TRUE(test::waitFor([&] { return target.accepted() == 6; })) << "the task still refuses clients";
  EXPECT_EQ(countOutput("达到最大连接数"), 0u);
  test::closeSocket(next);
}

// Catches the mirror case: the target floods and resets while the client does not read; the
// relay, waiting for room at the client, held on until the client read. The client learns of
// the cut by a reset.
TEST_P(PeerGoneTest, TargetResetWhileTheClientDoesNotReadEndsTheRelay) {
  int listener = test::listenTcp();
  const std::uint16_t targetPort = test::boundPort(listener);
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {"127.0.0.1:" + std::to_string(targetPort)});
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port);
  ASSERT_GE(fd, 0);
  int server = test::acceptSocket(listener);
  ASSERT_GE(server, 0);
  EXPECT_GT(test::writeUntilStalled(server), 0u);
  test::closeWithReset(server);
  EXPECT_TRUE(relaysGone(task)) << "the relay waits on a client that does not read";
  test::setTimeouts(fd, 3000);
  EXPECT_EQ(test::readUntilEnd(fd).ending, test::Ending::Reset);
  test::closeSocket(fd);
  test::closeSocket(listener);
}

// Catches a client that half-closed and then reset while the target, having read the
// request, stays silent: nothing read the client any more, so its reset went unnoticed.
TEST_P(PeerGoneTest, ClientResetAfterItsHalfCloseEndsTheRelay) {
  test::TcpServer target([](int fd) {
    test::readToEnd(fd);
    // Silent, and open until the server goes.
  });
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::sendAll(fd, "request", 7));
  ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(test::waitFor([&] { return task->traffic()->BytesRecv == 7; }));
  // Long enough for the relay to settle into its wait for the answer.
  std::this_thread::sleep_for(700ms);
  test::closeWithReset(fd);
  EXPECT_TRUE(relaysGone(task));
}

INSTANTIATE_TEST_SUITE_P(Loops, PeerGoneTest,
                         ::testing::Values(EventLoop::RingUse::IfAvailable, EventLoop::RingUse::Never),
                         [](const ::testing::TestParamInfo<EventLoop::RingUse>& info) {
                           return info.param == EventLoop::RingUse::Never ? "Epoll" : "Ring";
                         });

// Catches the dial reading a target's port differently from the start's check: "0" then the
// port and a digit was read as the first six digits, so "0" + port + "7" dialled the task's
// own port while the check saw a port above 65535.
TEST(OwnListener, TargetsReadAsTheDialReadsThem) {
  struct Case {
    const char* what;
    std::string target;
    std::uint16_t listenPort;
    bool own;
  };
  const Case cases[] = {
      {"leading zeros are the same port", "127.0.0.1:0006001", 6001, true},
      {"leading zeros do not shift digits", "127.0.0.1:0006001", 600, false},
      {"seven digits are no port", "127.0.0.1:0401237", 40123, false},
      {"scope id on loopback", "[::1%lo]:6019", 6019, true},
      {"loopback range", "127.3.2.1:7000", 7000, true},
      {"wildcard", "0.0.0.0:7000", 7000, true},
      {"empty host", ":7000", 7000, true},
      {"mapped loopback", "[::ffff:127.0.0.1]:7000", 7000, true},
      {"name of this machine", "localhost:7000", 7000, true},
      {"another port", "127.0.0.1:7001", 7000, false},
      {"another machine", "198.51.100.7:7000", 7000, false},
      {"not a target", "nonsense", 7000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(targetIsOwnListener(c.target, c.listenPort), c.own) << c.what;
}

class OwnListenerTest : public test::EngineTest {};

// Catches a task that reaches its own listener past the start's check (an edit, a name that
// resolves differently later, an address an interface gains): the dial itself refuses it, so
// one client costs one refused dial, not a relay to itself and another, until the descriptors
// or the connection limit run out; one datagram likewise.
TEST_F(OwnListenerTest, DialRefusesTheTasksOwnListener) {
  auto port = test::freeTcpUdpPort();
  RunConfig config;
  config.name = "self";
  config.listenPort = std::to_string(port);
  config.targets = {"127.0.0.1:" + config.listenPort};
  config.tcpBuffer = static_cast<std::size_t>(Settings{}.tcpBuffer);
  config.tcpPolicy.timeout = config.udpPolicy.timeout = 2s;
  config.tcpPolicy.ownPort = config.udpPolicy.ownPort = port;
  auto traffic = std::make_shared<TaskTraffic>();
  // A loop would fill these at once; the test still ends.
  GlobalConnections global;
  global.limit = 50;
  auto rt = std::make_shared<TaskRuntime>(config, traffic, RunReports{},
                                          TaskRuntime::Services{workers_, console_.console(), global});
  const auto opened = rt->start();
  ASSERT_FALSE(opened.tcp);
  ASSERT_FALSE(opened.udp);

  int fd = test::connectTcp(port);
  ASSERT_GE(fd, 0);
  test::setTimeouts(fd, 3000);
  EXPECT_EQ(test::readUntilEnd(fd).ending, test::Ending::Reset);
  test::closeSocket(fd);
  EXPECT_TRUE(test::waitFor([&] { return global.count == 0; }));
  EXPECT_LE(traffic->BytesRecv.load(), 0);

  int udp = test::udpClient();
  ASSERT_TRUE(test::udpSend(udp, port, "ping"));
  EXPECT_TRUE(waitForOutput("UDP拨号失败"));
  EXPECT_EQ(traffic->UDPConnections.load(), 0);
  EXPECT_EQ(global.count.load(), 0);
  test::closeSocket(udp);
  rt->stop();
}

}  // namespace
}  // namespace pf
