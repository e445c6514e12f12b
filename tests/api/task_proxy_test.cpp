#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "api/panel_harness.h"
#include "common/atomic_file.h"
#include "forward/loopback.h"
#include "forward/engine_fixture.h"

namespace pf {
namespace {

using Json = nlohmann::ordered_json;

class TaskProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { panel_.login(); }
  Json post(const std::string& target, const Json& body) { return panel_.call("POST", target, body.dump()); }
  Json findListed(const std::string& id) {
    const Json list = panel_.call("GET", "/api/tasks")["data"];
    for (const auto& task : list) {
      if (task["id"] == id) return task;
    }
    return nullptr;
  }
  // The task's key in the task file: null when absent, "missing" when the task is not there.
  Json savedProxyOf(const std::string& id) {
    auto text = panel_.taskFileText();
    if (!text) return "missing";
    const Json tasks = Json::parse(*text, nullptr, false)["tasks"];
    for (const auto& task : tasks) {
      if (task["id"] == id) return task.value("proxyProtocol", Json());
    }
    return "missing";
  }

  test::PanelHarness panel_;
};

// Catches a version other than off, v1 and v2 taken (or refused with another text), a value of
// the wrong JSON type taken, a choice lost between the request, the list and the task file (or
// written for a task that follows the process-wide setting), and an edit without the key that
// drops the task's choice; for add, batch and edit.
TEST_F(TaskProxyTest, ProxyFieldTable) {
  struct Case {
    const char* label;
    Json fields;
    const char* refusal;  // nullptr: accepted
    Json listed;          // proxyProtocol as listed after an add; null: absent
  };
  const Case cases[] = {
      {"none", Json::object(), nullptr, Json()},
      {"v2", {{"proxyProtocol", "v2"}}, nullptr, "v2"},
      {"v1", {{"proxyProtocol", "v1"}}, nullptr, "v1"},
      {"off", {{"proxyProtocol", "off"}}, nullptr, "off"},
      {"empty follows the process", {{"proxyProtocol", ""}}, nullptr, Json()},
      {"capitals", {{"proxyProtocol", "V2"}}, "PROXY 协议版本无效", Json()},
      {"unknown version", {{"proxyProtocol", "v3"}}, "PROXY 协议版本无效", Json()},
      {"on", {{"proxyProtocol", "on"}}, "PROXY 协议版本无效", Json()},
      {"as number", {{"proxyProtocol", 2}}, "参数错误", Json()},
      {"as bool", {{"proxyProtocol", true}}, "参数错误", Json()},
  };
  auto expectRefusal = [](const Json& answer, const std::string& message, const char* where) {
    EXPECT_EQ(answer.dump(), Json({{"success", false}, {"message", message}}).dump()) << where;
  };
  int port = 20900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const bool wholeBody = c.refusal && std::string(c.refusal) == "参数错误";

    Json body = {{"name", "p"}, {"listenPort", std::to_string(++port)}, {"targetAddr", "127.0.0.1:1"}};
    body.update(c.fields);
    const Json added = post("/api/task/add", body);
    if (c.refusal) {
      expectRefusal(added, c.refusal, "add");
    } else {
      ASSERT_EQ(added["success"], true) << added.dump();
      EXPECT_EQ(findListed(added["data"]["id"]).value("proxyProtocol", Json()), c.listed);
      EXPECT_EQ(savedProxyOf(added["data"]["id"]), c.listed);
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
      EXPECT_EQ(findListed(batch["data"]["added"][0]).value("proxyProtocol", Json()), c.listed);
    }

    // An edit of a task set to v1: what the request names replaces the task's choice.
    const std::string editedPort = std::to_string(++port);
    const std::string id = post("/api/task/add", {{"name", "e"},
                                                  {"listenPort", editedPort},
                                                  {"targetAddr", "127.0.0.1:1"},
                                                  {"proxyProtocol", "v1"}})["data"]["id"];
    Json change = {{"id", id}, {"name", "e"}, {"listenPort", editedPort}, {"targetAddr", "127.0.0.1:1"}};
    change.update(c.fields);
    const Json edited = post("/api/task/update", change);
    Json expected = "v1";
    if (c.refusal) {
      expectRefusal(edited, c.refusal, "edit");
    } else {
      EXPECT_EQ(edited["success"], true) << edited.dump();
      if (c.fields.contains("proxyProtocol")) expected = c.listed;
    }
    EXPECT_EQ(findListed(id).value("proxyProtocol", Json()), expected);
    EXPECT_EQ(savedProxyOf(id), expected);
  }
}

// Catches an edit of the PROXY choice alone that stops the running task or that its new
// clients do not follow: the task keeps running on the same start, and the next client's
// connection begins with a v2 header.
TEST_F(TaskProxyTest, EditOfTheChoiceAloneKeepsTheTaskRunning) {
  std::mutex mu;
  std::vector<std::string> seen;
  test::TcpServer target([&](int fd) {
    std::string all = test::readToEnd(fd);
    std::lock_guard lock(mu);
    seen.push_back(std::move(all));
  });
  const std::string port = std::to_string(test::freeTcpUdpPort());
  Json body = {{"name", "q"}, {"listenPort", port}, {"targetAddr", target.address()}};
  const std::string id = post("/api/task/add", body)["data"]["id"];
  ASSERT_EQ(post("/api/task/start", {{"id", id}})["success"], true);
  const Json before = findListed(id);
  body.update({{"id", id}, {"proxyProtocol", "v2"}});
  EXPECT_EQ(post("/api/task/update", body)["message"], "任务更新成功");
  const Json after = findListed(id);
  EXPECT_EQ(after["status"], "running");
  EXPECT_EQ(after["startTime"], before["startTime"]);
  EXPECT_EQ(after["proxyProtocol"], "v2");

  int fd = test::connectTcp(static_cast<std::uint16_t>(std::stoi(port)));
  ASSERT_GE(fd, 0) << after.dump() << " error " << test::socketError();
  test::sendAll(fd, "hi", 2);
  test::closeSocket(fd);
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen[0].size(), 28u + 2u);
  EXPECT_EQ(seen[0].substr(0, 14), std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11", 14));
  EXPECT_EQ(seen[0].substr(28), "hi");
}

}  // namespace
}  // namespace pf
