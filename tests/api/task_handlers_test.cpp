/*
 * Sends requests to the panel's task endpoints and checks what came of them, both in the answer
 * and in the task list, the task file, the console log and the event stream. A test usually posts
 * a body, takes the id from the answer's data and reads the task back by that id, since an answer
 * alone does not show what was stored. The fixture owns the panel and logs in before each test
 * body, so the literal ports have to differ only within one test. Tests that start tasks through
 * the panel take a free port from the system instead. The last test builds its own panel, because
 * it needs a clock that stands still.
 */
#include "api/task_handlers.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "api/panel_harness.h"
#include "common/time_text.h"
#include "forward/engine_fixture.h"
#include "forward/loopback.h"

namespace pf {
namespace {

using Json = nlohmann::ordered_json;

// Googletest constructs a new object for each test, so a test gets its own panel and the tasks of
// one test never meet those of another.
class TaskHandlersTest : public ::testing::Test {
 protected:
  // The guard may still let every request through; a failed login is then harmless.
  void SetUp() override { panel_.login(); }

  // Refusals come back parsed like any other answer. The caller has to check "success" itself.
  Json post(const std::string& target, const Json& body) {
    return panel_.call("POST", target, body.dump());
  }
  // Returns the whole answer, not the id. A refusal carries no "data", so taking ["data"]["id"]
  // from one as a string throws and ends the test there.
  Json add(const std::string& name, const std::string& port, const std::string& target) {
    return post("/api/task/add", {{"name", name}, {"listenPort", port}, {"targetAddr", target}});
  }
  // Sends these four keys and no others, so limits, rate and policy count as not named in the
  // request. Tests that edit those build their own body.
  Json update(const std::string& id, const std::string& name, const std::string& port,
              const std::string& target) {
    return post("/api/task/update",
                {{"id", id}, {"name", name}, {"listenPort", port}, {"targetAddr", target}});
  }
  // Asks the panel anew on every call. A record kept from an earlier call is a snapshot and does
  // not follow later changes.
  Json listed() { return panel_.call("GET", "/api/tasks")["data"]; }
  // Gives null when the id is not listed, which is how DeleteRules sees that a task is gone.
  // Indexing that null yields null again, so a lost task shows up as a failed comparison.
  Json findListed(const std::string& id) {
    for (const auto& task : listed()) {
      if (task["id"] == id) return task;
    }
    return nullptr;
  }
  // The tasks array of the task file as it is now.
  Json savedTasks() {
    // Without a task file the result is null, which differs from an empty tasks array.
    auto text = panel_.taskFileText();
    if (!text) return nullptr;
    // With exceptions off, bad text parses to a discarded value, and indexing that by key throws.
    // A broken file therefore fails the test instead of passing for an empty one.
    return Json::parse(*text, nullptr, false)["tasks"];
  }
  // Polls, so a line may reach the console after the request was answered. It looks for a
  // substring, so text before or after the line does not matter.
  bool waitForLog(const std::string& line) {
    return test::waitFor([&] { return panel_.console().out().find(line) != std::string::npos; });
  }
  // Events other than log lines that reach `sub`, until `count` of them came or the wait ended.
  std::vector<TaskEventPtr> taskEvents(SSEClient& sub, std::size_t count) {
    // Events are taken off the channel, so each call begins where the one before it stopped.
    std::vector<TaskEventPtr> events;
    test::waitFor([&] {
      // Drains what is queued before looking at the count, so the result can hold more than
      // `count` events. Callers compare the exact size, which then also catches a surplus event.
      // After a time-out the result is shorter, and the same check fails.
      while (auto event = sub.channel.tryPop()) {
        if ((*event)->Type != "log") events.push_back(*event);
      }
      return events.size() >= count;
    });
    return events;
  }

