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

}  // namespace
}  // namespace pf
