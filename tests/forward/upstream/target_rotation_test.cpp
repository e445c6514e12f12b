#include "forward/upstream/target_rotation.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "forward/loopback.h"
#include "forward/upstream/dial_carriers.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// Every case runs on every carrier of the dial: Asio and the own loop, TCP and UDP.
class Rotation : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<test::DialCarrier> carrier = test::makeCarrier(GetParam());

  test::Dialled dial(TaskTraffic& task, const std::vector<std::string>& targets, RotationPolicy policy = {1s}) {
    return *carrier->rotate(task, targets, policy);
  }
  // A target every carrier fails to dial: nobody listens (TCP), or the port cannot exist (UDP,
  // whose connect needs no answer).
  std::string unreachable() {
    if (carrier->udp()) return "127.0.0.1:" + std::to_string(70000 + unreachableCount_++);
    return refusing_.emplace_back(std::make_unique<test::RefusingPort>())->address();
  }

 private:
  int unreachableCount_ = 0;
  // Held for the whole test, so that no other socket can take their ports meanwhile.
  std::vector<std::unique_ptr<test::RefusingPort>> refusing_;
};

struct Servers {
  test::TcpServer x{[](int fd) { test::readToEnd(fd); }};
  test::TcpServer y{[](int fd) { test::readToEnd(fd); }};
  test::TcpServer z{[](int fd) { test::readToEnd(fd); }};
};

// Catches healthy targets served out of list order.
TEST_P(Rotation, HealthyTargetsTakeTurnsInListOrder) {
  Servers s;
  TaskTraffic task;
  std::vector<std::string> targets{s.x.address(), s.y.address(), s.z.address()};
  std::vector<std::uint16_t> servedBy;
  for (int i = 0; i < 6; ++i) {
    auto d = dial(task, targets);
    ASSERT_TRUE(d) << d.error.value_or("");
    servedBy.push_back(d.peerPort);
  }
  EXPECT_EQ(servedBy, (std::vector<std::uint16_t>{s.x.port(), s.y.port(), s.z.port(), s.x.port(), s.y.port(),
                                                  s.z.port()}));
  for (const auto& t : targets) EXPECT_TRUE(task.targetHealth.get(t)->up) << t;
}

// Catches a rotation that does not advance per call or that tries a marked target.
TEST_P(Rotation, MarkedTargetHandsItsTurnsToTheNext) {
  Servers s;
  std::string a = unreachable();
  TaskTraffic task;
  task.targetHealth.set(a, false);
  std::vector<std::string> targets{a, s.x.address(), s.y.address()};
  std::vector<std::uint16_t> servedBy;
  for (int i = 0; i < 4; ++i) {
    auto d = dial(task, targets);
    ASSERT_TRUE(d) << d.error.value_or("");
    servedBy.push_back(d.peerPort);
  }
  EXPECT_EQ(servedBy, (std::vector<std::uint16_t>{s.x.port(), s.x.port(), s.y.port(), s.x.port()}));
  EXPECT_EQ(task.targetIdx.load(), 4u);
}

// Catches failures that are not remembered, or a second call that dials marked targets again.
TEST_P(Rotation, FailuresAreMarkedAndSkipped) {
  TaskTraffic task;
  std::vector<std::string> targets{unreachable(), unreachable(), unreachable()};
  auto first = dial(task, targets);
  EXPECT_EQ(first.error, kErrAllTargetsFailed);
  for (const auto& t : targets) EXPECT_FALSE(task.targetHealth.get(t)->up) << t;
  auto start = std::chrono::steady_clock::now();
  auto second = dial(task, targets);
  EXPECT_EQ(second.error, kErrAllTargetsFailed);
  EXPECT_EQ(task.targetIdx.load(), 2u);
  // Nothing was dialled: the marks did not change time.
  for (const auto& t : targets) EXPECT_LT(task.targetHealth.get(t)->at, start);
}

// Catches a policy that still skips targets when every one is marked down and it should dial
// them all anyway (the UDP rule), and one that dials them when it should not.
TEST_P(Rotation, AllMarkedDownDialsAllOnlyWhereThePolicySaysSo) {
  Servers s;
  TaskTraffic task;
  task.targetHealth.set(s.x.address(), false);
  task.targetHealth.set(s.y.address(), false);
  std::vector<std::string> targets{s.x.address(), s.y.address()};
  EXPECT_EQ(dial(task, targets).error, kErrAllTargetsFailed);
  RotationPolicy dialAll{1s};
  dialAll.dialAllWhenAllDown = true;
  auto d = dial(task, targets, dialAll);
  ASSERT_TRUE(d) << d.error.value_or("");
  EXPECT_TRUE(task.targetHealth.get(targets[0])->up || task.targetHealth.get(targets[1])->up);
}

