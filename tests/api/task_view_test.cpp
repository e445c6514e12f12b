#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/task_view_handler.h"
#include "api/view_gateway.h"
#include "tasks/idle_task.h"

namespace pf {
namespace {

using Json = nlohmann::ordered_json;
using test::fullView;
using test::Gateway;
using test::PanelHarness;
using test::tasksById;
using test::ViewClient;
using test::ViewTasks;

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Catches counters of a running task sent as a whole record (the refresh would carry every card
// that moves), a counter column missing or out of its named order, and the answer's keys in
// another order than the page reads them.
TEST(TaskViewAnswers, TrafficMovesOnlyTheCounterColumns) {
  Gateway gateway;
  gateway.add("a", "alpha");
  gateway.add("b", "beta");
  gateway.start("a");
  ViewClient client;
  const Json first = client.refresh(gateway.panel());
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(keysOf(first),
            (std::vector<std::string>{"epoch", "version", "full", "total", "running", "matched",
                                      "tasks", "removed", "counterFields", "counters"}));
  EXPECT_EQ(first.at("counterFields"),
            Json::parse(R"(["id","tcpConnections","udpConnections","bytesSent",
      "bytesRecv","quotaUsed","clientCapRefused","accessRefused"])"));
  EXPECT_EQ(first.at("total"), 2);
  EXPECT_EQ(first.at("running"), 1);
  EXPECT_EQ(first.at("matched"), 2);
  gateway.traffic("a", 5000);
  const Json delta = client.refresh(gateway.panel());
  ASSERT_TRUE(delta.is_object());
  EXPECT_EQ(delta.at("full"), false);
  EXPECT_EQ(delta.at("tasks"), Json::array());
  EXPECT_EQ(delta.at("removed"), Json::array());
  ASSERT_EQ(delta.at("counters").size(), 1u);
  const Json& row = delta.at("counters").at(0);
  EXPECT_EQ(row.at(0), gateway.id("a"));
  EXPECT_EQ(row.at(3), 5000);
  EXPECT_EQ(row.at(4), 5000);
  EXPECT_EQ(row.at(5), 10000);
  // Nothing moved since: the next delta is empty.
  const Json idle = client.refresh(gateway.panel());
  EXPECT_EQ(idle.at("counters"), Json::array());
  EXPECT_GT(idle.at("version").get<std::uint64_t>(), delta.at("version").get<std::uint64_t>());
}

// Catches an idle gateway whose delta grows with its task count: with 500 tasks, nothing changed
// means empty arrays in a few hundred bytes.
TEST(TaskViewAnswers, IdleDeltaStaysSmall) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login());
  for (int i = 0; i < 500; ++i)
    test::restoreIdleTask(panel.manager(), "t" + std::to_string(i), std::to_string(20000 + i));
  ViewClient client;
  ASSERT_TRUE(client.refresh(panel).is_object());
  const auto answer = panel.request("GET", client.target());
  ASSERT_TRUE(answer);
  const Json data = Json::parse(answer->body).at("data");
  EXPECT_EQ(data.at("full"), false);
  EXPECT_EQ(data.at("total"), 500);
  EXPECT_EQ(data.at("tasks"), Json::array());
  EXPECT_EQ(data.at("counters"), Json::array());
  EXPECT_LT(answer->body.size(), 400u) << answer->body;
}

// Catches a delta answered against numbers the caller cannot hold: another process's epoch, no
// epoch, a version the server never gave, one older than the last removal kept; each must be a
// full answer with empty delta arrays.
TEST(TaskViewAnswers, UnanswerableSinceGivesTheFullList) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login());
  auto& registry = panel.manager().registry();
  test::restoreIdleTask(panel.manager(), "kept", "20001");
  const Json first = panel.call("GET", "/api/tasks/view").at("data");
  const std::string epoch = first.at("epoch");
  const std::uint64_t version = first.at("version");
  test::restoreIdleTask(panel.manager(), "gone", "20002");
  ASSERT_FALSE(registry.removeTask("gone").refusal);
  const std::string since = "&since=" + std::to_string(version);
  // Still answerable: a delta naming the removal.
  const Json delta = panel.call("GET", "/api/tasks/view?epoch=" + epoch + since).at("data");
  EXPECT_EQ(delta.at("full"), false);
  EXPECT_EQ(delta.at("removed"), Json::array({"gone"}));

  const struct {
    const char* what;
    std::string query;
  } rows[] = {
      {"no epoch", "?since=" + std::to_string(version)},
      {"another epoch", "?epoch=0123456789abcdef" + since},
      {"an empty epoch", "?epoch=" + since},
      {"an epoch without since", "?epoch=" + epoch},
      {"a version not given yet",
       "?epoch=" + epoch + "&since=" + std::to_string(version + 1000000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Json data = panel.call("GET", "/api/tasks/view" + row.query).at("data");
    EXPECT_EQ(data.at("full"), true);
    EXPECT_EQ(tasksById(data.at("tasks")).size(), 1u);
    EXPECT_EQ(data.at("removed"), Json::array());
    EXPECT_EQ(data.at("counters"), Json::array());
  }
  // More removals than are kept: the first ones' tombstones are dropped.
  for (std::size_t i = 0; i <= TaskTombstones::kDefaultCapacity; ++i) {
    test::restoreIdleTask(panel.manager(), "churn", "20003");
    ASSERT_FALSE(registry.removeTask("churn").refusal);
  }
  const Json old = panel.call("GET", "/api/tasks/view?epoch=" + epoch + since).at("data");
  EXPECT_EQ(old.at("full"), true);
  EXPECT_EQ(old.at("removed"), Json::array());
}

// Catches a task whose version dates from when it was made rather than from when the registry
// took it in (a task file's load, an import): a caller that asked in between never learns of it.
TEST(TaskViewAnswers, ATaskListedAfterAnAnswerIsNewToIt) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login());
  TaskInfo info;
  info.ID = "late";
  info.Name = "late";
  info.ListenPort = "20001";
  info.TargetAddr = "127.0.0.1:9";
  auto task = std::make_shared<ForwardTask>(info);
  ViewClient client;
  ASSERT_TRUE(client.refresh(panel).is_object());
  panel.manager().registry().restoreTask(task);
  const Json delta = client.refresh(panel);
  ASSERT_TRUE(delta.is_object());
  EXPECT_EQ(delta.at("full"), false);
  EXPECT_EQ(client.tasks(), fullView(panel, ""));
  EXPECT_EQ(client.tasks().size(), 1u);
}