  test::PanelHarness panel_;
};

// Compares the serialized text, so an additional key such as "data" or another key order fails as
// well, not just a wrong message.
void expectRefusal(const Json& answer, const std::string& message, const std::string& label) {
  EXPECT_EQ(answer.dump(), Json({{"success", false}, {"message", message}}).dump()) << label;
}

// Catches a refusal with the wrong message, one answered with a payload, or one that changes tasks.
TEST_F(TaskHandlersTest, RefusalsTable) {
  // Three tasks set the scene: "owner" holds port 20001 for the duplicate checks, "other" is the
  // task that edits try to move onto it, and "starting" is the one that may not be deleted.
  const std::string ownerId = add("owner", "20001", "127.0.0.1:1")["data"]["id"];
  const std::string otherId = add("other", "20002", "127.0.0.1:2")["data"]["id"];
  const std::string startingId = add("starting", "20003", "127.0.0.1:3")["data"]["id"];
  // Puts the task into the starting state directly in the registry, without a start request. The
  // delete row below can then rely on a task that is not stopped.
  ASSERT_TRUE(panel_.manager().registry().findTask(startingId)->markStarting());
  // Reads the list with POST where listed() uses GET. The size check proves that this form answers
  // with the tasks too, so the comparison at the end has a real starting point.
  const Json before = post("/api/tasks", Json::object())["data"];
  ASSERT_EQ(before.size(), 3u);

  struct Case {
    const char* method;
    const char* target;
    std::string body;
    std::string message;
  };
  // A body that would be accepted, on a port no task here uses. Each row built from it spoils one
  // thing, so the refusal can have no other cause.
  const Json full = {{"name", "n"}, {"listenPort", "20026"}, {"targetAddr", "127.0.0.1:9"}};
  // Works on a copy, so rows do not affect each other. A key already in the body is replaced, and
  // a new one such as "startTime" is appended.
  auto with = [&](const char* key, Json value) {
    Json body = full;
    body[key] = std::move(value);
    return body.dump();
  };
  // The target "t" is not what gets these rows refused, since tasks with that target are added
  // without complaint in other tests.
  auto edit = [&](const std::string& id, const char* port) {
    return Json{{"id", id}, {"name", "n"}, {"listenPort", port}, {"targetAddr", "t"}}.dump();
  };
  // Some rows also fix the order of the checks. An edit of the unknown "task_0" with port "http"
  // is refused for its port, so the port is checked before the task is looked up. An edit with
  // port "p" but no target is called incomplete, so missing fields come before the port. The
  // lower-case "post" row shows that the method is compared by case.
  const Case cases[] = {
      {"POST", "/api/task/add", with("name", ""), "请填写完整信息"},
      {"POST", "/api/task/add", with("listenPort", ""), "请填写完整信息"},
      {"POST", "/api/task/add", R"({"name":"n","listenPort":"20026"})", "请填写完整信息"},
      {"POST", "/api/task/add", with("listenPort", "20001"),
       "监听端口 20001 已被任务 [owner] 占用"},
      {"POST", "/api/task/add", with("name", 5), "参数错误"},
      // Only 1 to 65535 in plain decimal digits: "0" would listen on a random port, and a
      // leading zero or sign would let two texts name one port past the duplicate check.
      {"POST", "/api/task/add", with("listenPort", "0"), "端口号无效"},
      {"POST", "/api/task/add", with("listenPort", "65536"), "端口号无效"},
      {"POST", "/api/task/add", with("listenPort", "99999999999999999999"), "端口号无效"},
      {"POST", "/api/task/add", with("listenPort", "020001"), "端口号无效"},
      {"POST", "/api/task/add", with("listenPort", "+20001"), "端口号无效"},
      {"POST", "/api/task/add", with("listenPort", "-1"), "端口号无效"},
      {"POST", "/api/task/add", with("listenPort", " 20001"), "端口号无效"},
      {"POST", "/api/task/add", with("listenPort", "80a"), "端口号无效"},
      {"POST", "/api/task/add", with("listenPort", "８０"), "端口号无效"},
      {"POST", "/api/task/update", edit(otherId, "0"), "端口号无效"},
      {"POST", "/api/task/update", edit("task_0", "http"), "端口号无效"},
      {"POST", "/api/task/add", with("tcpConnections", "many"), "参数错误"},
      {"POST", "/api/task/add", with("startTime", "yesterday"), "参数错误"},
      {"POST", "/api/task/add", "", "参数错误"},
      {"GET", "/api/task/add", full.dump(), "方法不允许"},
      {"post", "/api/task/add", full.dump(), "方法不允许"},
      {"POST", "/api/task/batch", R"({"tasks":[]})", "没有任务"},
      {"POST", "/api/task/batch", R"({})", "没有任务"},
      {"POST", "/api/task/batch", R"({"tasks":[{"name":1}]})", "参数错误"},
      {"GET", "/api/task/batch", R"({"tasks":[{"name":"n"}]})", "方法不允许"},
      {"POST", "/api/task/update", edit("", "20026"), "参数不完整"},
      {"POST", "/api/task/update", R"({"id":"x","name":"n","listenPort":"p"})", "参数不完整"},
      {"POST", "/api/task/update", edit("task_0", "20026"), "任务不存在"},
      {"POST", "/api/task/update", edit(otherId, "20001"),
       "监听端口 20001 已被任务 [owner] 占用"},
      {"POST", "/api/task/update", R"({"id":7})", "参数错误"},
      {"PUT", "/api/task/update", edit(otherId, "20026"), "方法不允许"},
      {"POST", "/api/task/delete", R"({"id":"task_0"})", "任务不存在"},
      {"POST", "/api/task/delete", R"({})", "任务不存在"},
      {"POST", "/api/task/delete", R"({"id":7})", "参数错误"},
      {"POST", "/api/task/delete", Json{{"id", startingId}}.dump(), "请先停止任务再删除"},
      {"GET", "/api/task/delete", Json{{"id", ownerId}}.dump(), "方法不允许"},
  };
  // The rows share one panel. A request wrongly accepted here would leave its mark on the list
  // compared below.
  for (const auto& c : cases) {
    expectRefusal(panel_.call(c.method, c.target, c.body), c.message,
                  std::string(c.method) + " " + c.target + " " + c.body);
  }

  // Sets make the order of the list irrelevant. Whole records are compared, so a refused request
  // that altered just one field of a task is noticed too.
  std::set<std::string> beforeSet, afterSet;
  for (const auto& t : before) beforeSet.insert(t.dump());
  for (const auto& t : listed()) afterSet.insert(t.dump());
  EXPECT_EQ(afterSet, beforeSet);
}

// Catches a wrong split of a comma-separated target, blanks trimmed where they must be kept,
// or a log line that hides the target count.
TEST_F(TaskHandlersTest, AddAppliesCommaRule) {
  // A null `targetAddrs` means that the text was not split. `logTarget` is the target as the log
  // line shows it.
  struct Case {
    std::string name;
    Json body;
    std::string targetAddr;
    Json targetAddrs;
    std::string logTarget;
  };
  // In "three" the commas make four pieces. The empty one is dropped, the others are trimmed, and
  // the first becomes targetAddr. In "blanks" no piece is left after trimming, so the text stays
  // as sent with no list. "single" has no comma and keeps its blanks. "trailing" gives a list of
  // one, for which the log shows no count, as that appears only from two targets on. "listed"
  // sends the list itself and needs no split.
  const Case cases[] = {
      {"three",
       {{"targetAddr", " 127.0.0.1:1 ,127.0.0.2:2,, \t127.0.0.3:3 "}},
       "127.0.0.1:1",
       {"127.0.0.1:1", "127.0.0.2:2", "127.0.0.3:3"},
       "127.0.0.1:1 等3个"},
      {"blanks", {{"targetAddr", " , ,, "}}, " , ,, ", nullptr, " , ,, "},
      {"single",
       {{"targetAddr", "  127.0.0.1:5  "}},
       "  127.0.0.1:5  ",
       nullptr,
       "  127.0.0.1:5  "},
      {"trailing", {{"targetAddr", "127.0.0.1:6,"}}, "127.0.0.1:6", {"127.0.0.1:6"}, "127.0.0.1:6"},
      {"listed",
       {{"targetAddr", "127.0.0.1:7"}, {"targetAddrs", {"127.0.0.1:7", "127.0.0.1:8"}}},
       "127.0.0.1:7",
       {"127.0.0.1:7", "127.0.0.1:8"},
       "127.0.0.1:7 等2个"},
  };
  // The tasks stay in the panel from row to row, so each needs a port of its own or the duplicate
  // check would refuse it.
  int nextPort = 20200;
  for (const auto& c : cases) {
    Json body = c.body;
    body["name"] = c.name;
    const std::string port = std::to_string(nextPort++);
    body["listenPort"] = port;
    Json answer = post("/api/task/add", body);
    ASSERT_EQ(answer["success"], true) << c.name << answer.dump();
    EXPECT_EQ(answer["message"], "任务添加成功");
    const std::string id = answer["data"]["id"];
    // The match covers the whole id, so the index suffix that batch ids carry would fail here.
    EXPECT_TRUE(std::regex_match(id, std::regex("task_[0-9]+"))) << id;
    Json task = findListed(id);
    EXPECT_EQ(task["targetAddr"], c.targetAddr) << c.name;
    EXPECT_EQ(task["targetAddrs"], c.targetAddrs) << c.name;
    EXPECT_TRUE(
        waitForLog("✅ 添加任务: " + c.name + " (:" + port + " -> " + c.logTarget + ")"))
        << c.name;
  }
}

// Catches an add that takes id, status, the connection limit or health from the body, drops its
// counters, or drops the task's own rate.
TEST_F(TaskHandlersTest, AddSetsInitialValues) {
  // Mixes fields that the request may set with those the panel decides. The id, status, maxConns
  // and healthStatus sent here must all come back different.
  Json body = {{"id", "mine"},
               {"name", "n"},
               {"listenPort", "20014"},
               {"targetAddr", "127.0.0.1:1"},
               {"status", "running"},
               {"bytesSent", 5},
               {"bytesRecv", 6},
               {"tcpConnections", 2},
               {"maxConns", 1},
               {"rateLimit", 99},
               {"healthStatus", "healthy"},
               {"errorMessage", "old"},
               {"startTime", "2024-05-01T10:00:00.5+02:00"}};
  Json answer = post("/api/task/add", body);
  ASSERT_EQ(answer["success"], true) << answer.dump();
  const std::string id = answer["data"]["id"];
  EXPECT_NE(id, "mine");
  using namespace std::chrono;
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC, hence the 8h + 500ms. The expected text is formatted
  // in the machine's own zone, so the test holds wherever it runs.
  const SysTime start = sys_days{2024y / May / 1} + 8h + 500ms;
  // Compared as text below, so this fixes the key order and the exact set of keys as well as the
  // values. errorMessage is there because the body set one, and expiresAt is missing because it
  // did not.
  const Json expected = {{"id", id},
                         {"name", "n"},
                         {"listenPort", "20014"},
                         {"targetAddr", "127.0.0.1:1"},
                         {"targetAddrs", nullptr},
                         {"status", "stopped"},
                         {"tcpConnections", 2},
                         {"udpConnections", 0},
                         {"bytesSent", 5},
                         {"bytesRecv", 6},
                         {"startTime", formatRfc3339Local(start)},
                         {"errorMessage", "old"},
                         {"maxConns", 10000},
                         {"rateLimit", 99},
                         {"healthStatus", "unknown"},
                         {"quotaBytes", 0},
                         {"quotaResetDay", 1},
                         {"quotaUsed", 0},
                         {"maxConnsPerClient", 0},
                         {"clientCapRefused", 0},
                         {"accessRefused", 0},
                         {"balance", "roundrobin"},
                         {"udpSessionRefused", 0}};
  EXPECT_EQ(findListed(id).dump(), expected.dump());

  // This start time must come back letter for letter instead of being turned into the machine's
  // zone.
  Json zero = post("/api/task/add", {{"name", "z"},
                                     {"listenPort", "20026"},
                                     {"targetAddr", "t"},
                                     {"startTime", "0001-01-01T00:00:00Z"}});
  EXPECT_EQ(findListed(zero["data"]["id"])["startTime"], "0001-01-01T00:00:00Z");
}

// Catches a batch that stops at a bad entry, miscounts, misnames lines or numbers ids wrongly.
TEST_F(TaskHandlersTest, BatchWithMixedErrors) {
  // Of the five entries only the first is good. The second has no name, the third repeats the
  // first one's port, and the last two have invalid ports. No task held 20024 before, so the third
  // is refused only if the duplicate check sees entries added earlier in the same batch.
  Json answer =
      post("/api/task/batch",
           {{"tasks",
             {{{"name", "a"}, {"listenPort", "20024"}, {"targetAddr", "127.0.0.1:1,127.0.0.1:2"}},
              {{"name", ""}, {"listenPort", "20025"}, {"targetAddr", "127.0.0.1:1"}},
              {{"name", "c"}, {"listenPort", "20024"}, {"targetAddr", "127.0.0.1:3"}},
              {{"name", "d"}, {"listenPort", "0"}, {"targetAddr", "127.0.0.1:4"}},
              {{"name", "e"}, {"listenPort", "port"}, {"targetAddr", "127.0.0.1:5"}}}}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["message"], "成功添加 1 个任务，4 个失败");
  ASSERT_EQ(answer["data"]["added"].size(), 1u);
  const std::string id = answer["data"]["added"][0];
  // Batch ids end in an index that counts from 0, while the error lines count from 1: the third
  // entry is reported as 第3行.
  EXPECT_TRUE(std::regex_match(id, std::regex("task_[0-9]+_0"))) << id;
  EXPECT_EQ(answer["data"].dump(),
            Json({{"added", {id}}, {"errors", {"第2行: 信息不完整", "第3行: 端口 20024 已存在", "第4行: 端口号无效", "第5行: 端口号无效"}}})
                .dump());
  Json task = findListed(id);
  // A batch stores the comma text whole, without the split that a single add makes. Its health
  // status also starts empty, where a single add gives "unknown".
  EXPECT_EQ(task["targetAddr"], "127.0.0.1:1,127.0.0.1:2");
  EXPECT_EQ(task["targetAddrs"], nullptr);
  EXPECT_EQ(task["healthStatus"], "");
  EXPECT_EQ(task["maxConns"], 10000);
  EXPECT_TRUE(waitForLog("✅ 添加: a (:20024 -> 127.0.0.1:1,127.0.0.1:2)"));
  EXPECT_EQ(listed().size(), 1u);
}

// Catches empty result lists written as [] instead of null, or an all-failed batch reported as
// failure.
TEST_F(TaskHandlersTest, BatchEmptyListsAreNull) {
  // `added` and `errors` are the expected lengths of the two lists, where 0 stands for null.
  struct Case {
    Json tasks;
    std::string message;
    std::size_t added;
    std::size_t errors;
  };
  // The order of the rows matters. The second row's port 20101 is refused because the first row's
  // task still holds it. Its null entry counts as one more failed line and does not make the whole
  // body invalid, so two failures are reported.
  const Case cases[] = {
      {{{{"name", "a"}, {"listenPort", "20101"}, {"targetAddr", "t"}},
        {{"name", "b"}, {"listenPort", "20102"}, {"targetAddr", "t"}}},
       "成功添加 2 个任务",
       2,
       0},
      {{{{"name", "a"}, {"listenPort", "20101"}, {"targetAddr", "t"}}, nullptr},
       "成功添加 0 个任务，2 个失败",
       0,
       2},
  };
  for (const auto& c : cases) {
    Json answer = post("/api/task/batch", {{"tasks", c.tasks}});
    EXPECT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(answer["message"], c.message);
    // One of the two lists is empty in each row, so both keys are seen once as null and once
    // filled.
    for (auto [key, count] : {std::pair{"added", c.added}, std::pair{"errors", c.errors}}) {
      if (count == 0) {
        EXPECT_TRUE(answer["data"][key].is_null()) << key << answer.dump();
      } else {
        EXPECT_EQ(answer["data"][key].size(), count) << key << answer.dump();
      }
    }
  }
}

// Catches an edit that leaves a running task listening, restarts it, or forgets its log lines.
TEST_F(TaskHandlersTest, EditStopsRunningTask) {
  test::TcpServer target(test::echo);
  // This task really listens, so the port has to be free on the machine. A fixed number will do
  // only where no task is started.
  const std::string port = std::to_string(test::freeTcpUdpPort());
  const std::string id = add("old", port, target.address())["data"]["id"];
  ASSERT_EQ(post("/api/task/start", {{"id", id}})["success"], true);
  ASSERT_EQ(findListed(id)["status"], "running");

  // Port and target stay the same and only the name changes, which is already enough to stop a
  // running task.
  Json answer = update(id, "new", port, target.address());
  EXPECT_EQ(answer.dump(),
            Json({{"success", true}, {"message", "任务更新成功，任务已停止，请手动启动"}}).dump());
  Json task = findListed(id);
  EXPECT_EQ(task["status"], "stopped");
  EXPECT_EQ(task["name"], "new");
  // The stop is logged under the old name, and the update line then gives both names.
  EXPECT_TRUE(waitForLog("⏹ 任务已停止(编辑中): old"));
  EXPECT_TRUE(waitForLog("✏️ 更新任务: old -> [new] " + port + " -> " + target.address()));
  // The listener may still accept for a moment after the answer, so this retries until a
  // connection fails. Each connection that does succeed is closed again before the next try.
  EXPECT_TRUE(test::waitFor([&] {
    int fd = test::connectTcp(static_cast<std::uint16_t>(std::stoi(port)), false, 500);
    if (fd >= 0) test::closeSocket(fd);
    return fd < 0;
  }));
  // The task is already stopped, so the message has no second half. That also shows that the edit
  // did not start it again.
  EXPECT_EQ(update(id, "newer", port, target.address())["message"], "任务更新成功");
}

// Catches an edit refused for keeping its own port, or one that keeps an old target list.
TEST_F(TaskHandlersTest, EditTable) {
  // Begins with a list of two targets, so the first row, which names a single one, shows whether
  // the old list goes away.
  const std::string id = add("t", "20101", "127.0.0.1:1,127.0.0.1:2")["data"]["id"];
  // Puts another port in the registry, so the duplicate check has a second task to compare with
  // while the first keeps or changes its own.
  add("other", "20102", "127.0.0.1:9");
  struct Case {
    std::string port;
    std::string target;
    std::string targetAddr;
    Json targetAddrs;
  };
  // The rows edit the same task one after another. The first keeps port 20101 and must drop the
  // list, the second moves to 20103 and splits into a trimmed list, and the third goes back to one
  // target, whose blanks are kept.
  const Case cases[] = {
      {"20101", "127.0.0.1:3", "127.0.0.1:3", nullptr},
      {"20103", " 127.0.0.1:4 , 127.0.0.1:5", "127.0.0.1:4", {"127.0.0.1:4", "127.0.0.1:5"}},
      {"20103", " 127.0.0.1:6 ", " 127.0.0.1:6 ", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update(id, "t", c.port, c.target)["message"], "任务更新成功") << c.target;
    Json task = findListed(id);
    EXPECT_EQ(task["listenPort"], c.port);
    EXPECT_EQ(task["targetAddr"], c.targetAddr) << c.target;
    EXPECT_EQ(task["targetAddrs"], c.targetAddrs) << c.target;
  }
}

// Catches deleting a running task, refusing a failed one, or an edit that resets its error state.
TEST_F(TaskHandlersTest, DeleteRules) {
  test::TcpServer target(test::echo);
  const std::string running =
      add("run", std::to_string(test::freeTcpUdpPort()), target.address())["data"]["id"];
  ASSERT_EQ(post("/api/task/start", {{"id", running}})["success"], true);
  expectRefusal(post("/api/task/delete", {{"id", running}}), "请先停止任务再删除", "running");
  EXPECT_EQ(findListed(running)["status"], "running");

  // A port text that is no port, as an older task file may hold, makes both listeners fail.
  const std::string failed = "task_from_file";
  {
    TaskInfo info;
    info.ID = failed;
    info.Name = "bad";
    info.ListenPort = "no-port";
    info.TargetAddr = "127.0.0.1:1";
    info.Status = TaskStatus::Stopped;
    // Placed straight into the registry, because the add endpoint refuses such a port as 端口号无效 and
    // the task could not be made that way.
    panel_.manager().registry().restoreTask(std::make_shared<ForwardTask>(info));
  }
  // The refused start leaves a trace: the task goes to "error" with a message, which is the state
  // the edit and the delete below need.
  EXPECT_EQ(post("/api/task/start", {{"id", failed}})["success"], false);
  ASSERT_EQ(findListed(failed)["status"], "error");
  EXPECT_TRUE(findListed(failed).contains("errorMessage"));
  // The edit supplies a valid port but starts nothing, so port 1 is never opened. The status stays
  // "error" and only the message is cleared. The answer has no word of a stop, as the task was not
  // running.
  EXPECT_EQ(update(failed, "bad", "1", "127.0.0.1:1")["message"], "任务更新成功");
  EXPECT_EQ(findListed(failed)["status"], "error");
  EXPECT_FALSE(findListed(failed).contains("errorMessage"));

  // A failed task can be deleted at once, without the stop that a running one needs first.
  EXPECT_EQ(post("/api/task/delete", {{"id", failed}}).dump(),
            Json({{"success", true}, {"message", "任务已删除"}}).dump());
  EXPECT_TRUE(findListed(failed).is_null());
  EXPECT_TRUE(waitForLog("🗑 删除任务: bad"));
  ASSERT_EQ(post("/api/task/stop", {{"id", running}})["success"], true);
  // A deleted task and its last run must be freed, not kept alive by each other.
  std::weak_ptr<ForwardTask> deleted = panel_.manager().registry().findTask(running);
  // An id that was not found would give an empty pointer, and the wait at the end would then pass
  // without proving anything.
  ASSERT_FALSE(deleted.expired());
  EXPECT_EQ(post("/api/task/delete", {{"id", running}})["success"], true);
  EXPECT_EQ(listed(), Json::array());
  // Whatever still refers to the task may let go of it after the answer, hence the polling.
  EXPECT_TRUE(test::waitFor([&] { return deleted.expired(); }));
}

// Catches an empty list written as null and records missing any of their public keys.
TEST_F(TaskHandlersTest, ListForms) {
  // Uses the raw body instead of parsed JSON, so the exact bytes are checked, including the
  // newline at the end.
  auto empty = panel_.request("GET", "/api/tasks");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "{\"success\":true,\"message\":\"\",\"data\":[]}\n");
  add("n", "20101", "127.0.0.1:1");
  Json tasks = listed();
  ASSERT_EQ(tasks.size(), 1u);
  // Iteration follows the order in which the keys were written, so the comparison covers their
  // order as well as their names.
  std::vector<std::string> keys;
  for (const auto& item : tasks[0].items()) keys.push_back(item.key());
  // errorMessage and expiresAt are not among these. This task has neither, and a record carries
  // them only when they are set.
  const std::vector<std::string> expected = {
      "id",          "name",         "listenPort",     "targetAddr",
      "targetAddrs", "status",       "tcpConnections", "udpConnections",
      "bytesSent",   "bytesRecv",    "startTime",      "maxConns",
      "rateLimit",   "healthStatus", "quotaBytes",     "quotaResetDay",
      "quotaUsed",   "maxConnsPerClient", "clientCapRefused", "accessRefused", "balance",
      "udpSessionRefused"};
  EXPECT_EQ(keys, expected);
}

// Catches missing or misnamed create and delete events, or an edit that sends a task event.
TEST_F(TaskHandlersTest, EventsReachSubscribers) {
  // Subscribed before the first add, so that its create event cannot be missed.
  auto sub = std::make_shared<SSEClient>("handlers-test");
  panel_.manager().events().addSubscriber(sub);
  const std::string id = add("one", "20101", "127.0.0.1:1")["data"]["id"];
  // Collected after each step, so the create event of the single add and that of the batch end up
  // in separate lists.
  auto created = taskEvents(*sub, 1);
  post("/api/task/batch",
       {{"tasks", {{{"name", "two"}, {"listenPort", "20102"}, {"targetAddr", "t"}}}}});
  auto batched = taskEvents(*sub, 1);
  update(id, "uno", "20101", "127.0.0.1:1");
  post("/api/task/delete", {{"id", id}});
  // Covers both the edit and the delete. If the edit had sent a task event, it would come first in
  // this list and the check for "delete" would fail.
  auto rest = taskEvents(*sub, 1);

  // Holds a reference to the collected list, so the table must not outlive `created`, `batched`
  // and `rest`.
  struct Expected {
    std::vector<TaskEventPtr>& events;
    const char* type;
    const char* message;
    const char* name;
  };
  // The deleted task appears as "uno", which shows that the event carries the name given by the
  // silent edit.
  const Expected expected[] = {{created, "create", "任务已创建", "one"},
                               {batched, "create", "批量添加任务", "two"},
                               {rest, "delete", "任务已删除", "uno"}};
  for (const auto& e : expected) {
    ASSERT_EQ(e.events.size(), 1u) << e.message;
    EXPECT_EQ(e.events[0]->Type, e.type);
    EXPECT_EQ(e.events[0]->Message, e.message);
    // Must stop the test when the event has no task, because the next line dereferences it.
    ASSERT_TRUE(e.events[0]->Task);
    EXPECT_EQ(e.events[0]->Task->Name, e.name);
  }
  panel_.manager().events().removeSubscriber(sub->id);
}

// Catches a change that is answered but never written to the task file.
TEST_F(TaskHandlersTest, TaskFileFollowsChanges) {
  const std::string id = add("n", "20101", "127.0.0.1:1")["data"]["id"];
  // For a task without limits the file holds exactly these four keys. The comparison is strict, so
  // a status, a counter or a default written beside them would fail it, and so would another key
  // order.
  auto entry = [](const std::string& id, const char* name, const char* port, const char* target) {
    return Json{{"id", id}, {"name", name}, {"listenPort", port}, {"targetAddr", target}};
  };
  // Read without waiting, so the file has to be written by the time the request is answered.
  EXPECT_EQ(savedTasks(), Json::array({entry(id, "n", "20101", "127.0.0.1:1")}));
  update(id, "m", "20102", "127.0.0.1:2");
  EXPECT_EQ(savedTasks(), Json::array({entry(id, "m", "20102", "127.0.0.1:2")}));
  const Json batch =
      post("/api/task/batch",
           {{"tasks", {{{"name", "b"}, {"listenPort", "20103"}, {"targetAddr", "t"}}}}});
  // The edited task and the batch one are both in the file here. The delete must then take out the
  // first and leave the other as it was.
  EXPECT_EQ(savedTasks().size(), 2u);
  post("/api/task/delete", {{"id", id}});
  EXPECT_EQ(savedTasks(), Json::array({entry(batch["data"]["added"][0], "b", "20103", "t")}));
}

// Catches quota and expiry values out of range stored, values of the wrong JSON type taken,
// valid ones lost between the request, the list and the task file (or written there when
// unset), and an edit without the keys that drops a task's limits; for add, batch and edit.
TEST_F(TaskHandlersTest, LimitFieldsTable) {
  // `listed` and `saved` are separate because defaults appear in the list but are not written to
  // the file. Refused rows leave both null, and they are not read.
  struct Case {
    const char* label;
    Json fields;
    const char* refusal;  // nullptr: accepted
    Json listed;          // quotaBytes, quotaResetDay and expiresAt as listed after an add
    Json saved;           // the same keys in the task file
  };
  // 107374182400 bytes, more than 32 bits can hold, so a value cut short on its way to the list or
  // the file would show.
  const std::int64_t kHundredGiB = 100LL << 30;
  // A task without limits still lists reset day 1. The null expiresAt stands for a key that is
  // absent from the record.
  const Json kNone = {{"quotaBytes", 0}, {"quotaResetDay", 1}, {"expiresAt", nullptr}};
  // Refusals come in two kinds: a value out of range has its own message, and a wrong JSON type
  // gives 参数错误. The date has to exist, and 2027 is no leap year, so 2027-02-29 is refused. A quota
  // of 0 and an empty date are valid ways to ask for no limit.
  const Case cases[] = {
      {"none", Json::object(), nullptr, kNone, Json::object()},
      {"all three",
       {{"quotaBytes", kHundredGiB}, {"quotaResetDay", 15}, {"expiresAt", "2027-12-31"}},
       nullptr,
       {{"quotaBytes", kHundredGiB}, {"quotaResetDay", 15}, {"expiresAt", "2027-12-31"}},
       {{"quotaBytes", kHundredGiB}, {"quotaResetDay", 15}, {"expiresAt", "2027-12-31"}}},
      {"reset day alone",
       {{"quotaResetDay", 28}},
       nullptr,
       {{"quotaBytes", 0}, {"quotaResetDay", 28}, {"expiresAt", nullptr}},
       {{"quotaResetDay", 28}}},
      {"zero quota and empty date mean none",
       {{"quotaBytes", 0}, {"expiresAt", ""}},
       nullptr,
       kNone,
       Json::object()},
      {"negative quota", {{"quotaBytes", -1}}, "流量配额无效", nullptr, nullptr},
      {"reset day 0", {{"quotaResetDay", 0}}, "流量重置日无效，应为 1-28", nullptr, nullptr},
      {"reset day 29", {{"quotaResetDay", 29}}, "流量重置日无效，应为 1-28", nullptr, nullptr},
      {"a day February lacks",
       {{"expiresAt", "2027-02-29"}},
       "到期日期无效，格式应为 YYYY-MM-DD",
       nullptr,
       nullptr},
      {"date with a time",
       {{"expiresAt", "2027-02-01T00:00:00Z"}},
       "到期日期无效，格式应为 YYYY-MM-DD",
       nullptr,
       nullptr},
      {"quota as text", {{"quotaBytes", "100"}}, "参数错误", nullptr, nullptr},
      {"fractional reset day", {{"quotaResetDay", 1.5}}, "参数错误", nullptr, nullptr},
      {"date as a number", {{"expiresAt", 20270101}}, "参数错误", nullptr, nullptr},
  };
  // A missing key reads as null, so a record without expiresAt equals the null in the table. The
  // keys are built in the table's order, because equality of ordered JSON depends on it.
  auto limitsOf = [](const Json& task) {
    return Json{{"quotaBytes", task.value("quotaBytes", Json())},
                {"quotaResetDay", task.value("quotaResetDay", Json())},
                {"expiresAt", task.value("expiresAt", Json())}};
  };
  // Unlike limitsOf, this copies only keys that are present, so a default written to the file
  // stands out as an additional key.
  auto savedLimitsOf = [&](const std::string& id) {
    Json keys = Json::object();
    for (const auto& task : savedTasks()) {
      if (task["id"] != id) continue;
      for (const char* key : {"quotaBytes", "quotaResetDay", "expiresAt"}) {
        if (task.contains(key)) keys[key] = task[key];
      }
    }
    return keys;
  };
  // Each case takes three ports: for the add, for the batch entry and for the task to edit.
  // Earlier tasks stay in the panel, so no port may be used twice.
  int port = 20300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A value of the wrong type spoils the reading of the whole request, so even a batch is
    // refused as one. A value out of range fails just its own entry, which is reported under 第1行.
    const bool wholeBody = c.refusal && std::string(c.refusal) == "参数错误";

    Json body = {
        {"name", "q"}, {"listenPort", std::to_string(++port)}, {"targetAddr", "127.0.0.1:1"}};
    // Merges the case's keys into a valid body, so those fields are the only possible cause of a
    // refusal.
    body.update(c.fields);
    const Json added = post("/api/task/add", body);
    if (c.refusal) {
      expectRefusal(added, c.refusal, "add");
    } else {
      ASSERT_EQ(added["success"], true) << added.dump();
      const std::string id = added["data"]["id"];
      EXPECT_EQ(limitsOf(findListed(id)), c.listed);
      EXPECT_EQ(findListed(id)["quotaUsed"], 0);
      EXPECT_EQ(savedLimitsOf(id), c.saved);
    }

    Json entry = {
        {"name", "b"}, {"listenPort", std::to_string(++port)}, {"targetAddr", "127.0.0.1:1"}};
    entry.update(c.fields);
    const Json batch = post("/api/task/batch", {{"tasks", Json::array({entry})}});
    if (wholeBody) {
      expectRefusal(batch, c.refusal, "batch");
    } else if (c.refusal) {
      EXPECT_EQ(batch["data"]["errors"], Json::array({std::string("第1行: ") + c.refusal}))
          << batch.dump();
    } else {
      ASSERT_EQ(batch["data"]["added"].size(), 1u) << batch.dump();
      EXPECT_EQ(limitsOf(findListed(batch["data"]["added"][0])), c.listed);
    }

    // An edit of a task with every limit set: what the request names replaces the task's own.
    const std::string editedPort = std::to_string(++port);
    const Json base = post("/api/task/add", {{"name", "e"},
                                             {"listenPort", editedPort},
                                             {"targetAddr", "127.0.0.1:1"},
                                             {"quotaBytes", 5},
                                             {"quotaResetDay", 9},
                                             {"expiresAt", "2030-01-01"}});
    const std::string id = base["data"]["id"];
    Json change = {
        {"id", id}, {"name", "e"}, {"listenPort", editedPort}, {"targetAddr", "127.0.0.1:1"}};
    change.update(c.fields);
    const Json edited = post("/api/task/update", change);
    // Starts from the limits the task already has, which is also what must remain after a refused
    // edit. "reset day alone" turns them into 5, 28 and 2030-01-01, while "zero quota and empty
    // date" gives 0, 9 and no date.
    Json expected = {{"quotaBytes", 5}, {"quotaResetDay", 9}, {"expiresAt", "2030-01-01"}};
    if (c.refusal) {
      expectRefusal(edited, c.refusal, "edit");
    } else {
      EXPECT_EQ(edited["success"], true) << edited.dump();
      for (const auto& [key, value] : c.fields.items()) {
        // An empty date clears the stored one, after which the record has no expiresAt and
        // limitsOf reads null.
        expected[key] = value == "" ? Json() : value;
      }
    }
    EXPECT_EQ(limitsOf(findListed(id)), expected);
  }
}

// Catches an edit that changes the limits alone yet stops the running task, and one that
// changes its port as well but leaves it running.
TEST_F(TaskHandlersTest, EditOfLimitsAloneKeepsTheTaskRunning) {
  test::TcpServer target(test::echo);
  const std::string port = std::to_string(test::freeTcpUdpPort());
  const std::string id = add("q", port, target.address())["data"]["id"];
  ASSERT_EQ(post("/api/task/start", {{"id", id}})["success"], true);
  // Name, port and target are the running task's own, so the limits are the only difference. Both
  // are far from being reached (2^40 bytes, and a day in 2099), so the limits themselves give no
  // cause to stop the task.
  Json body = {{"id", id},
               {"name", "q"},
               {"listenPort", port},
               {"targetAddr", target.address()},
               {"quotaBytes", 1LL << 40},
               {"expiresAt", "2099-01-01"}};
  EXPECT_EQ(post("/api/task/update", body)["message"], "任务更新成功");
  EXPECT_EQ(findListed(id)["status"], "running");
  EXPECT_EQ(findListed(id)["quotaBytes"], 1LL << 40);
  // The limits go along unchanged this time. The new name alone makes the edit one that stops the
  // task.
  body["name"] = "renamed";
  EXPECT_EQ(post("/api/task/update", body)["message"], "任务更新成功，任务已停止，请手动启动");
  EXPECT_EQ(findListed(id)["status"], "stopped");
}

// Catches a rate below 0 stored, a rate of the wrong JSON type taken, a valid one lost between
// the request, the list and the task file (or written there when 0), and an edit without the
// key that drops the task's rate; for add, batch and edit.
TEST_F(TaskHandlersTest, RateFieldTable) {
  struct Case {
    const char* label;
    Json fields;
    const char* refusal;  // nullptr: accepted
    std::int64_t listed;  // rateLimit as listed after an add
  };
  // 2 << 20 is 2097152 bytes per second. The 0 in the refused rows is only a filler and is not
  // compared.
  const Case cases[] = {
      {"none", Json::object(), nullptr, 0},
      {"two MiB per second", {{"rateLimit", 2 << 20}}, nullptr, 2 << 20},
      {"zero means none", {{"rateLimit", 0}}, nullptr, 0},
      {"negative", {{"rateLimit", -1}}, "速率限制无效", 0},
      {"as text", {{"rateLimit", "100"}}, "参数错误", 0},
      {"fractional", {{"rateLimit", 1.5}}, "参数错误", 0},
  };
  // Tells three results apart: the saved number, null for a task saved without a rate, and
  // "missing" for a task that is not in the file. A lost task therefore cannot pass for one with
  // no rate.
  auto savedRateOf = [&](const std::string& id) {
    for (const auto& task : savedTasks()) {
      if (task["id"] == id) return task.value("rateLimit", Json());
    }
    return Json("missing");
  };
  int port = 20600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const bool wholeBody = c.refusal && std::string(c.refusal) == "参数错误";
    // A rate of 0 is listed as 0 but left out of the file, where the key then reads as null.
    const Json expectedSaved = c.listed > 0 ? Json(c.listed) : Json();

    Json body = {{"name", "q"}, {"listenPort", std::to_string(++port)}, {"targetAddr", "127.0.0.1:1"}};
    body.update(c.fields);
    const Json added = post("/api/task/add", body);
    if (c.refusal) {
      expectRefusal(added, c.refusal, "add");
    } else {
      ASSERT_EQ(added["success"], true) << added.dump();
      EXPECT_EQ(findListed(added["data"]["id"])["rateLimit"], c.listed);
      EXPECT_EQ(savedRateOf(added["data"]["id"]), expectedSaved);
    }

    Json entry = {{"name", "b"}, {"listenPort", std::to_string(++port)}, {"targetAddr", "127.0.0.1:1"}};
    entry.update(c.fields);
    const Json batch = post("/api/task/batch", {{"tasks", Json::array({entry})}});
    if (wholeBody) {
      expectRefusal(batch, c.refusal, "batch");
    } else if (c.refusal) {
      EXPECT_EQ(batch["data"]["errors"], Json::array({std::string("第1行: ") + c.refusal})) << batch.dump();
    } else {
      ASSERT_EQ(batch["data"]["added"].size(), 1u) << batch.dump();
      EXPECT_EQ(findListed(batch["data"]["added"][0])["rateLimit"], c.listed);
    }

    // An edit of a task with a rate: what the request names replaces the task's own.
    const std::string editedPort = std::to_string(++port);
    const std::string id = post("/api/task/add", {{"name", "e"},
                                                  {"listenPort", editedPort},
                                                  {"targetAddr", "127.0.0.1:1"},
                                                  {"rateLimit", 5000}})["data"]["id"];
    Json change = {{"id", id}, {"name", "e"}, {"listenPort", editedPort}, {"targetAddr", "127.0.0.1:1"}};
    change.update(c.fields);
    const Json edited = post("/api/task/update", change);
    // The 5000 remains when the edit is refused and when it does not name a rate.
    std::int64_t expected = 5000;
    if (c.refusal) {
      expectRefusal(edited, c.refusal, "edit");
    } else {
      EXPECT_EQ(edited["success"], true) << edited.dump();
      // Asks whether the key was sent and not whether it is above 0. A rate of 0 sent on purpose
      // removes the 5000, while an edit without the key keeps it.
      if (c.fields.contains("rateLimit")) expected = c.listed;
    }
    EXPECT_EQ(findListed(id)["rateLimit"], expected);
  }
}

