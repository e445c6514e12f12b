#include "api/task_view_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "api/panel_harness.h"
#include "api/view_client.h"
#include "forward/engine_fixture.h"
#include "forward/loopback.h"
#include "tasks/idle_task.h"

namespace pf {
namespace {


using Json = nlohmann::ordered_json;
using test::PanelHarness;
using test::ViewClient;
using test::ViewTasks;
using test::tasksById;

// The search as an operator reads the contract: trimmed, letters in either case, against the
// name, the port, the target and each entry of the target list.
bool matchesByHand(const Json& task, std::string q) {
  const auto lower = [](std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  q = lower(q);
  if (q.empty()) return true;
  std::vector<std::string> fields{task.at("name"), task.at("listenPort"), task.at("targetAddr")};
  if (task.at("targetAddrs").is_array()) {
    for (const auto& t : task.at("targetAddrs")) fields.push_back(t);
  }
  return std::ranges::any_of(fields, [&](const std::string& f) { return lower(f).find(q) != std::string::npos; });
}

// A gateway on loopback with two echo targets, driven through the panel's routes as the
// dashboard's operator drives it; tasks are named by a key of the test's own.
class Gateway {
 public:
  Gateway() { EXPECT_TRUE(panel_.login()); }

  PanelHarness& panel() { return panel_; }
  std::string target1() const { return one_.address(); }
  std::string target2() const { return two_.address(); }
  const std::string& id(const std::string& key) { return tasks_.at(key).id; }

  Json post(const std::string& path, const Json& body) {
    Json answer = panel_.call("POST", path, body.dump());
    EXPECT_TRUE(answer.is_object() && answer.value("success", false)) << path << " " << body << " -> " << answer;
    return answer;
  }
  void add(const std::string& key, const std::string& name) {
    Task task{.name = name, .port = std::to_string(test::freeTcpUdpPort()), .target = target1(), .id = {}};
    Json answer = post("/api/task/add", {{"name", task.name}, {"listenPort", task.port}, {"targetAddr", task.target}});
    task.id = answer.at("data").at("id");
    tasks_[key] = task;
  }
  void addBatch(const std::vector<std::pair<std::string, std::string>>& keysAndNames) {
    Json entries = Json::array();
    std::vector<Task> added;
    for (const auto& [key, name] : keysAndNames) {
      added.push_back(Task{.name = name, .port = std::to_string(test::freeTcpUdpPort()), .target = target1(), .id = {}});
      entries.push_back({{"name", name}, {"listenPort", added.back().port}, {"targetAddr", target1()}});
    }
    post("/api/task/batch", {{"tasks", entries}});
    // The batch answers counts, not ids: the list names them.
    const Json list = panel_.call("GET", "/api/tasks").at("data");
    for (std::size_t i = 0; i < added.size(); ++i) {
      for (const auto& t : list) {
        if (t.at("listenPort") == added[i].port) added[i].id = t.at("id");
      }
      tasks_[keysAndNames[i].first] = added[i];
    }
  }
  // An edit with the record's other fields as they are; `extra` adds the controls.
  void edit(const std::string& key, const std::function<void(std::string& name, std::string& port, std::string& target)>& change,
            Json extra = Json::object()) {
    Task& t = tasks_.at(key);
    change(t.name, t.port, t.target);
    extra["id"] = t.id;
    extra["name"] = t.name;
    extra["listenPort"] = t.port;
    extra["targetAddr"] = t.target;
    post("/api/task/update", extra);
  }
  void remove(const std::string& key) {
    post("/api/task/delete", {{"id", id(key)}});
    tasks_.erase(key);
  }
  void start(const std::string& key) { post("/api/task/start", {{"id", id(key)}}); }
  void stop(const std::string& key) { post("/api/task/stop", {{"id", id(key)}}); }
  // A start while something else holds the task's port: the task ends in "error".
  void failStart(const std::string& key) {
    const auto port = static_cast<std::uint16_t>(std::stoi(tasks_.at(key).port));
    int tcp = test::listenTcp("127.0.0.1", port);
    test::UdpEcho udp(true, port);
    Json answer = panel_.call("POST", "/api/task/start", Json{{"id", id(key)}}.dump());
    EXPECT_FALSE(answer.value("success", true)) << answer;
    test::closeSocket(tcp);
  }
  // Bytes there and back through the task's listener, then the counters left to settle and
  // sampled into the month's use, so that every later answer sees the same numbers.
  void traffic(const std::string& key, std::size_t bytes = 3000) {
    const auto port = static_cast<std::uint16_t>(std::stoi(tasks_.at(key).port));
    int fd = test::connectTcp(port);
    ASSERT_GE(fd, 0);
    const std::string data = test::randomBytes(bytes, 7);
    ASSERT_TRUE(test::sendAll(fd, data.data(), data.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(test::readToEnd(fd).size(), bytes);
    test::closeSocket(fd);
    auto task = panel_.manager().registry().findTask(id(key));
    EXPECT_TRUE(test::waitFor([&] {
      const TaskInfo info = task->info();
      return info.TCPConnections == 0 && info.BytesSent > 0;
    }));
    panel_.manager().traffic().sampleNow();
  }
  // The verdict a probe pass hands the task.
  void health(const std::string& key, const char* verdict) {
    panel_.manager().registry().findTask(id(key))->setHealth(verdict);
  }

 private:
  struct Task {
    std::string name{}, port{}, target{}, id{};
  };
  PanelHarness panel_;
  test::TcpServer one_{test::echo};
  test::TcpServer two_{test::echo};
  std::map<std::string, Task> tasks_;
};

// The tasks a full answer holds now for `q`.
ViewTasks fullView(PanelHarness& panel, const std::string& q) {
  ViewClient fresh(q);
  Json data = fresh.refresh(panel);
  EXPECT_TRUE(data.is_object() && data.at("full").get<bool>());
  return fresh.tasks();
}

// `/api/tasks` filtered by `q` as the contract reads.
ViewTasks listFiltered(PanelHarness& panel, const std::string& q) {
  ViewTasks out;
  const Json answer = panel.call("GET", "/api/tasks");
  for (const auto& task : answer.at("data")) {
    if (matchesByHand(task, q)) out[task.at("id").get<std::string>()] = task;
  }
  return out;
}

struct Step {
  const char* what;
  std::function<void(Gateway&)> run;
};
struct Sequence {
  const char* what;
  // "$target2" stands for the second echo target's address.
  std::string search;
  std::vector<Step> steps;
};

const std::function<void(std::string&, std::string&, std::string&)> keepRecord = [](auto&, auto&, auto&) {};

// Catches a change of a task's record that takes no new version (the delta leaves the old
// record with the caller), a removal or a no-longer-matching task left out of `removed`, counters
// sampled for one caller that never reach another, and a delta that differs from a full answer in
// any key: after each step, callers refreshing every step, every other step and from the third
// step on hold exactly what a full answer and `/api/tasks` hold.
TEST(TaskViewSequences, DeltasAddUpToTheFullList) {
  const auto rename = [](const char* to) {
    return [to](std::string& name, std::string&, std::string&) { name = to; };
  };
  const auto move = [](std::string&, std::string& port, std::string&) { port = std::to_string(test::freeTcpUdpPort()); };
  const std::vector<Sequence> table = {
      {"adds, batch adds and deletes",
       "",
       {{"add a", [](Gateway& g) { g.add("a", "alpha"); }},
        {"add b", [](Gateway& g) { g.add("b", "beta"); }},
        {"batch c d e", [](Gateway& g) { g.addBatch({{"c", "gamma"}, {"d", "delta"}, {"e", "epsilon"}}); }},
        {"delete b", [](Gateway& g) { g.remove("b"); }},
        {"delete c and d", [](Gateway& g) { g.remove("c"); g.remove("d"); }},
        {"add f", [](Gateway& g) { g.add("f", "phi"); }}}},
      {"edits of every field",
       "",
       {{"add a", [](Gateway& g) { g.add("a", "alpha"); }},
        {"add b", [](Gateway& g) { g.add("b", "beta"); }},
        {"rename a", [&](Gateway& g) { g.edit("a", rename("alpha-2")); }},
        {"move a", [&](Gateway& g) { g.edit("a", move); }},
        {"retarget a to a list",
         [](Gateway& g) {
           g.edit("a", [&](auto&, auto&, std::string& target) { target = g.target1() + "," + g.target2(); });
         }},
        {"rate and per-client cap of b", [](Gateway& g) { g.edit("b", keepRecord, {{"rateLimit", 5000}, {"maxConnsPerClient", 3}}); }},
        {"access lists of b", [](Gateway& g) { g.edit("b", keepRecord, {{"allowList", {"127.0.0.0/8"}}, {"denyList", {"10.0.0.1"}}}); }},
        {"PROXY choice and balance of b", [](Gateway& g) { g.edit("b", keepRecord, {{"proxyProtocol", "v2"}, {"balance", "failover"}}); }},
        {"quota of a", [](Gateway& g) { g.edit("a", keepRecord, {{"quotaBytes", 1 << 30}, {"quotaResetDay", 5}}); }}}},
      {"starts, stops, traffic and health",
       "",
       {{"add a", [](Gateway& g) { g.add("a", "alpha"); }},
        {"add b", [](Gateway& g) { g.add("b", "beta"); }},
        {"start a", [](Gateway& g) { g.start("a"); }},
        {"traffic through a", [](Gateway& g) { g.traffic("a"); }},
        {"health of a", [](Gateway& g) { g.health("a", "unhealthy"); }},
        {"more traffic through a", [](Gateway& g) { g.traffic("a", 20000); }},
        {"start b", [](Gateway& g) { g.start("b"); }},
        {"rate of running a", [](Gateway& g) { g.edit("a", keepRecord, {{"rateLimit", 1 << 20}}); }},
        {"traffic through b", [](Gateway& g) { g.traffic("b"); }},
        {"health of a again", [](Gateway& g) { g.health("a", "healthy"); }},
        {"stop a", [](Gateway& g) { g.stop("a"); }},
        {"rename running b", [&](Gateway& g) { g.edit("b", rename("beta-2")); }},
        {"start a again", [](Gateway& g) { g.start("a"); }},
        {"traffic through a again", [](Gateway& g) { g.traffic("a"); }},
        {"stop a, delete a", [](Gateway& g) { g.stop("a"); g.remove("a"); }}}},
      {"a failed start and its restart",
       "",
       {{"add a", [](Gateway& g) { g.add("a", "alpha"); }},
        {"start a on a held port", [](Gateway& g) { g.failStart("a"); }},
        {"start a", [](Gateway& g) { g.start("a"); }},
        {"traffic through a", [](Gateway& g) { g.traffic("a"); }},
        {"stop a", [](Gateway& g) { g.stop("a"); }}}},
      {"search by name in another case",
       "WEB",
       {{"add a", [](Gateway& g) { g.add("a", "web-1"); }},
        {"add b", [](Gateway& g) { g.add("b", "db"); }},
        {"rename b into the search", [&](Gateway& g) { g.edit("b", rename("Web-db")); }},
        {"rename a out of it", [&](Gateway& g) { g.edit("a", rename("mail")); }},
        {"start b", [](Gateway& g) { g.start("b"); }},
        {"traffic through b", [](Gateway& g) { g.traffic("b"); }},
        {"start a, traffic through it", [](Gateway& g) { g.start("a"); g.traffic("a"); }},
        {"batch of two", [](Gateway& g) { g.addBatch({{"c", "WEB-c"}, {"d", "other"}}); }},
        {"stop b, delete b", [](Gateway& g) { g.stop("b"); g.remove("b"); }}}},
      {"search by an entry of the target list",
       "$target2",
       {{"add a", [](Gateway& g) { g.add("a", "alpha"); }},
        {"retarget a to a list with the second target",
         [](Gateway& g) {
           g.edit("a", [&](auto&, auto&, std::string& target) { target = g.target1() + "," + g.target2(); });
         }},
        {"start a", [](Gateway& g) { g.start("a"); }},
        {"traffic through a", [](Gateway& g) { g.traffic("a"); }},
        {"retarget a to the first alone", [](Gateway& g) {
           g.edit("a", [&](auto&, auto&, std::string& target) { target = g.target1(); });
         }},
        {"retarget a to the second", [](Gateway& g) {
           g.edit("a", [&](auto&, auto&, std::string& target) { target = g.target2(); });
         }},
        {"delete a", [](Gateway& g) { g.remove("a"); }}}},
  };
  for (const Sequence& row : table) {
    SCOPED_TRACE(row.what);
    Gateway gateway;
    const std::string q = row.search == "$target2" ? gateway.target2() : row.search;
    ViewClient everyStep(q), everyOther(q), late(q);
    ASSERT_TRUE(everyStep.refresh(gateway.panel()).is_object());
    ASSERT_TRUE(everyOther.refresh(gateway.panel()).is_object());
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(row.steps[i].what);
      row.steps[i].run(gateway);
      std::vector<ViewClient*> refreshing{&everyStep};
      if (i % 2 == 1) refreshing.push_back(&everyOther);
      if (i >= 2) refreshing.push_back(&late);
      for (ViewClient* client : refreshing) {
        const Json data = client->refresh(gateway.panel());
        ASSERT_TRUE(data.is_object());
        // Only the late caller's first answer is a full one.
        if (client != &late || i > 2) {
          EXPECT_FALSE(data.at("full").get<bool>());
        }
      }
      const ViewTasks full = fullView(gateway.panel(), q);
      EXPECT_EQ(listFiltered(gateway.panel(), q), full);
      for (ViewClient* client : refreshing) EXPECT_EQ(client->tasks(), full);
    }
  }
}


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
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{"epoch", "version", "full", "total", "running", "matched",
                                                     "tasks", "removed", "counterFields", "counters"}));
  EXPECT_EQ(first.at("counterFields"), Json::parse(R"(["id","tcpConnections","udpConnections","bytesSent",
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
  for (int i = 0; i < 500; ++i) test::restoreIdleTask(panel.manager(), "t" + std::to_string(i), std::to_string(20000 + i));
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
      {"a version not given yet", "?epoch=" + epoch + "&since=" + std::to_string(version + 1000000)},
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
      {"search of 201 Chinese characters", "/api/tasks/view?q=" + test::percentEncode(han201), "参数错误"},
      {"search of 200 letters", "/api/tasks/view?q=" + std::string(200, 'a'), nullptr},
      {"search of 200 Chinese characters", "/api/tasks/view?q=" + test::percentEncode(han200), nullptr},
      {"search of 200 letters within spaces", "/api/tasks/view?q=++" + std::string(200, 'a') + "++", nullptr},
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
  EXPECT_EQ(panel.call("POST", "/api/tasks/view"), (Json{{"success", false}, {"message", "方法不允许"}}));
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
    const Json data = panel.call("GET", "/api/tasks/view?q=" + test::percentEncode(row.q)).at("data");
    std::set<std::string> ids;
    for (const auto& [id, task] : tasksById(data.at("tasks"))) ids.insert(id);
    EXPECT_EQ(ids, row.ids);
    EXPECT_EQ(data.at("matched"), row.ids.size());
    EXPECT_EQ(data.at("total"), 4);
  }
}

}  // namespace
}  // namespace pf
