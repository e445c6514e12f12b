#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "cmd/gateway_process.h"
#include "forward/loop/workers.h"
#include "tasks/idle_task.h"
#include "tasks/task_manager.h"
#include "test_support.h"

namespace pf {
namespace {

constexpr std::size_t kWorkers = 2;

std::size_t openDescriptors() { return test::openDescriptors(::getpid()); }

// The child's side: a manager without a descriptor budget, under a soft open-file limit that leaves
// room for one task and part of the next. Returns what went wrong, or "".
std::string startUntilStarved(const std::filesystem::path& dir) {
  Workers workers(kWorkers);
  // Closed only after the console, whose writer thread may still be writing to it.
  struct OwnedFd {
    int fd;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  } devNull{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  Console console(Console::Options{.outFd = devNull.fd, .errFd = devNull.fd, .capacity = 64});
  Settings settings;
  settings.enableHealthCheck = false;
  TaskManager manager(settings,
                      TaskManager::Options{.configPath = dir / "tasks.json", .console = &console, .workers = &workers});
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 4; ++i) {
    ports.push_back(test::freePort());
    test::restoreIdleTask(manager, "t" + std::to_string(i), std::to_string(ports.back()));
  }
  const std::size_t perTask = 2 * kWorkers;
  // What a start opens for a moment besides its listeners: the UDP side's free-port probe and the
  // I/O context around it.
  constexpr std::size_t kTransient = 6;
  const rlim_t limit = openDescriptors() + perTask + kTransient;
  rlimit lowered{limit, limit};
  if (::getrlimit(RLIMIT_NOFILE, &lowered) != 0) return "getrlimit failed";
  lowered.rlim_cur = limit;
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return "setrlimit failed";

  std::string failures;
  int refused = 0;
  // Open after the first refused start has settled: the loops may keep a descriptor or two they
  // make once, on their first closing; every later refused start must come back to it.
  std::optional<std::size_t> settled;
  for (int i = 0; i < 4; ++i) {
    const TaskOutcome outcome = manager.runs().startTask("t" + std::to_string(i));
    if (outcome.success) {
      const TaskInfo info = manager.registry().findTask("t" + std::to_string(i))->info();
      if (!info.ErrorMessage.empty()) failures += "start " + std::to_string(i) + " ran on one side: " + info.ErrorMessage + "; ";
      continue;
    }
    ++refused;
    if (i == 0) failures += "the first start refused within the limit: " + outcome.message + "; ";
    if (outcome.message.rfind("文件描述符不足: ", 0) != 0) failures += "refusal without the reason: " + outcome.message + "; ";
    const TaskInfo info = manager.registry().findTask("t" + std::to_string(i))->info();
    if (info.Status != TaskStatus::Error) failures += "the starved task is not in error; ";
    if (info.ErrorMessage != outcome.message) failures += "the task's error is not the refusal; ";
    if (!test::waitFor([&] { return test::portUnused(ports[static_cast<std::size_t>(i)]); }, std::chrono::seconds(5))) {
      failures += "the starved task kept a listener; ";
    }
    if (!settled) {
      std::size_t last = openDescriptors();
      for (int round = 0; round < 25; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::size_t now = openDescriptors();
        if (now == last) break;
        last = now;
      }
      settled = last;
    } else if (!test::waitFor([&] { return openDescriptors() <= *settled; }, std::chrono::seconds(5))) {
      failures += "descriptors not given back: " + std::to_string(openDescriptors()) + " after start " +
                  std::to_string(i) + ", " + std::to_string(*settled) + " after the first refused one; ";
    }
  }
  if (refused < 2) failures += "fewer than two starts refused past the limit; ";
  manager.runs().stopAllTasks();
  workers.stop();
  return failures;
}

// Catches a start that runs half-started when one side finds no descriptor (the other side's
// listener left open, the task "running" on one side), loses the reason, or leaks what it opened.
TEST(StarvedStart, SideWithoutDescriptorsFailsTheWholeStart) {
  test::TempDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The limit is lowered in a child only: never for the test process and its other tests.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const std::string failures = startUntilStarved(dir.path());
    if (!failures.empty()) (void)!::write(report[1], failures.data(), failures.size());
    ::_exit(failures.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string failures;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) failures.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << failures;
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace pf
