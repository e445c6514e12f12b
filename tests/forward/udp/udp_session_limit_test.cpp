// Linux: new UDP sessions past the open-file limit, in a forked child whose limit is lowered.
#ifdef __linux__
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include "forward/engine_fixture.h"
#include "forward/task_runtime.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// Descriptors the child leaves free for sessions.
constexpr int kRoom = 3;
constexpr int kClients = 12;

// One byte from `fd` within `limit`; 0 when none came.
char readByte(int fd, std::chrono::milliseconds limit = 20s) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 || ::read(fd, &c, 1) != 1) return 0;
  return c;
}

struct Report {
  std::uint64_t refused = 0;  // the task's counter
  std::uint64_t lines = 0;    // refusal lines in the activity log
  int udpSessions = 0;        // sessions open at the end
  bool stillRunning = false;
};

// The gateway's engine in the forked child, driven by the parent over two pipes.
struct ChildEngine : test::EngineTest {
  void TestBody() override {}

  int run(int in, int out, std::uint16_t port, const std::string& target) {
    SetUp();
    auto task = addTask("u1", port, {target});
    if (start("u1") != test::kStartOk) return 2;
    // The lowest limit that leaves kRoom descriptor numbers free below it.
    std::set<int> open;
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return 8;
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
    }
    // The listing's own descriptor is gone once it closes.
    open.erase(::dirfd(listing));
    ::closedir(listing);
    // Open descriptors under the limit; `fd - below` numbers are free under each.
    int below = 0;
    for (const int fd : open) {
      if (fd - below >= kRoom) break;
      ++below;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit raised = limit;
    limit.rlim_cur = static_cast<rlim_t>(below + kRoom);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    if (::write(out, "r", 1) != 1 || readByte(in) != 'f') return 4;
    // Descriptors are free again.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return 5;
    if (::write(out, "f", 1) != 1 || readByte(in) != 'e') return 6;
    // The refusals after the first line come out together a second after it.
    std::this_thread::sleep_for(1200ms);
    Report report;
    report.refused = task->traffic()->udpSessionRefusals.load();
    for (auto& line : manager_->activity().copyLogs()) {
      if (line.find("UDP会话被拒绝: 文件描述符已用尽") != std::string::npos) ++report.lines;
    }
    report.udpSessions = task->traffic()->UDPConnections.load();
    report.stillRunning = task->info().Status == TaskStatus::Running;
    if (::write(out, &report, sizeof report) != sizeof report) return 7;
    return 0;
  }
};

bool echoed(int client, std::uint16_t port, const std::string& text) {
  return test::udpSend(client, port, text) && test::udpReceive(client) == text;
}

// Catches a session past the open-file limit that crashes the process, stops the listener or the
// task, goes uncounted or logs a line per datagram, and sessions that stop working or never come
// back once descriptors are free.
TEST(UdpSessionLimit, RefusedPastTheOpenFileLimitAndBackOnceFree) {
  // Its checks (a pipe to probe memory) fail without a descriptor and report false errors.
  if (test::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  const std::uint16_t port = test::freeTcpUdpPort();
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The target echoes from the child: the parent stays single-threaded until the fork, which
    // a child that starts threads needs (and the thread sanitizer insists on). Left as they are
    // at the end: the child's exit takes everything down at once.
    auto* target = new test::UdpEcho;
    auto* engine = new ChildEngine;
    ::_exit(engine->run(toChild[0], toParent[1], port, target->address()));
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  ASSERT_EQ(readByte(toParent[0]), 'r');

  std::vector<int> clients;
  std::vector<int> answered;
  // All new clients at once: their refusals fall within one second.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(test::udpClient(300));
    ASSERT_TRUE(test::udpSend(clients.back(), port, "hello " + std::to_string(i)));
  }
  for (int i = 0; i < kClients; ++i) {
    if (test::udpReceive(clients[i]) == "hello " + std::to_string(i)) answered.push_back(clients[i]);
  }
  EXPECT_GE(answered.size(), 1u);
  EXPECT_LE(answered.size(), static_cast<std::size_t>(kRoom));
  // The sessions made before the limit go on.
  for (const int c : answered) EXPECT_TRUE(echoed(c, port, "still here"));

  ASSERT_EQ(::write(toChild[1], "f", 1), 1);
  ASSERT_EQ(readByte(toParent[0]), 'f');
  const int late = test::udpClient(2000);
  EXPECT_TRUE(echoed(late, port, "room again"));

  ASSERT_EQ(::write(toChild[1], "e", 1), 1);
  Report report;
  pollfd p{toParent[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ASSERT_EQ(::read(toParent[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
  EXPECT_EQ(report.refused, static_cast<std::uint64_t>(kClients) - answered.size());
  // One line at once, the rest of that second's refusals in one more.
  EXPECT_GE(report.lines, 1u);
  EXPECT_LE(report.lines, 2u);
  EXPECT_EQ(report.udpSessions, static_cast<int>(answered.size()) + 1);
  EXPECT_TRUE(report.stillRunning);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const int c : clients) test::closeSocket(c);
  test::closeSocket(late);
  ::close(toChild[1]);
  ::close(toParent[0]);
}

}  // namespace
}  // namespace pf
#endif