// Catches a down mark that lasts forever when no health checker could ever lift it.
TEST_P(Rotation, DownMarkExpiresWithoutAChecker) {
  Servers s;
  TaskTraffic task;
  task.targetHealth.set(s.x.address(), false);
  RotationPolicy withChecker{1s};
  EXPECT_EQ(dial(task, {s.x.address()}, withChecker).error, kErrAllTargetsFailed);
  RotationPolicy withoutChecker{1s, 50ms};
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(dial(task, {s.x.address()}, withoutChecker));
  EXPECT_TRUE(task.targetHealth.get(s.x.address())->up);
}

// Catches the wrong error when there is no target, and a cursor moved by nothing.
TEST_P(Rotation, NoTargetSaysSo) {
  TaskTraffic empty;
  EXPECT_EQ(dial(empty, {}).error, kErrNoTarget);
  EXPECT_EQ(empty.targetIdx.load(), 0u);
}

// Catches a carrier that dials the task's own listener (each relay would open another) or
// that takes a host name as unreachable instead of looking it up.
TEST_P(Rotation, OwnListenerIsRefusedAndNamesAreLookedUp) {
  Servers s;
  TaskTraffic task;
  RotationPolicy policy{1s};
  policy.ownPort = s.y.port();
  const std::string own = "localhost:" + std::to_string(s.y.port());
  const std::string named = "localhost:" + std::to_string(s.x.port());
  auto first = dial(task, {own, named}, policy);
  ASSERT_TRUE(first) << first.error.value_or("");
  EXPECT_EQ(first.peerPort, s.x.port());
  EXPECT_FALSE(task.targetHealth.get(own)->up);
  EXPECT_TRUE(task.targetHealth.get(named)->up);
}

// The dials of `task` its dial times hold, over every bucket.
std::uint64_t timedDials(const TaskTraffic& task) {
  std::uint64_t n = 0;
  for (const auto& count : task.dialTimes.counts) n += count.load();
  return n;
}

// Catches dial outcomes the metrics miss or count per attempt: a connection is timed once (its
// failed attempts before included), a dial that found no target is one failure, however many
// targets it tried.
TEST_P(Rotation, DialOutcomesAreCountedOncePerDial) {
  Servers s;
  const struct {
    const char* what;
    std::vector<std::string> targets;
    std::uint64_t failures;
    std::uint64_t timed;
  } cases[] = {
      {"connected at once", {s.x.address()}, 0, 1},
      {"connected after a failure", {unreachable(), s.y.address()}, 0, 1},
      {"every target failed", {unreachable(), unreachable()}, 1, 0},
      {"no target", {}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TaskTraffic task;
    dial(task, c.targets);
    EXPECT_EQ(task.dialFailures.load(), c.failures);
    EXPECT_EQ(timedDials(task), c.timed);
    if (c.timed == 0) {
      EXPECT_EQ(task.dialTimes.sumMicros.load(), 0u);
    }
  }
}

// Catches a dial cut short by a stop that marks its target down: the target did nothing wrong,
// and the mark would turn the next clients away from it.
// (TCP only: a UDP dial connects at once, so nothing is left to cut short.)
class RotationStop : public Rotation {};
TEST_P(RotationStop, DialCutShortByAStopMarksNothing) {
  test::SilentTarget silent;
  TaskTraffic task;
  auto d = carrier->rotate(task, {silent.address()}, RotationPolicy{1s}, 200ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(*d);
  EXPECT_EQ(d->error, "dial tcp " + silent.address() + ": use of closed network connection");
  EXPECT_FALSE(task.targetHealth.get(silent.address()).has_value());
  // Nor is it a dial failure of the task's, or a dial time.
  EXPECT_EQ(task.dialFailures.load(), 0u);
  EXPECT_EQ(timedDials(task), 0u);
}

INSTANTIATE_TEST_SUITE_P(Carriers, Rotation, ::testing::ValuesIn(test::carrierNames(true)),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Carriers, RotationStop, ::testing::ValuesIn(test::carrierNames(false)),
                         [](const auto& info) { return info.param; });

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