// Catches an edit of the rate alone that stops the running task, whether the rate changes, is set
// on a task without one or is removed.
TEST_F(TaskHandlersTest, EditOfRateAloneKeepsTheTaskRunning) {
  struct Case {
    const char* label;
    std::int64_t before;
    std::int64_t after;
    bool keepsRunning;
  };
  // "same rate" sends the value the task already has, so an edit that changes nothing is covered
  // as well.
  const Case cases[] = {
      {"own rate changed", 1 << 20, 2 << 20, true},
      {"same rate", 1 << 20, 1 << 20, true},
      {"rate set on a task without one", 0, 1 << 20, true},
      {"own rate removed", 1 << 20, 0, true},
  };
  test::TcpServer target(test::echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts a task that listens, and the earlier tasks stay in the list, so each takes
    // a fresh port.
    const std::string port = std::to_string(test::freeTcpUdpPort());
    Json body = {{"name", "q"}, {"listenPort", port}, {"targetAddr", target.address()}, {"rateLimit", c.before}};
    const std::string id = post("/api/task/add", body)["data"]["id"];
    ASSERT_EQ(post("/api/task/start", {{"id", id}})["success"], true);
    // Adds the id and replaces the rate in the body used for the add. Name, port and target are
    // thereby sure to be unchanged.
    body.update({{"id", id}, {"rateLimit", c.after}});
    EXPECT_EQ(post("/api/task/update", body)["message"],
              c.keepsRunning ? "任务更新成功" : "任务更新成功，任务已停止，请手动启动");
    const Json listed = findListed(id);
    EXPECT_EQ(listed["status"], c.keepsRunning ? "running" : "stopped");
    EXPECT_EQ(listed["rateLimit"], c.after);
    post("/api/task/stop", {{"id", id}});
  }
}