// Catches a delta that loses a change made while it was being answered (a version read after the
// tasks, counters compared by two answers at once): three callers refresh while each of 1,000
// tasks changes once (counters, a health verdict, an edit, a removal, in turn), none superseded
// by a later change; once all is quiet, one more delta brings each caller to the full list.
TEST(TaskViewAnswers, CallersRefreshingDuringChangesEndEqual) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login());
  auto& registry = panel.manager().registry();
  std::vector<std::shared_ptr<ForwardTask>> tasks;
  for (int i = 0; i < 1000; ++i) {
    tasks.push_back(
        test::restoreIdleTask(panel.manager(), "t" + std::to_string(i), std::to_string(20000 + i)));
  }
  std::atomic<bool> quiet{false};
  std::vector<ViewClient> clients(3);
  for (ViewClient& client : clients) ASSERT_TRUE(client.refresh(panel).is_object());
  std::vector<std::thread> callers;
  for (ViewClient& client : clients) {
    callers.emplace_back([&] {
      for (int round = 0; round < 100000 && !quiet; ++round) client.refresh(panel);
    });
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    ForwardTask& task = *tasks[i];
    switch (i % 4) {
      case 0:
        task.traffic()->BytesSent += 1400;
        break;
      case 1:
        task.setHealth("unhealthy");
        break;
      case 2: {
        TaskEdit edit;
        edit.id = task.id();
        edit.name = "renamed";
        edit.listenPort = task.state().listenPort;
        edit.targetAddr = "127.0.0.1:9";
        registry.editTask(edit);
        break;
      }
      default:
        registry.removeTask(task.id());
        break;
    }
    // Spread over many answers, so that changes land while answers read the tasks.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  quiet = true;
  for (auto& caller : callers) caller.join();
  const ViewTasks full = fullView(panel, "");
  for (ViewClient& client : clients) {
    const Json data = client.refresh(panel);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data.at("full"), false);
    EXPECT_EQ(client.tasks(), full);
  }
}

