/*
 * Checks that forwarding tasks can be exported from one gateway as a file and imported into the
 * same or another one, over the panel's HTTP routes. A test adds tasks, exports them or builds a
 * file by hand, posts it in preview, skip or replace mode, and then compares the answer with the
 * saved task file, the task list, the console output or the events sent to subscribers. Collisions
 * are decided by listen port, so the tests take their ports from distinctPorts and make entries
 * clash on purpose by using one twice. Refused files and previews must leave both the saved file
 * and the list as they were.
 */
#include "api/transfer_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <regex>
#include <set>

#include "api/export_file.h"
#include "api/panel_harness.h"
#include "forward/engine_fixture.h"
#include "forward/loopback.h"

namespace pf {
namespace {

using Json = nlohmann::ordered_json;

// Listen ports no two of which are the same, from the free-port probe.
std::vector<std::string> distinctPorts(std::size_t count) {
  std::set<std::string> ports;
  // The set drops a port the probe hands out twice, and the limit of 1000 tries ends the search,
  // so the result can be short: callers check the size before indexing. The ports come back in
  // text order, not in the order found.
  for (int tries = 0; ports.size() < count && tries < 1000; ++tries) {
    ports.insert(std::to_string(test::freeTcpUdpPort()));
  }
  return {ports.begin(), ports.end()};
}

// Each test gets its own logged-in gateway in panel_, and a failed login in SetUp keeps the test
// body from running. The helpers are static and take the panel as an argument, because some tests
// need a second gateway or a new one for each case.
class TransferHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(panel_.login()); }

