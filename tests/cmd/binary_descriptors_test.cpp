#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/fd_limit.h"
#include "cmd/gateway_process.h"
#include "cmd/operator_client.h"
#include "cmd/panel_server.h"
#include "common/atomic_file.h"
#include "forward/loop/workers.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::freePort;
using test::GatewayProcess;
using test::Launch;
using test::OperatorClient;
using test::openDescriptors;
using test::portUnused;

// Catches a start past the descriptor budget that opens one side and not the other, crashes,
// answers success, leaves no error on the task, or leaves a descriptor open behind it.
TEST(BinaryDescriptors, StartPastTheBudgetIsRefusedWhole) {
  constexpr std::uint64_t kFitting = 3;
  // What a running task holds under the workers the child gets (it inherits this affinity).
  const std::uint64_t perTask = 2 * Workers::defaultCount();
  const std::uint64_t reserve = kMaxPanelConnections + kFixedDescriptors;
  // The listeners' share is half of what lies beyond the reserve: room for kFitting tasks.
  const rlim_t limit = reserve + 2 * kFitting * perTask + 1;
  ASSERT_EQ(listenerDescriptors(limit, reserve), kFitting * perTask);

  test::TempDir dir;
  const std::uint16_t panelPort = freePort();
  std::vector<std::uint16_t> ports;
  nlohmann::json tasks = nlohmann::json::array();
  for (std::uint64_t i = 0; i <= kFitting; ++i) {
    ports.push_back(freePort());
    tasks.push_back({{"id", "t" + std::to_string(i)}, {"name", "n" + std::to_string(i)},
                     {"listenPort", std::to_string(ports.back())}, {"targetAddr", "127.0.0.1:9"}});
  }
  ASSERT_FALSE(writeFileAtomically(dir.path() / "tasks.json",
                                   nlohmann::json{{"tasks", tasks}, {"webPort", std::to_string(panelPort)}}.dump()));
  GatewayProcess gateway(dir.path(), Launch{.env = {"ENABLE_HEALTH_CHECK=false"}, .openFiles = rlimit{limit, limit}});
  ASSERT_TRUE(gateway.waitForOutput("📱 本地访问")) << gateway.out() << gateway.err();
  OperatorClient op(panelPort);
  ASSERT_TRUE(test::waitFor([&] { return !op.call("GET", "/api/auth/check").is_null(); }));
  ASSERT_EQ(op.call("POST", "/api/auth/login", R"({"password":"s3cret"})")["message"], "登录成功");

  for (std::uint64_t i = 0; i < kFitting; ++i) {
    EXPECT_EQ(op.call("POST", "/api/task/start", R"({"id":"t)" + std::to_string(i) + "\"}")["message"], "任务启动成功")
        << i;
  }
  const std::size_t before = openDescriptors(gateway.pid());
  const nlohmann::json refused = op.call("POST", "/api/task/start", R"({"id":"t)" + std::to_string(kFitting) + "\"}");
  ASSERT_TRUE(refused.is_object()) << gateway.out() << gateway.err();
  EXPECT_EQ(refused["success"], false);
  const std::string message = refused.value("message", "");
  EXPECT_EQ(message.rfind("文件描述符不足: ", 0), 0u) << message;

  nlohmann::json listed = nlohmann::json::object();
  const nlohmann::json all = op.call("GET", "/api/tasks");
  for (const auto& task : all["data"]) {
    if (task["id"] == "t" + std::to_string(kFitting)) listed = task;
  }
  EXPECT_EQ(listed.value("status", ""), "error") << all.dump();
  EXPECT_EQ(listed.value("errorMessage", ""), message);
  EXPECT_TRUE(portUnused(ports[kFitting])) << "the refused task left a listener open";
  EXPECT_TRUE(test::waitFor([&] { return openDescriptors(gateway.pid()) <= before; }, 5s))
      << openDescriptors(gateway.pid()) << " open, " << before << " before the refused start";

  // A stop gives the share back: the refused task starts now.
  EXPECT_EQ(op.call("POST", "/api/task/stop", R"({"id":"t0"})")["message"], "任务已停止");
  EXPECT_EQ(op.call("POST", "/api/task/start", R"({"id":"t)" + std::to_string(kFitting) + "\"}")["message"],
            "任务启动成功");
  EXPECT_EQ(gateway.signalAndWait(SIGTERM, 15s), 0) << gateway.err();
}

}  // namespace
}  // namespace pf