// Catches parameters read loosely (a sign, a fraction, an overflow, a broken encoding, a search
// past 200 characters taken as some other request) and the route answering outside the guard.
TEST(TaskViewAnswers, BadParametersAreRefused) {
  PanelHarness panel;
  const auto unauthenticated = panel.request("GET", "/api/tasks/view");
  const auto listUnauthenticated = panel.request("GET", "/api/tasks");
  ASSERT_TRUE(unauthenticated && listUnauthenticated);
  EXPECT_EQ(unauthenticated->response.result_int(), listUnauthenticated->response.result_int());
  EXPECT_EQ(unauthenticated->body, listUnauthenticated->body);
  ASSERT_TRUE(panel.login());

  std::string han200, han201;
  for (int i = 0; i < 200; ++i) han200 += "\xE4\xBB\xBB";
  han201 = han200 + "\xE4\xBB\xBB";
  const struct {
    const char* what;
    std::string target;
    const char* refusal;  // null: answered
  } rows[] = {
      {"since as a word", "/api/tasks/view?epoch=x&since=abc", "参数错误"},
      {"since negative", "/api/tasks/view?epoch=x&since=-1", "参数错误"},
      {"since with a sign", "/api/tasks/view?epoch=x&since=%2B5", "参数错误"},
      {"since empty", "/api/tasks/view?epoch=x&since=", "参数错误"},
      {"since a fraction", "/api/tasks/view?epoch=x&since=1.5", "参数错误"},
      {"since past 64 bits", "/api/tasks/view?epoch=x&since=18446744073709551616", "参数错误"},
      {"since broken encoding", "/api/tasks/view?since=%zz", "参数错误"},
      {"epoch broken encoding", "/api/tasks/view?epoch=%z1&since=1", "参数错误"},
      {"search broken encoding", "/api/tasks/view?q=%4", "参数错误"},
      {"search of 201 letters", "/api/tasks/view?q=" + std::string(201, 'a'), "参数错误"},
      {"search of 201 Chinese characters", "/api/tasks/view?q=" + test::percentEncode(han201),
       "参数错误"},
      {"search of 200 letters", "/api/tasks/view?q=" + std::string(200, 'a'), nullptr},
      {"search of 200 Chinese characters", "/api/tasks/view?q=" + test::percentEncode(han200),
       nullptr},
      {"search of 200 letters within spaces", "/api/tasks/view?q=++" + std::string(200, 'a') + "++",
       nullptr},
      {"since at the 64-bit edge", "/api/tasks/view?epoch=x&since=18446744073709551615", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Json answer = panel.call("GET", row.target);
    if (row.refusal) {
      EXPECT_EQ(answer, (Json{{"success", false}, {"message", row.refusal}}));
    } else {
      EXPECT_EQ(answer.value("success", false), true) << answer;
    }
  }
  EXPECT_EQ(panel.call("POST", "/api/tasks/view"),
            (Json{{"success", false}, {"message", "方法不允许"}}));
}

// Catches a search that misses a field the contract names (the port, one entry of the target
// list), that tells letters' case apart, that is not trimmed, or that matches the wrong task.
TEST(TaskViewAnswers, SearchTable) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login());
  const auto put = [&](const char* id, const char* name, const char* port, const char* target,
                       std::vector<std::string> targets = {}) {
    TaskInfo info;
    info.ID = id;
    info.Name = name;
    info.ListenPort = port;
    info.TargetAddr = target;
    info.TargetAddrs = std::move(targets);
    panel.manager().registry().restoreTask(std::make_shared<ForwardTask>(info));
  };
  put("web", "Web Server", "8080", "10.0.0.5:80");
  put("game", "游戏服务器", "27015", "10.0.0.6:27015");
  put("pool", "pool", "9000", "10.0.1.1:9000", {"10.0.1.1:9000", "backup.example:9443"});
  put("dns", "dns", "5353", "[::1]:53");
  const struct {
    const char* what;
    std::string q;
    std::set<std::string> ids;
  } rows[] = {
      {"empty", "", {"web", "game", "pool", "dns"}},
      {"spaces only", "   ", {"web", "game", "pool", "dns"}},
      {"name", "server", {"web"}},
      {"name in another case", "WEB SERV", {"web"}},
      {"name in Chinese", "游戏", {"game"}},
      {"listen port", "8080", {"web"}},
      {"a part of a port", "5353", {"dns"}},
      {"target", "10.0.0.", {"web", "game"}},
      {"port in a target", "27015", {"game"}},
      {"an entry of the target list only", "BACKUP.example", {"pool"}},
      {"IPv6 target", "[::1]", {"dns"}},
      {"trimmed", "  pool\t", {"pool"}},
      {"no match", "nothing-here", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Json data =
        panel.call("GET", "/api/tasks/view?q=" + test::percentEncode(row.q)).at("data");
    std::set<std::string> ids;
    for (const auto& [id, task] : tasksById(data.at("tasks"))) ids.insert(id);
    EXPECT_EQ(ids, row.ids);
    EXPECT_EQ(data.at("matched"), row.ids.size());
    EXPECT_EQ(data.at("total"), 4);
  }
}

}  // namespace
}  // namespace pf