// Catches a rate edit that reaches only relays opened after it: a relay already open must be
// paced from the moment a rate is set on a task without one, and freed the moment it is removed.
TEST_F(TaskHandlersTest, RateEditPacesARelayAlreadyOpen) {
  using Clock = std::chrono::steady_clock;
  test::TcpServer target(test::echo);
  const std::string port = std::to_string(test::freeTcpUdpPort());
  Json body = {{"name", "r"}, {"listenPort", port}, {"targetAddr", target.address()}};
  const std::string id = post("/api/task/add", body)["data"]["id"];
  ASSERT_EQ(post("/api/task/start", {{"id", id}})["success"], true);
  // Opened before any rate is set and used until the end. A new connection later on would not show
  // whether an edit reaches an open relay.
  const int fd = test::connectTcp(static_cast<std::uint16_t>(std::stoi(port)), false, 30000);
  ASSERT_GE(fd, 0);
  // Echoes `total` bytes in 32 KiB steps; the seconds it took, or -1 when a byte came back wrong.
  unsigned seed = 1;
  // Each step is read back in full before the next is sent, so no more than 32 KiB are under way
  // and neither side can block the other with full buffers.
  auto echoed = [&](std::size_t total) {
    const auto begun = Clock::now();
    for (std::size_t done = 0; done < total; done += 32 << 10) {
      // A new seed for each step gives it data of its own, so a step repeated or delivered out of
      // place is noticed.
      const std::string chunk = test::randomBytes(32 << 10, ++seed);
      if (!test::sendAll(fd, chunk.data(), chunk.size())) return -1.0;
      std::string back(chunk.size(), '\0');
      std::size_t got = 0;
      // One recv may return only part of a step, so this reads on until all of it is there. An end
      // of stream, an error or a time-out gives the -1.
      while (got < back.size()) {
        const auto n = ::recv(fd, back.data() + got, back.size() - got, 0);
        if (n <= 0) return -1.0;
        got += static_cast<std::size_t>(n);
      }
      if (back != chunk) return -1.0;
    }
    return std::chrono::duration<double>(Clock::now() - begun).count();
  };
  // Shows that the relay carries data before the first rate edit. The time itself does not matter
  // here.
  ASSERT_GE(echoed(64 << 10), 0.0);

  // 128 KiB/s for both directions together: 256 KiB echoed pay 512 KiB, the first 128 KiB of
  // them from the full bucket, the rest over three seconds.
  body.update({{"id", id}, {"rateLimit", 128 << 10}});
  // The plain message also says that the task was not stopped, without which the open relay could
  // not go on.
  ASSERT_EQ(post("/api/task/update", body)["message"], "任务更新成功");
  const double paced = echoed(256 << 10);
  // (512 - 128) / 128 gives 3 seconds, so the bound leaves one second of slack. A failed echo
  // returns -1 and is caught here too.
  EXPECT_GE(paced, 2.0);

  // Unpaced again: 2 MiB would take 32 s at the old rate.
  body["rateLimit"] = 0;
  ASSERT_EQ(post("/api/task/update", body)["message"], "任务更新成功");
  const double freed = echoed(2 << 20);
  // Needed beside the upper bound, because the -1 of a failed echo would pass as less than 10
  // seconds.
  EXPECT_GE(freed, 0.0);
  EXPECT_LT(freed, 10.0);
  // A single connection reached the target, so the three timings were taken on one and the same
  // relay.
  EXPECT_EQ(target.accepted(), 1);
  test::closeSocket(fd);
  post("/api/task/stop", {{"id", id}});
}