  static Json post(test::PanelHarness& panel, const std::string& target, const Json& body) {
    return panel.call("POST", target, body.dump());
  }
  // Checks with EXPECT because gtest's ASSERT macros work only in functions that return void.
  // After a refused add there is no id, and get throws, which ends the test as a failure.
  static std::string add(test::PanelHarness& panel, const Json& body) {
    Json answer = post(panel, "/api/task/add", body);
    EXPECT_EQ(answer["success"], true) << answer.dump();
    return answer["data"]["id"].get<std::string>();
  }
  static Json importFile(test::PanelHarness& panel, const std::string& mode, const Json& file) {
    return post(panel, "/api/tasks/import", {{"mode", mode}, {"file", file}});
  }
  // Without a saved file this gives a fixed text, so a comparison of before and after also notices
  // a file that has appeared in between.
  static std::string fileText(test::PanelHarness& panel) {
    return panel.taskFileText().value_or("<no file>");
  }
  // The saved entries, by id, so that two gateways' lists compare whatever their order.
  static std::vector<Json> savedTasks(test::PanelHarness& panel) {
    Json tasks = Json::parse(fileText(panel), nullptr, false)["tasks"];
    std::vector<Json> list(tasks.begin(), tasks.end());
    std::sort(list.begin(), list.end(),
              [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    return list;
  }
  // Uses request rather than call, since the attachment's name is in a response header that the
  // parsed body does not have. A caller that does not need it leaves disposition null.
  static Json exported(test::PanelHarness& panel, std::string* disposition = nullptr) {
    auto r = panel.request("GET", "/api/tasks/export");
    if (!r) return nullptr;
    if (disposition) *disposition = std::string(r->response[http::field::content_disposition]);
    return Json::parse(r->body, nullptr, false);
  }
  static Json entry(const std::string& name, const std::string& port, const std::string& target) {
    return {{"name", name}, {"listenPort", port}, {"targetAddr", target}};
  }
  // Wraps tasks in the envelope an import accepts: the format name, version 1 and the list.
  // Refusal cases spell the envelope out themselves where one of these has to be wrong or absent.
  static Json file(Json tasks) {
    return {{"format", "portfwd-tasks"},
            {"version", 1},
            {"exportedAt", "2027-01-01T00:00:00Z"},
            {"tasks", tasks}};
  }

  test::PanelHarness panel_;
};

// Catches an export that leaks the password digest or tokens, carries run-time state, drops the
// quota or rate keys, or is not sent as a named attachment.
TEST_F(TransferHandlersTest, ExportShape) {
  auto ports = distinctPorts(2);
  ASSERT_EQ(ports.size(), 2u);
  add(panel_, entry("plain", ports[0], "127.0.0.1:9"));
  // Gives every optional key checked below a value, since a default such as round robin is left
  // out of the entry and could not show a lost key. The target list has a space after its comma,
  // which the exported array must not keep.
  add(panel_, {{"name", "quota"},
               {"listenPort", ports[1]},
               {"targetAddr", "127.0.0.1:7, 127.0.0.2:7"},
               {"quotaBytes", 5000},
               {"quotaResetDay", 9},
               {"expiresAt", "2030-01-02"},
               {"rateLimit", 2048},
               {"maxConnsPerClient", 3},
               {"proxyProtocol", "v2"},
               {"balance", "sourcehash"}});
  // The token is named "backup" so that the search below can look for that word: neither task
  // contains it.
  ASSERT_EQ(post(panel_, "/api/tokens/create", {{"name", "backup"}})["success"], true);

  std::string disposition;
  Json file = exported(panel_, &disposition);
  EXPECT_TRUE(std::regex_match(
      disposition, std::regex(R"(attachment; filename="portfwd-tasks-\d{8}-\d{6}\.json")")))
      << disposition;
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "exportedAt", "tasks"}));
  EXPECT_EQ(file["format"], "portfwd-tasks");
  EXPECT_EQ(file["version"], 1);
  EXPECT_TRUE(isRfc3339(file["exportedAt"].get<std::string>())) << file["exportedAt"];
  const std::string text = file.dump();
  for (const char* absent :
       {"passwordHash", "apiTokens", "backup", "status", "bytesSent", "quotaUsed", "webPort"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  // Entry for entry what the task file holds: the same encoder.
  std::vector<Json> list(file["tasks"].begin(), file["tasks"].end());
  // Sorted by id as savedTasks does. The comparison is between dumps, so the order of keys and the
  // written form of each value count as well as the content.
  std::sort(list.begin(), list.end(),
            [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(Json(list).dump(), Json(savedTasks(panel_)).dump());
  auto quota =
      std::find_if(list.begin(), list.end(), [](const Json& t) { return t["name"] == "quota"; });
  ASSERT_NE(quota, list.end());
  EXPECT_EQ((*quota)["quotaBytes"], 5000);
  EXPECT_EQ((*quota)["quotaResetDay"], 9);
  EXPECT_EQ((*quota)["expiresAt"], "2030-01-02");
  EXPECT_EQ((*quota)["rateLimit"], 2048);
  EXPECT_EQ((*quota)["maxConnsPerClient"], 3);
  EXPECT_EQ((*quota)["proxyProtocol"], "v2");
  EXPECT_EQ((*quota)["balance"], "sourcehash");
  // Round robin, the default, is left out like every other default.
  auto plain =
      std::find_if(list.begin(), list.end(), [](const Json& t) { return t["name"] == "plain"; });
  ASSERT_NE(plain, list.end());
  EXPECT_FALSE(plain->contains("balance"));
  EXPECT_EQ((*quota)["targetAddrs"], Json({"127.0.0.1:7", "127.0.0.2:7"}));
}

// Catches an import that loses a field (the access lists among them), an id, or a task on the way
// from one gateway to another.
TEST_F(TransferHandlersTest, RoundTripIntoEmptyGateway) {
  auto ports = distinctPorts(3);
  ASSERT_EQ(ports.size(), 3u);
  add(panel_, entry("a", ports[0], "127.0.0.1:9"));
  add(panel_, {{"name", "b"},
               {"listenPort", ports[1]},
               {"targetAddr", "127.0.0.1:7,127.0.0.3:7"},
               {"quotaBytes", 1},
               {"quotaResetDay", 28},
               {"balance", "failover"}});
  add(panel_, {{"name", "c"},
               {"listenPort", ports[2]},
               {"targetAddr", "[::1]:80"},
               {"expiresAt", "2031-05-06"},
               {"maxConnsPerClient", 7},
               {"allowList", {"10.0.0.0/8", "2001:db8::/32"}},
               {"denyList", {"10.1.2.3"}},
               {"proxyProtocol", "off"}});

  test::PanelHarness other;
  ASSERT_TRUE(other.login());
  // The second gateway is empty, so skip mode has nothing to skip and all three tasks must be
  // added.
  Json answer = importFile(other, "skip", exported(panel_));
  EXPECT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["data"]["added"], 3);
  // The ids are part of the entries compared, so a task that goes to a free port must keep the id
  // it has in the file.
  EXPECT_EQ(Json(savedTasks(other)).dump(), Json(savedTasks(panel_)).dump());
  const Json listed = other.call("GET", "/api/tasks")["data"];
  // Keys left out of the file show up in the list as their defaults: a client cap of 0 and
  // roundrobin. Imported tasks arrive stopped, so both gateways can hold the same listen ports
  // without competing for them.
  for (const auto& task : listed) {
    EXPECT_EQ(task["status"], "stopped");
    EXPECT_EQ(task["maxConnsPerClient"], task["name"] == "c" ? 7 : 0);
    EXPECT_EQ(task["balance"], task["name"] == "b" ? "failover" : "roundrobin");
  }
  // The access lists and the PROXY choice travel with the file and are the imported task's own
  // (the list's order is not the order of adding).
  auto c = std::find_if(listed.begin(), listed.end(), [](const Json& t) { return t["name"] == "c"; });
  ASSERT_NE(c, listed.end());
  EXPECT_EQ((*c)["allowList"], Json({"10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_EQ((*c)["denyList"], Json({"10.1.2.3"}));
  EXPECT_EQ((*c)["proxyProtocol"], "off");
  EXPECT_NE(other.console().out().find("📥 导入任务: 添加 3 个，替换 0 个，跳过 0 个，失败 0 个"),
            std::string::npos);
}

// Catches a preview that adds, replaces or saves anything, or plans collisions wrongly.
TEST_F(TransferHandlersTest, PreviewChangesNothing) {
  auto ports = distinctPorts(2);
  ASSERT_EQ(ports.size(), 2u);
  const std::string existing = add(panel_, entry("old", ports[0], "127.0.0.1:9"));
  // The file and the list are both kept, since a change made in memory without a save would show
  // only in the list.
  const std::string before = fileText(panel_);
  const Json listedBefore = panel_.call("GET", "/api/tasks")["data"];

  // Each entry meets a different situation. "clash" wants the port of "old", so the plan leaves
  // the choice open and names the existing task; "new" takes a free port and is to be added;
  // "twin" repeats the port of "new" within the file and is to be skipped. That gives the 1, 1 and
  // 1 of the message.
  Json answer = importFile(
      panel_, "preview",
      file({entry("clash", ports[0], "127.0.0.1:1"), entry("new", ports[1], "127.0.0.1:2"),
            entry("twin", ports[1], "127.0.0.1:3")}));
  ASSERT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["message"], "将添加 1 个任务，1 个端口冲突，1 个文件内重复");
  const Json& steps = answer["data"]["tasks"];
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]["action"], "choose");
  EXPECT_EQ(steps[0]["conflict"], "existing");
  EXPECT_EQ(steps[0]["existingId"], existing);
  EXPECT_EQ(steps[0]["existingName"], "old");
  EXPECT_EQ(steps[1]["action"], "add");
  EXPECT_EQ(steps[1]["conflict"], "");
  EXPECT_EQ(steps[2]["action"], "skip");
  EXPECT_EQ(steps[2]["conflict"], "file");
  EXPECT_EQ(fileText(panel_), before);
  EXPECT_EQ(panel_.call("GET", "/api/tasks")["data"].dump(), listedBefore.dump());
}

// Catches skip that replaces, replace that adds a second task on the port or drops the old id
// (and with it the traffic history), an in-file twin that wins over the first, or a replaced
// task left running.
TEST_F(TransferHandlersTest, SkipAndReplaceCollisions) {
  // The same three entries go through both modes. Under skip, "clash" yields to the existing task
  // and "twin" to "new", so 2 are skipped and none replaced. Under replace, "clash" takes over the
  // existing task, but "twin" is still skipped, because replacing applies to tasks already there
  // and not to an earlier entry of the same file. One task is added either way.
  struct Case {
    const char* mode;
    const char* nameOnClashPort;
    std::size_t replaced;
    std::size_t skipped;
  } cases[] = {
      {"skip", "old", 0, 2},
      {"replace", "clash", 1, 1},
  };
  for (const Case& c : cases) {
    test::PanelHarness panel;
    ASSERT_TRUE(panel.login());
    test::TcpServer target(test::echo);
    auto ports = distinctPorts(2);
    ASSERT_EQ(ports.size(), 2u);
    const std::string existing = add(panel, entry("old", ports[0], target.address()));
    // The old task is running when the import arrives, so replace has a live listener to stop and
    // skip has one to leave alone.
    ASSERT_EQ(post(panel, "/api/task/start", {{"id", existing}})["success"], true);

    // The first entry brings an id of its own, which replace must not take over: the old task's id
    // stays on that port.
    Json imported = file({{{"id", "task_from_elsewhere"},
                           {"name", "clash"},
                           {"listenPort", ports[0]},
                           {"targetAddr", "127.0.0.1:1"},
                           {"quotaBytes", 77}},
                          entry("new", ports[1], "127.0.0.1:2"),
                          entry("twin", ports[1], "127.0.0.1:3")});
    Json answer = importFile(panel, c.mode, imported);
    ASSERT_EQ(answer["success"], true) << c.mode << answer.dump();
    EXPECT_EQ(answer["data"]["added"], 1) << c.mode;
    EXPECT_EQ(answer["data"]["replaced"], c.replaced) << c.mode;
    EXPECT_EQ(answer["data"]["skipped"], c.skipped) << c.mode;

    // Keyed by port, so two tasks on one port would collapse into one here; the count of saved
    // entries at the end of the loop catches that.
    std::map<std::string, Json> byPort;
    const Json listed = panel.call("GET", "/api/tasks")["data"];
    for (const auto& task : listed) byPort[task["listenPort"]] = task;
    ASSERT_EQ(byPort.size(), 2u) << c.mode;
    EXPECT_EQ(byPort[ports[0]]["id"], existing) << c.mode;
    EXPECT_EQ(byPort[ports[0]]["name"], c.nameOnClashPort) << c.mode;
    EXPECT_EQ(byPort[ports[1]]["name"], "new") << c.mode;
    if (std::string(c.mode) == "replace") {
      EXPECT_EQ(byPort[ports[0]]["status"], "stopped");
      EXPECT_EQ(byPort[ports[0]]["quotaBytes"], 77);
      EXPECT_EQ(byPort[ports[0]]["targetAddr"], "127.0.0.1:1");
      EXPECT_NE(panel.console().out().find("⏹ 任务已停止(导入替换): old"),
                std::string::npos);
      EXPECT_NE(
          panel.console().out().find("🔁 导入替换: old -> [clash] " + ports[0] + " -> 127.0.0.1:1"),
          std::string::npos);
      // The old run let go of its port: the new task can start on it.
      EXPECT_EQ(post(panel, "/api/task/start", {{"id", existing}})["success"], true);
    } else {
      EXPECT_EQ(byPort[ports[0]]["status"], "running");
    }
    EXPECT_EQ(savedTasks(panel).size(), 2u) << c.mode;
  }
}

// Catches an import that other open panels never hear of, a replace announced as a second task,
// or a preview that announces anything.
TEST_F(TransferHandlersTest, ImportAnnouncesEachChange) {
  auto ports = distinctPorts(2);
  ASSERT_EQ(ports.size(), 2u);
  auto sub = std::make_shared<SSEClient>("transfer-test");
  panel_.manager().events().addSubscriber(sub);
  std::vector<TaskEventPtr> events;
  // Drains the channel into events until count have been gathered, leaving out log events. The
  // outcome of the wait is not passed on, so the size is checked after the call; one drain can
  // also take in more than count, and that check then reports the surplus.
  auto collect = [&](std::size_t count) {
    test::waitFor([&] {
      while (auto event = sub->channel.tryPop()) {
        if ((*event)->Type != "log") events.push_back(*event);
      }
      return events.size() >= count;
    });
  };
  // Subscribed first and the add's own event awaited: events go out on their own thread, so one
  // still queued when a later subscriber joins would reach it too.
  add(panel_, entry("old", ports[0], "127.0.0.1:9"));
  collect(1);
  ASSERT_EQ(events.size(), 1u);
  events.clear();
  // The entry for the free port comes before the colliding one, and the expected events follow the
  // file's order: "new" is created, then "old" is deleted and "clash" created. Two entries thus
  // make three events.
  const Json imported =
      file({entry("new", ports[1], "127.0.0.1:2"), entry("clash", ports[0], "127.0.0.1:1")});
  // Previewed first with the same file: an event from the preview would be queued ahead of the
  // import's and upset the expected list.
  ASSERT_EQ(importFile(panel_, "preview", imported)["success"], true);
  ASSERT_EQ(importFile(panel_, "replace", imported)["success"], true);
  collect(3);
  panel_.manager().events().removeSubscriber(sub->id);
  const std::vector<std::array<std::string, 3>> expected = {{"create", "导入任务", "new"},
                                                            {"delete", "任务已被导入替换", "old"},
                                                            {"create", "导入任务", "clash"}};
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(events[k]->Type, expected[k][0]) << k;
    EXPECT_EQ(events[k]->Message, expected[k][1]) << k;
    ASSERT_TRUE(events[k]->Task) << k;
    EXPECT_EQ(events[k]->Task->Name, expected[k][2]) << k;
  }
}

// Catches a broken, foreign or oversized file, a bad request or an unauthenticated one that
// changes anything or is refused without its reason.
TEST_F(TransferHandlersTest, RefusalsTable) {
  auto ports = distinctPorts(2);
  ASSERT_EQ(ports.size(), 2u);
  add(panel_, entry("kept", ports[0], "127.0.0.1:9"));
  const std::string before = fileText(panel_);
  // A valid entry on a free port. Placed ahead of a broken one, it shows that a single bad entry
  // refuses the whole file and that the good one is not added either.
  const Json good = entry("new", ports[1], "127.0.0.1:2");
  Json many = Json::array();
  // The bound is inclusive, which makes one entry more than the limit: 5001 for a limit of 5000,
  // as the expected message says. All are copies on one port, yet the answer must name the count,
  // not the duplicates.
  for (std::size_t k = 0; k <= kMaxImportTasks; ++k) many.push_back(good);
  // The file field may be an object or a string holding JSON: a cut-off string is refused as no
  // JSON object, while the text of the gateway's own task file parses and fails on its format.
  // Messages count entries from 1, so a bad second entry is named as 2. In the last row a pad of 2
  // << 20 characters, 2,097,152, makes an otherwise valid request too big.
  struct Case {
    const char* label;
    std::string method;
    std::string target;
    std::string body;
    // When empty, only the beginning of the answer is checked, as for the reset day of 40.
    std::string message;
  } cases[] = {
      {"body not JSON", "POST", "/api/tasks/import", "{mode", "参数错误"},
      {"GET import", "GET", "/api/tasks/import", "", "方法不允许"},
      {"POST export", "POST", "/api/tasks/export", "", "方法不允许"},
      {"bad mode", "POST", "/api/tasks/import",
       Json{{"mode", "merge"}, {"file", file({good})}}.dump(),
       "导入方式无效（应为 preview、skip 或 replace）"},
      {"no file", "POST", "/api/tasks/import", R"({"mode":"skip"})", "缺少导入文件"},
      {"file text not JSON", "POST", "/api/tasks/import",
       Json{{"mode", "skip"}, {"file", "{\"format\":"}}.dump(),
       "导入文件无效: 文件不是有效的JSON对象"},
      {"file an array", "POST", "/api/tasks/import",
       Json{{"mode", "skip"}, {"file", Json::array()}}.dump(),
       "导入文件无效: 文件不是有效的JSON对象"},
      {"foreign format", "POST", "/api/tasks/import",
       Json{{"mode", "skip"}, {"file", {{"format", "other"}, {"version", 1}, {"tasks", {good}}}}}
           .dump(),
       "导入文件无效: 不是任务导出文件（format 应为 portfwd-tasks）"},
      {"tasks.json itself", "POST", "/api/tasks/import",
       Json{{"mode", "skip"}, {"file", before}}.dump(),
       "导入文件无效: 不是任务导出文件（format 应为 portfwd-tasks）"},
      {"wrong version", "POST", "/api/tasks/import",
       Json{{"mode", "skip"},
            {"file", {{"format", "portfwd-tasks"}, {"version", 2}, {"tasks", {good}}}}}
           .dump(),
       "导入文件无效: 不支持的导出文件版本（应为 1）"},
      {"no task list", "POST", "/api/tasks/import",
       Json{{"mode", "skip"}, {"file", {{"format", "portfwd-tasks"}, {"version", 1}}}}.dump(),
       "导入文件无效: 文件中没有任务列表"},
      {"empty list", "POST", "/api/tasks/import",
       Json{{"mode", "skip"}, {"file", file(Json::array())}}.dump(), "导入文件中没有任务"},
      {"port out of range", "POST", "/api/tasks/import",
       Json{{"mode", "skip"}, {"file", file({good, entry("x", "99999", "127.0.0.1:1")})}}.dump(),
       "导入文件无效: 第 2 个任务无效: 端口号无效: 99999"},
      {"name a number", "POST", "/api/tasks/import",
       Json{{"mode", "skip"},
            {"file", file({{{"name", 5}, {"listenPort", ports[1]}, {"targetAddr", "a:1"}}})}}
           .dump(),
       "导入文件无效: 第 1 个任务无效: 字段类型错误"},
      {"entry not an object", "POST", "/api/tasks/import",
       Json{{"mode", "skip"}, {"file", file({good, 7})}}.dump(),
       "导入文件无效: 第 2 个任务无效: 不是任务对象"},
      {"no target", "POST", "/api/tasks/import",
       Json{{"mode", "skip"}, {"file", file({{{"name", "x"}, {"listenPort", ports[1]}}})}}.dump(),
       "导入文件无效: 第 1 个任务无效: 信息不完整"},
      {"reset day out of range", "POST", "/api/tasks/import",
       Json{{"mode", "replace"},
            {"file", file({{{"name", "x"},
                            {"listenPort", ports[1]},
                            {"targetAddr", "a:1"},
                            {"quotaResetDay", 40}}})}}
           .dump(),
       ""},
      {"negative rate", "POST", "/api/tasks/import",
       Json{{"mode", "skip"},
            {"file", file({{{"name", "x"},
                            {"listenPort", ports[1]},
                            {"targetAddr", "a:1"},
                            {"rateLimit", -1}}})}}
           .dump(),
       "导入文件无效: 第 1 个任务无效: 速率限制无效"},
      {"fractional per-client cap", "POST", "/api/tasks/import",
       Json{{"mode", "skip"},
            {"file", file({{{"name", "x"},
                            {"listenPort", ports[1]},
                            {"targetAddr", "a:1"},
                            {"maxConnsPerClient", 1.5}}})}}
           .dump(),
       "导入文件无效: 第 1 个任务无效: 单客户端连接上限无效"},
      {"bad access entry", "POST", "/api/tasks/import",
       Json{{"mode", "skip"},
            {"file", file({{{"name", "x"},
                            {"listenPort", ports[1]},
                            {"targetAddr", "a:1"},
                            {"denyList", {"10.0.0.0/40"}}}})}}
           .dump(),
       "导入文件无效: 第 1 个任务无效: 访问列表条目无效: 10.0.0.0/40"},
      {"unknown balance", "POST", "/api/tasks/import",
       Json{{"mode", "skip"},
            {"file", file({{{"name", "x"},
                            {"listenPort", ports[1]},
                            {"targetAddr", "a:1"},
                            {"balance", "random"}}})}}
           .dump(),
       "导入文件无效: 第 1 个任务无效: 负载均衡策略无效: random"},
      {"too many tasks", "POST", "/api/tasks/import",
       Json{{"mode", "skip"}, {"file", file(many)}}.dump(),
       "导入文件无效: 任务过多（5001 个，最多 5000 个）"},
      {"too big", "POST", "/api/tasks/import",
       Json{{"mode", "skip"}, {"file", file({good})}, {"pad", std::string(2 << 20, 'x')}}.dump(),
       "导入文件过大"},
  };
  for (const Case& c : cases) {
    auto r = panel_.request(c.method, c.target, c.body);
    ASSERT_TRUE(r) << c.label;
    Json answer = Json::parse(r->body, nullptr, false);
    EXPECT_EQ(answer["success"], false) << c.label << r->body;
    if (c.message.empty()) {
      EXPECT_TRUE(answer["message"].get<std::string>().starts_with(
          "导入文件无效: 第 1 个任务无效: 流量配额或到期设置无效"))
          << c.label << r->body;
    } else {
      EXPECT_EQ(answer["message"], c.message) << c.label;
    }
    // Both the file and the list in memory must be as they were, with the one task added at the
    // start.
    EXPECT_EQ(fileText(panel_), before) << c.label;
    EXPECT_EQ(panel_.call("GET", "/api/tasks")["data"].size(), 1u) << c.label;
  }

  // Without a session neither route answers with tasks or takes a file.
  const std::string cookie = panel_.cookie();
  panel_.setCookie("");
  for (const char* method : {"GET", "POST"}) {
    const std::string target =
        std::string(method) == "GET" ? "/api/tasks/export" : "/api/tasks/import";
    // Both routes are sent the body of a valid import, so the missing session is what the refusal
    // is about.
    auto r = panel_.request(method, target, Json{{"mode", "skip"}, {"file", file({good})}}.dump());
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->body, "{\"success\":false,\"message\":\"未登录\"}\n") << method;
  }
  panel_.setCookie(cookie);
  EXPECT_EQ(fileText(panel_), before);
}

}  // namespace
}  // namespace pf
