#include "api/settings_handlers.h"

#include <gtest/gtest.h>

#include "api/panel_harness.h"
#include "forward/loopback.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// Catches port texts accepted that could never be served, and refusals that change anything.
TEST(SettingsApi, PortChangeRefusals) {
  test::PanelHarness panel;
  panel.login();
  int holder = test::listenTcp("0.0.0.0");
  std::string held = std::to_string(test::boundPort(holder));
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"port":""})", "端口号不能为空"},
      {R"({"port":"abc"})", "端口号无效"},
      {R"({"port":"0"})", "端口号无效"},
      {R"({"port":"70000"})", "端口号无效"},
      {R"({"port":"+80"})", "端口号无效"},
      // Only the one text of each port, as a task's listening port: a leading zero, blank,
      // sign or wide digit would name a port by another text.
      {R"({"port":"0999"})", "端口号无效"},
      {R"({"port":"00"})", "端口号无效"},
      {R"({"port":" 8080"})", "端口号无效"},
      {R"({"port":"8080 "})", "端口号无效"},
      {R"({"port":"-1"})", "端口号无效"},
      {R"({"port":"65536"})", "端口号无效"},
      {R"({"port":"99999999999999999999"})", "端口号无效"},
      {R"({"port":"0x50"})", "端口号无效"},
      {R"({"port":"８０８０"})", "端口号无效"},
      {R"({"port":)" + held + "}", "参数错误"},
      {R"({"port":")" + held + "\"}", "端口 " + held + " 无法使用: listen tcp 0.0.0.0:" + held +
                                           ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    auto answer = panel.call("POST", "/api/settings/webport", c.body);
    EXPECT_EQ(answer["success"], false) << c.body;
    EXPECT_EQ(answer["message"], c.message) << c.body;
  }
  EXPECT_EQ(panel.call("GET", "/api/settings/webport", R"({"port":"1234"})")["message"], "方法不允许");
  EXPECT_EQ(panel.manager().panelState().getWebPort(), "9999");
  EXPECT_EQ(panel.restartChannel().size(), 0u);
  test::closeSocket(holder);
}

// Catches canonical port texts refused by the port change, or stored other than as given.
TEST(SettingsApi, PortChangeAcceptsCanonicalPorts) {
  test::PanelHarness panel;
  panel.login();
  const std::string free = std::to_string(test::quietPort());
  const std::string cases[] = {
      std::to_string(test::quietPort()),
      free,
      // The panel's own port again: it is not probed, since the panel itself may hold it.
      free,
  };
  for (const auto& port : cases) {
    SCOPED_TRACE(port);
    auto answer = panel.call("POST", "/api/settings/webport", R"({"port":")" + port + "\"}");
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["message"], "端口已更新，服务器正在重启");
    EXPECT_EQ(panel.manager().panelState().getWebPort(), port);
  }
}

// Catches a port change that is not saved, not logged, or never reaches the server loop.
TEST(SettingsApi, PortChangeIsSavedAndAsksForARestart) {
  test::PanelHarness panel;
  panel.login();
  std::string first = std::to_string(test::quietPort());
  std::string second = std::to_string(test::quietPort());
  auto answer = panel.call("POST", "/api/settings/webport", R"({"port":")" + first + "\"}");
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message"], "端口已更新，服务器正在重启");
  EXPECT_EQ(panel.manager().panelState().getWebPort(), first);
  // A second change before the first was taken finds the queue full.
  EXPECT_EQ(panel.call("POST", "/api/settings/webport", R"({"port":")" + second + "\"}")["success"], true);
  // Nobody takes from the queue here, so the second request finds it full.
  EXPECT_TRUE(test::waitFor([&] { return panel.console().err().find("⚠️ 重启信号通道已满") != std::string::npos; }));
  auto sent = panel.restartChannel().tryPop();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, first);
  EXPECT_NE(panel.console().err().find("🔄 已发送重启信号，新端口: " + first + "\n"), std::string::npos);
  EXPECT_EQ(panel.manager().panelState().getWebPort(), second);
  auto saved = panel.taskFileText();
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"webPort\": \"" + second + "\""), std::string::npos);
  EXPECT_NE(panel.console().out().find("⚙️ 控制面板端口已更新为: " + first + "，服务器将热重启"), std::string::npos);
}

// Catches wrong keys, key order or values in the read-only answers.
TEST(SettingsApi, SettingsLogsAndStats) {
  test::PanelHarness panel;
  panel.login();
  auto r = panel.request("GET", "/api/settings/get");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"success\":true,\"message\":\"\",\"data\":{\"localIP\":\"198.51.100.7\",\"webPort\":\"9999\"}}\n");

  panel.manager().activity().addLog("first line");
  auto logs = panel.call("GET", "/api/logs");
  ASSERT_TRUE(logs["data"].is_array());
  EXPECT_TRUE(logs["data"].back().get<std::string>().ends_with("] first line"));

  {
    TaskInfo a;
    a.ID = "a";
    a.Status = TaskStatus::Error;
    panel.manager().registry().restoreTask(std::make_shared<ForwardTask>(a));
    TaskInfo b;
    b.ID = "b";
    b.Status = TaskStatus::Running;
    panel.manager().registry().restoreTask(std::make_shared<ForwardTask>(b));
  }
  auto stats = panel.request("GET", "/api/stats");
  ASSERT_TRUE(stats);
  auto json = nlohmann::ordered_json::parse(stats->body);
  std::vector<std::string> keys;
  for (auto& [k, v] : json["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"globalConns", "maxConns", "rateLimit", "runningCount", "sseEnabled",
                                            "taskCount", "uptime", "version"}));
  EXPECT_EQ(json["data"]["taskCount"], 2);
  EXPECT_EQ(json["data"]["runningCount"], 1);
  EXPECT_EQ(json["data"]["maxConns"], 100000);
  EXPECT_EQ(json["data"]["rateLimit"], 0);
  EXPECT_EQ(json["data"]["sseEnabled"], true);
  EXPECT_EQ(json["data"]["version"], "2.1.0");
  EXPECT_TRUE(json["data"]["uptime"].is_string());
  panel.manager().registry().findTask("b")->stopRun();
}

// Catches a failed save reported as success, and a successful one not logged.
TEST(SettingsApi, SaveReportsTheFileSystemError) {
  test::PanelHarness panel;
  panel.login();
  auto ok = panel.call("POST", "/api/save");
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["message"], "配置保存成功");
  EXPECT_NE(panel.console().out().find("💾 配置已保存"), std::string::npos);
  EXPECT_EQ(panel.call("GET", "/api/save")["message"], "方法不允许");

  std::filesystem::remove(panel.dir() / "tasks.json");
  std::filesystem::create_directory(panel.dir() / "tasks.json");  // nothing can be renamed over a directory
  auto failed = panel.call("POST", "/api/save");
  EXPECT_EQ(failed["success"], false);
  EXPECT_NE(failed["message"].get<std::string>().find("tasks.json"), std::string::npos) << failed.dump();
}

}  // namespace
}  // namespace pf