// Catches ids that repeat when adds come faster than the clock moves.
TEST_F(TaskHandlersTest, RapidAddsNeverCollide) {
  // Limits the time on a slow machine. If it runs out, the counts below fall short of 200 and the
  // test fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::set<std::string> ids;
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
    Json answer = add("n" + std::to_string(i), std::to_string(21000 + i), "127.0.0.1:1");
    ASSERT_EQ(answer["success"], true) << answer.dump();
    ids.insert(answer["data"]["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 200u);
  // Counts the stored tasks as well as the ids handed out, so a task that pushed out another would
  // be noticed.
  EXPECT_EQ(listed().size(), 200u);
}

// Catches a stopped clock making a new task replace an existing one.
TEST(TaskHandlersFrozenClock, IdsStayUnique) {
  const SysTime frozen = std::chrono::system_clock::now();
  // The clock handed to the panel returns the same instant on every call, so the time alone cannot
  // keep two ids apart.
  test::PanelHarness panel(Settings{}, [frozen] { return frozen; });
  panel.login();
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Json answer = panel.call(
        "POST", "/api/task/add",
        Json{{"name", "n"}, {"listenPort", std::to_string(22000 + i)}, {"targetAddr", "t"}}.dump());
    const std::string id = answer["data"]["id"];
    // The ids must stay unique without changing form: digits after the prefix and nothing more.
    EXPECT_TRUE(std::regex_match(id, std::regex("task_[0-9]+"))) << id;
    ids.insert(id);
  }
  // The two batches use ports 22100 and 22101, then 22110 and 22111. Both give the suffixes _0 and
  // _1, so their ids differ only if the number before the suffix does.
  for (int i = 0; i < 2; ++i) {
    Json tasks = Json::array();
    for (int k = 0; k < 2; ++k) {
      tasks.push_back({{"name", "b"},
                       {"listenPort", std::to_string(22100 + 10 * i + k)},
                       {"targetAddr", "t"}});
    }
    Json answer = panel.call("POST", "/api/task/batch", Json{{"tasks", tasks}}.dump());
    ASSERT_EQ(answer["data"]["added"].size(), 2u) << answer.dump();
    for (int k = 0; k < 2; ++k) {
      const std::string id = answer["data"]["added"][k];
      EXPECT_TRUE(std::regex_match(id, std::regex("task_[0-9]+_" + std::to_string(k)))) << id;
      ids.insert(id);
    }
  }
  // Three single adds and two batches of two make 7. A repeated id would shrink the set, and a
  // replaced task would shrink the registry.
  EXPECT_EQ(ids.size(), 7u);
  EXPECT_EQ(panel.manager().registry().listTasks().size(), 7u);
}

}  // namespace
}  // namespace pf
