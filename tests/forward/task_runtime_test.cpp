#include "forward/task_runtime.h"

#include <gtest/gtest.h>

#include <memory>

#include "forward/engine_fixture.h"
#include "forward/loopback.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

class TaskRuntimeTest : public test::EngineTest {
 protected:
  std::shared_ptr<TaskRuntime> makeRun(std::uint16_t port, std::size_t tcpBuffer, const std::string& target) {
    RunConfig config;
    config.name = "run";
    config.listenPort = std::to_string(port);
    config.targets = {target};
    config.tcpBuffer = tcpBuffer;
    config.tcpPolicy.timeout = config.udpPolicy.timeout = 2s;
    return std::make_shared<TaskRuntime>(config, std::make_shared<TaskTraffic>(), RunReports{},
                                         TaskRuntime::Services{workers_, console_.console(), global_});
  }
  GlobalConnections global_;
};

// Catches runs that share one process-wide buffer pool, which kept the first size it was given:
// a task started later with another buffer size relayed through the first task's buffers.
TEST_F(TaskRuntimeTest, EachRunBorrowsBuffersOfItsOwnSize) {
  auto small = makeRun(test::freeTcpUdpPort(), 4096, "127.0.0.1:1");
  auto large = makeRun(test::freeTcpUdpPort(), 65536, "127.0.0.1:1");
  EXPECT_EQ(small->buffers().bufferSize(), 4096u);
  EXPECT_EQ(large->buffers().bufferSize(), 65536u);
}

// Catches a run that does not open both sides by itself, does not close them at its stop, or
// keeps the port from the next run.
TEST_F(TaskRuntimeTest, StartOpensBothSidesAndStopFreesThePort) {
  test::TcpServer target([](int fd) { test::echo(fd); });
  const auto port = test::freeTcpUdpPort();
  for (int round = 0; round < 2; ++round) {
    auto run = makeRun(port, 16 * 1024, target.address());
    const auto opened = run->start();
    ASSERT_FALSE(opened.tcp) << *opened.tcp;
    ASSERT_FALSE(opened.udp) << *opened.udp;
    EXPECT_EQ(run->port(), port);
    EXPECT_FALSE(run->udpListenerHandles().empty());
    int fd = test::connectTcp(port);
    ASSERT_GE(fd, 0);
    test::setTimeouts(fd, 3000);
    ASSERT_TRUE(test::sendAll(fd, "ping", 4));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(test::readToEnd(fd), "ping");
    test::closeSocket(fd);
    run->stop();
    EXPECT_TRUE(run->cancelled());
    EXPECT_TRUE(run->udpListenerHandles().empty());
  }
}

// Catches a start that leaves its pool, checker or a listener running when neither side could
// open: the port is taken by another socket for both protocols here.
TEST_F(TaskRuntimeTest, StartWhereNeitherSideOpensLeavesNothingRunning) {
  const auto port = test::freeTcpUdpPort();
  int tcp = test::listenTcp("0.0.0.0", port);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(udp, 0);
  auto run = makeRun(port, 16 * 1024, "127.0.0.1:1");
  const auto opened = run->start();
  EXPECT_TRUE(opened.tcp);
  EXPECT_TRUE(opened.udp);
  EXPECT_TRUE(run->cancelled());
  EXPECT_EQ(run->connPool(), nullptr);
  test::closeSocket(tcp);
  test::closeSocket(udp);
}

}  // namespace
}  // namespace pf
