#include "forward/health/health_checker.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "forward/loop/workers.h"
#include "tasks/task_runs.h"
#include "test_support.h"

namespace pf {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::size_t countContaining(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (const auto& line : splitLines(text)) count += line.find(part) != std::string::npos;
  return count;
}

std::string loopbackAddress(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// A loopback port that nobody listens on: bound once to learn a free number, then released.
// Bound but not listening, for the whole case: a port that is bound and released at once may go
// to another socket of this machine (a test running beside this one), and then it answers.
struct RefusingTarget {
  explicit RefusingTarget(asio::io_context& io)
      : socket(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        address(loopbackAddress(socket.local_endpoint().port())) {}
  tcp::socket socket;
  std::string address;
};

// A listening loopback acceptor: the kernel completes handshakes even though nobody accepts.
struct OpenTarget {
  explicit OpenTarget(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        address(loopbackAddress(acceptor.local_endpoint().port())) {}
  tcp::acceptor acceptor;
  std::string address;
};

std::shared_ptr<ForwardTask> makeTask(std::vector<std::string> targets, TaskStatus status,
                                      std::string targetAddr = {}) {
  TaskInfo info;
  info.Name = "web";
  info.TargetAddr = std::move(targetAddr);
  info.TargetAddrs = std::move(targets);
  info.Status = status;
  info.HealthStatus = "unknown";
  return std::make_shared<ForwardTask>(info);
}

// What a run of `task` would hand its checker: its name and targets, and its health kept
// on the task.
ProbeSubject subjectOf(const std::shared_ptr<ForwardTask>& task) {
  return ProbeSubject{task->info().Name, task->getTargetAddrs(), task->traffic(), healthReporter(task)};
}


bool isUpLine(const std::string& line, const std::string& address) {
  const std::string prefix = "[DEBUG] [web] 健康检查: " + address + " ✓ (延迟: ";
  if (!line.starts_with(prefix) || !line.ends_with(")")) return false;
  std::string latency = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  // Whole milliseconds only: "0s", "3ms", "1.25s".
  static const std::regex rounded(R"(0s|[1-9][0-9]*ms|[0-9]+(\.[0-9]{1,3})?s)");
  return std::regex_match(latency, rounded);
}

std::string downLine(const std::string& address) {
  return "[WARN] [web] 健康检查: " + address + " ✗ (错误: dial tcp " + address +
         ": connect: connection refused)";
}

// The checker is written once and runs on either backend: the own loop (Linux) or Asio.
enum class Backend { Loop, Asio };

std::string backendName(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Loop ? "Loop" : "Asio";
}

void PrintTo(Backend backend, std::ostream* os) { *os << (backend == Backend::Loop ? "Loop" : "Asio"); }

class HealthCheckerTest : public testing::TestWithParam<Backend> {
 protected:
  std::shared_ptr<HealthChecker> makeChecker(const std::shared_ptr<ForwardTask>& task, Duration interval,
                                             Console& console) {
    std::unique_ptr<ProbeIo> probes;
#ifdef __linux__
    if (GetParam() == Backend::Loop) probes = makeLoopProbeIo(workers_.loopAt(0));
#endif
    if (!probes) probes = makeAsioProbeIo(workers_.at(0));
    return std::make_shared<HealthChecker>(subjectOf(task), interval, std::move(probes), console);
  }

  static void runOnePass(HealthChecker& checker) {
    std::promise<void> done;
    checker.checkNow([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }

  // For the targets' sockets only; never run.
  asio::io_context io;
  Workers workers_{1};
};

// Catches wrong marks, a wrong health verdict, missing or misordered probe lines, and a
// summary line with the wrong target count or counters.
TEST_P(HealthCheckerTest, OnePassMarksTargetsAndSummarises) {
  struct Case {
    const char* name;
    std::vector<bool> reachable;
    const char* health;
    int healthy;
  };
  const std::vector<Case> cases = {
      {"one of two answers", {true, false}, "degraded", 1},
      {"none answers", {false, false}, "unhealthy", 0},
      {"all answer", {true, true}, "healthy", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedConsole captured;
    std::vector<std::unique_ptr<OpenTarget>> open;
    std::vector<std::unique_ptr<RefusingTarget>> refusing;
    std::vector<std::string> addresses;
    for (bool up : c.reachable) {
      if (up) {
        open.push_back(std::make_unique<OpenTarget>(io));
        addresses.push_back(open.back()->address);
      } else {
        refusing.push_back(std::make_unique<RefusingTarget>(io));
        addresses.push_back(refusing.back()->address);
      }
    }
    auto task = makeTask(addresses, TaskStatus::Running);
    task->traffic()->TCPConnections = 3;
    task->traffic()->UDPConnections = 1;
    task->traffic()->BytesRecv = 1000;
    task->traffic()->BytesSent = 2000;
    auto checker = makeChecker(task, 10s, captured.console());

    runOnePass(*checker);

    auto lines = splitLines(captured.out());
    ASSERT_EQ(lines.size(), addresses.size() + 1) << captured.out();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (c.reachable[i]) {
        EXPECT_TRUE(isUpLine(lines[i], addresses[i])) << lines[i];
      } else {
        EXPECT_EQ(lines[i], downLine(addresses[i]));
      }
      auto mark = task->traffic()->targetHealth.get(addresses[i]);
      ASSERT_TRUE(mark.has_value());
      EXPECT_EQ(mark->up, c.reachable[i]);
    }
    EXPECT_EQ(lines.back(), "[EVENT] CHECK_POINT|TASK=web|HEALTH=" + std::string(c.health) +
                                "|TARGETS=" + std::to_string(c.healthy) +
                                "/2|TCPS=3|UDPS=1|RX=1000|TX=2000");
    EXPECT_EQ(task->info().HealthStatus, c.health);
  }
}

// Catches a summary line printed for a task that is not running, or a verdict withheld from it.
TEST_P(HealthCheckerTest, StoppedTaskGetsVerdictButNoSummary) {
  test::CapturedConsole captured;
  OpenTarget target(io);
  auto task = makeTask({target.address}, TaskStatus::Stopped);
  auto checker = makeChecker(task, 10s, captured.console());

  runOnePass(*checker);

  EXPECT_EQ(task->info().HealthStatus, "healthy");
  EXPECT_EQ(countContaining(captured.out(), "CHECK_POINT"), 0u) << captured.out();
  EXPECT_EQ(countContaining(captured.out(), "✓"), 1u) << captured.out();
}

// Catches a pass over an empty target list that still changes the verdict or prints a line.
TEST_P(HealthCheckerTest, NoTargetsChangesNothing) {
  test::CapturedConsole captured;
  auto task = makeTask({}, TaskStatus::Running);
  auto checker = makeChecker(task, 10s, captured.console());

  runOnePass(*checker);

  EXPECT_EQ(task->info().HealthStatus, "unknown");
  EXPECT_EQ(captured.out(), "");
}

// Catches a probe that does not lift an earlier down mark, which would keep a recovered
// target out of rotation for good; also that a lone TargetAddr is probed.
TEST_P(HealthCheckerTest, SuccessfulProbeMarksDownTargetUp) {
  test::CapturedConsole captured;
  OpenTarget target(io);
  auto task = makeTask({}, TaskStatus::Running, target.address);
  task->traffic()->targetHealth.set(target.address, false);
  auto checker = makeChecker(task, 10s, captured.console());

  runOnePass(*checker);

  auto mark = task->traffic()->targetHealth.get(target.address);
  ASSERT_TRUE(mark.has_value());
  EXPECT_TRUE(mark->up);
  EXPECT_EQ(task->info().HealthStatus, "healthy");
}

// Catches a target given by name that is never looked up, or whose answer is lost on its way
// back to where the checker runs.
TEST_P(HealthCheckerTest, TargetByNameIsLookedUp) {
  test::CapturedConsole captured;
  OpenTarget target(io);
  const std::string byName = "localhost:" + std::to_string(target.acceptor.local_endpoint().port());
  auto task = makeTask({byName}, TaskStatus::Running);
  auto checker = makeChecker(task, 10s, captured.console());

  runOnePass(*checker);

  auto mark = task->traffic()->targetHealth.get(byName);
  ASSERT_TRUE(mark.has_value());
  EXPECT_TRUE(mark->up) << captured.out();
  EXPECT_EQ(task->info().HealthStatus, "healthy");
}

// Catches a loop that runs only once, or that keeps probing (and printing) after Stop.
TEST_P(HealthCheckerTest, RepeatsUntilStopped) {
  test::CapturedConsole captured;
  OpenTarget target(io);
  auto task = makeTask({target.address}, TaskStatus::Running);
  auto checker = makeChecker(task, 100ms, captured.console());

  checker->Start();
  EXPECT_TRUE(checker->running());
  EXPECT_TRUE(test::waitFor([&] { return countContaining(captured.out(), "CHECK_POINT") >= 2; }))
      << captured.out();
  checker->Stop();
  checker->Stop();
  ASSERT_TRUE(test::waitFor([&] { return !checker->running(); }));
  auto afterStop = captured.out();
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(captured.out(), afterStop);
}

// Catches a Stop that only takes effect at the next tick: with a 10 s interval the loop
// must end well before its first pass.
TEST_P(HealthCheckerTest, StopEndsWaitBeforeFirstPass) {
  test::CapturedConsole captured;
  OpenTarget target(io);
  auto task = makeTask({target.address}, TaskStatus::Running);
  auto checker = makeChecker(task, 10s, captured.console());

  checker->Start();
  checker->Stop();
  EXPECT_TRUE(test::waitFor([&] { return !checker->running(); }));
  EXPECT_EQ(captured.out(), "");
  EXPECT_EQ(task->info().HealthStatus, "unknown");
}

// Catches a checker that starts probing after its task was already stopped.
TEST_P(HealthCheckerTest, StopBeforeStartNeverRuns) {
  test::CapturedConsole captured;
  OpenTarget target(io);
  auto task = makeTask({target.address}, TaskStatus::Running);
  auto checker = makeChecker(task, 10ms, captured.console());

  checker->Stop();
  checker->Start();
  EXPECT_FALSE(checker->running());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(captured.out(), "");
}

// Catches a zero or negative interval used as the period, which would probe without pause.
TEST_P(HealthCheckerTest, NonPositiveIntervalFallsBackToTenSeconds) {
  for (Duration interval : {Duration::zero(), Duration(-1s)}) {
    SCOPED_TRACE(formatDuration(interval));
    test::CapturedConsole captured;
    OpenTarget target(io);
    auto task = makeTask({target.address}, TaskStatus::Running);
    auto checker = makeChecker(task, interval, captured.console());
    EXPECT_EQ(checker->interval(), 10s);

    checker->Start();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(captured.out(), "");
    checker->Stop();
    EXPECT_TRUE(test::waitFor([&] { return !checker->running(); }));
  }
}

#ifdef __linux__
INSTANTIATE_TEST_SUITE_P(Backends, HealthCheckerTest, testing::Values(Backend::Loop, Backend::Asio), backendName);
#else
INSTANTIATE_TEST_SUITE_P(Backends, HealthCheckerTest, testing::Values(Backend::Asio), backendName);
#endif

}  // namespace
}  // namespace pf
