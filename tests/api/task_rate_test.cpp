#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/panel_harness.h"
#include "forward/engine_fixture.h"
#include "forward/loopback.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::int64_t kMiB = 1024 * 1024;

// One client uploading without pause through a task to a target that counts what arrives.
class Upload {
 public:
  explicit Upload(std::uint16_t port) : fd_(test::connectTcp(port)) {
    if (fd_ < 0) return;
    sender_ = std::thread([this] {
      const std::string chunk = test::randomBytes(64 * 1024, 3);
      // Bounded by the stop flag, and by the send timeout should the relay stall for good.
      while (!stop_ && test::sendAll(fd_, chunk.data(), chunk.size())) {
      }
      failed_ = !stop_;
    });
  }
  ~Upload() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (sender_.joinable()) sender_.join();
    if (fd_ >= 0) test::closeSocket(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // The sender met an error before it was told to stop: the connection was dropped.
  bool failed() const { return failed_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread sender_;
};

class TaskRateTest : public ::testing::Test {
 protected:
  void build(Settings s) {
    s.enableHealthCheck = false;
    panel_ = std::make_unique<test::PanelHarness>(s);
    panel_->login();
  }
  Json post(const std::string& target, const Json& body) { return panel_->call("POST", target, body.dump()); }
  Json findListed(const std::string& id) {
    const Json list = panel_->call("GET", "/api/tasks");
    for (const auto& task : list["data"]) {
      if (task["id"] == id) return task;
    }
    return nullptr;
  }
  // Bytes per second reaching the target over `span`.
  double measure(std::chrono::milliseconds span) {
    const auto begin = std::chrono::steady_clock::now();
    const std::size_t before = received_.load();
    std::this_thread::sleep_for(span);
    const std::size_t after = received_.load();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    return static_cast<double>(after - before) / took.count();
  }

  std::unique_ptr<test::PanelHarness> panel_;
  std::atomic<std::size_t> received_{0};
  test::TcpServer target_{[this](int fd) {
    char buf[65536];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_ += static_cast<std::size_t>(n);
    }
  }};
};

void expectNear(double measured, std::int64_t rate, const char* label) {
  EXPECT_NEAR(measured, static_cast<double>(rate), 0.05 * static_cast<double>(rate)) << label;
}

// Catches a task's own rate that is not applied, or a change of it that needs a restart, drops
// the connection or leaves the relay at the old pace.
TEST_F(TaskRateTest, OwnRateHoldsAndMovesLive) {
  build(Settings{});
  const std::string port = std::to_string(test::freeTcpUdpPort());
  Json task = {{"name", "r"}, {"listenPort", port}, {"targetAddr", target_.address()}, {"rateLimit", 2 * kMiB}};
  const std::string id = post("/api/task/add", task)["data"]["id"];
  ASSERT_EQ(post("/api/task/start", {{"id", id}})["success"], true);
  Upload upload(static_cast<std::uint16_t>(std::stoi(port)));
  ASSERT_TRUE(upload.connected());
  // The bucket's first second of credit passes at once; the pace shows after it.
  std::this_thread::sleep_for(1500ms);
  expectNear(measure(2000ms), 2 * kMiB, "own rate");

  task.erase("name");
  task.update({{"id", id}, {"name", "r"}, {"rateLimit", kMiB / 2}});
  EXPECT_EQ(post("/api/task/update", task)["message"], "任务更新成功");
  std::this_thread::sleep_for(500ms);
  expectNear(measure(2000ms), kMiB / 2, "lowered");
  task["rateLimit"] = 3 * kMiB;
  EXPECT_EQ(post("/api/task/update", task)["message"], "任务更新成功");
  std::this_thread::sleep_for(500ms);
  expectNear(measure(2000ms), 3 * kMiB, "raised");

  EXPECT_FALSE(upload.failed());
  EXPECT_EQ(target_.accepted(), 1);
  const Json listed = findListed(id);
  EXPECT_EQ(listed["status"], "running");
  EXPECT_EQ(listed["rateLimit"], 3 * kMiB);
  EXPECT_EQ(listed["tcpConnections"], 1);
}

// Catches a task without a rate of its own that escapes the process-wide limiter, or a task
// with one that is charged to the process-wide one as well.
TEST_F(TaskRateTest, ProcessRateStaysForTasksWithoutTheirOwn) {
  Settings s;
  s.rateLimit = kMiB;
  build(s);
  struct Case {
    const char* label;
    std::int64_t own;
    std::int64_t expected;
  };
  const Case cases[] = {{"no own rate", 0, kMiB}, {"own rate", 2 * kMiB, 2 * kMiB}};
  for (const Case& c : cases) {
    const std::string port = std::to_string(test::freeTcpUdpPort());
    const std::string id = post("/api/task/add", {{"name", c.label},
                                                  {"listenPort", port},
                                                  {"targetAddr", target_.address()},
                                                  {"rateLimit", c.own}})["data"]["id"];
    ASSERT_EQ(post("/api/task/start", {{"id", id}})["success"], true);
    {
      Upload upload(static_cast<std::uint16_t>(std::stoi(port)));
      ASSERT_TRUE(upload.connected());
      std::this_thread::sleep_for(1500ms);
      expectNear(measure(2000ms), c.expected, c.label);
    }
    ASSERT_EQ(post("/api/task/stop", {{"id", id}})["success"], true);
  }
}

}  // namespace
}  // namespace pf
