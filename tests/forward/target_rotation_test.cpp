#include "forward/target_rotation.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "forward/loopback.h"
#include "tasks/forward_task.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

struct Rig {
  boost::asio::io_context io;
  // Made before the thread starts, or run() could return at once for lack of work.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  Rig() : thread([this] { io.run(); }) {}
  ~Rig() {
    work.reset();
    io.stop();
    thread.join();
  }
  TcpDial dial(TaskTraffic& task, const std::vector<std::string>& targets, RotationPolicy policy = {1s}) {
    return boost::asio::co_spawn(io, dialWithRotation(task, targets, io.get_executor(), policy),
                                 boost::asio::use_future)
        .get();
  }
};

std::uint16_t remotePort(const TcpDial& d) { return d.socket->remote_endpoint().port(); }

// Catches a rotation that does not advance per call or that tries a marked target.
TEST(TargetRotation, MarkedTargetHandsItsTurnsToTheNext) {
  Rig rig;
  test::TcpServer b([](int fd) { test::readToEnd(fd); });
  test::TcpServer c([](int fd) { test::readToEnd(fd); });
  std::string a = "127.0.0.1:" + std::to_string(test::refusingPort());
  TaskTraffic task;
  task.targetHealth.set(a, false);
  std::vector<std::string> targets{a, b.address(), c.address()};
  std::vector<std::uint16_t> servedBy;
  for (int i = 0; i < 4; ++i) {
    auto d = rig.dial(task, targets);
    ASSERT_TRUE(d) << d.error.value_or("");
    servedBy.push_back(remotePort(d));
  }
  EXPECT_EQ(servedBy, (std::vector<std::uint16_t>{b.port(), b.port(), c.port(), b.port()}));
  EXPECT_EQ(task.targetIdx.load(), 4u);
}

// Catches healthy targets served out of list order.
TEST(TargetRotation, HealthyTargetsTakeTurnsInListOrder) {
  Rig rig;
  test::TcpServer x([](int fd) { test::readToEnd(fd); });
  test::TcpServer y([](int fd) { test::readToEnd(fd); });
  test::TcpServer z([](int fd) { test::readToEnd(fd); });
  TaskTraffic task;
  std::vector<std::string> targets{x.address(), y.address(), z.address()};
  std::vector<std::uint16_t> servedBy;
  for (int i = 0; i < 6; ++i) {
    auto d = rig.dial(task, targets);
    ASSERT_TRUE(d) << d.error.value_or("");
    servedBy.push_back(remotePort(d));
  }
  EXPECT_EQ(servedBy, (std::vector<std::uint16_t>{x.port(), y.port(), z.port(), x.port(), y.port(), z.port()}));
}

// Catches failures that are not remembered, or a second call that dials marked targets again.
TEST(TargetRotation, FailuresAreMarkedAndSkipped) {
  Rig rig;
  TaskTraffic task;
  std::vector<std::string> targets;
  for (int i = 0; i < 3; ++i) targets.push_back("127.0.0.1:" + std::to_string(test::refusingPort()));
  auto first = rig.dial(task, targets);
  EXPECT_EQ(first.error, kErrAllTargetsFailed);
  for (const auto& t : targets) EXPECT_FALSE(task.targetHealth.get(t)->up);
  auto start = std::chrono::steady_clock::now();
  auto second = rig.dial(task, targets);
  EXPECT_EQ(second.error, kErrAllTargetsFailed);
  EXPECT_EQ(task.targetIdx.load(), 2u);
  // Nothing was dialled: the marks did not change time.
  for (const auto& t : targets) EXPECT_LT(task.targetHealth.get(t)->at, start);
}

// Catches a down mark that lasts forever when no health checker could ever lift it.
TEST(TargetRotation, DownMarkExpiresWithoutAChecker) {
  Rig rig;
  test::TcpServer up([](int fd) { test::readToEnd(fd); });
  TaskTraffic task;
  task.targetHealth.set(up.address(), false);
  RotationPolicy withChecker{1s};
  EXPECT_EQ(rig.dial(task, {up.address()}, withChecker).error, kErrAllTargetsFailed);
  RotationPolicy withoutChecker{1s, 50ms};
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(rig.dial(task, {up.address()}, withoutChecker));
  EXPECT_TRUE(task.targetHealth.get(up.address())->up);
}

// Catches the wrong effective list and the wrong error when there is none.
TEST(TargetRotation, EffectiveTargetList) {
  ForwardTask task;
  EXPECT_TRUE(task.getTargetAddrs().empty());
  task.TargetAddr = "h:1";
  EXPECT_EQ(task.getTargetAddrs(), (std::vector<std::string>{"h:1"}));
  task.TargetAddrs = {"a:1", "b:2"};
  EXPECT_EQ(task.getTargetAddrs(), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(task.traffic->nextTargetIdx(0), 0u);
  EXPECT_EQ(task.traffic->targetIdx.load(), 0u);
  Rig rig;
  TaskTraffic empty;
  EXPECT_EQ(rig.dial(empty, {}).error, kErrNoTarget);
  EXPECT_EQ(empty.targetIdx.load(), 0u);
}

// Catches address splitting that breaks IPv6 literals or accepts a missing port.
TEST(Dial, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {{"10.0.0.5:80", true, "10.0.0.5", "80"}, {"[::1]:8080", true, "::1", "8080"},
                        {"example.com:443", true, "example.com", "443"}, {"::1:80", false, "", ""},
                        {"nohost", false, "", ""}, {"h:", false, "", ""}};
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.in);
    EXPECT_EQ(hp.has_value(), c.ok) << c.in;
    if (hp) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

}  // namespace
}  // namespace pf
