#pragma once
// A gateway on loopback driven through the panel's routes, for the list view's tests, and the
// list as a full answer and as `/api/tasks` filtered by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/panel_harness.h"
#include "api/view_client.h"
#include "forward/engine_fixture.h"
#include "forward/loopback.h"

namespace pf::test {

using Json = nlohmann::ordered_json;

// The search as an operator reads the contract: trimmed, letters in either case, against the
// name, the port, the target and each entry of the target list.
inline bool matchesByHand(const Json& task, std::string q) {
  const auto lower = [](std::string s) {
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  q = lower(q);
  if (q.empty()) return true;
  std::vector<std::string> fields{task.at("name"), task.at("listenPort"), task.at("targetAddr")};
  if (task.at("targetAddrs").is_array()) {
    for (const auto& t : task.at("targetAddrs")) fields.push_back(t);
  }
  return std::ranges::any_of(
      fields, [&](const std::string& f) { return lower(f).find(q) != std::string::npos; });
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
    EXPECT_TRUE(answer.is_object() && answer.value("success", false))
        << path << " " << body << " -> " << answer;
    return answer;
  }
  void add(const std::string& key, const std::string& name) {
    Task task{
        .name = name, .port = std::to_string(freeTcpUdpPort()), .target = target1(), .id = {}};
    Json answer =
        post("/api/task/add",
             {{"name", task.name}, {"listenPort", task.port}, {"targetAddr", task.target}});
    task.id = answer.at("data").at("id");
    tasks_[key] = task;
  }
  void addBatch(const std::vector<std::pair<std::string, std::string>>& keysAndNames) {
    Json entries = Json::array();
    std::vector<Task> added;
    for (const auto& [key, name] : keysAndNames) {
      added.push_back(Task{
          .name = name, .port = std::to_string(freeTcpUdpPort()), .target = target1(), .id = {}});
      entries.push_back(
          {{"name", name}, {"listenPort", added.back().port}, {"targetAddr", target1()}});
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
  void edit(
      const std::string& key,
      const std::function<void(std::string& name, std::string& port, std::string& target)>& change,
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
    int tcp = listenTcp("127.0.0.1", port);
    UdpEcho udp(true, port);
    Json answer = panel_.call("POST", "/api/task/start", Json{{"id", id(key)}}.dump());
    EXPECT_FALSE(answer.value("success", true)) << answer;
    closeSocket(tcp);
  }
  // Bytes there and back through the task's listener, then the counters left to settle and
  // sampled into the month's use, so that every later answer sees the same numbers.
  void traffic(const std::string& key, std::size_t bytes = 3000) {
    const auto port = static_cast<std::uint16_t>(std::stoi(tasks_.at(key).port));
    int fd = connectTcp(port);
    ASSERT_GE(fd, 0);
    const std::string data = randomBytes(bytes, 7);
    ASSERT_TRUE(sendAll(fd, data.data(), data.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToEnd(fd).size(), bytes);
    closeSocket(fd);
    auto task = panel_.manager().registry().findTask(id(key));
    EXPECT_TRUE(waitFor([&] {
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
  TcpServer one_{echo};
  TcpServer two_{echo};
  std::map<std::string, Task> tasks_;
};

// The tasks a full answer holds now for `q`.
inline ViewTasks fullView(PanelHarness& panel, const std::string& q) {
  ViewClient fresh(q);
  Json data = fresh.refresh(panel);
  EXPECT_TRUE(data.is_object() && data.at("full").get<bool>());
  return fresh.tasks();
}

// `/api/tasks` filtered by `q` as the contract reads.
inline ViewTasks listFiltered(PanelHarness& panel, const std::string& q) {
  ViewTasks out;
  const Json answer = panel.call("GET", "/api/tasks");
  for (const auto& task : answer.at("data")) {
    if (matchesByHand(task, q)) out[task.at("id").get<std::string>()] = task;
  }
  return out;
}

}  // namespace pf::test
