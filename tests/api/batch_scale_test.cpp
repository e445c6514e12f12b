#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/envelope.h"
#include "api/panel_harness.h"
#include "common/atomic_file.h"
#include "common/json_text.h"

namespace pf {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t kBatch = 1000;

// A batch of `count` entries on ports from `firstPort`, names with characters the file escapes.
Json batchOf(std::size_t count, int firstPort) {
  Json tasks = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    tasks.push_back({{"name", "任务<" + std::to_string(i) + ">&"},
                     {"listenPort", std::to_string(firstPort + static_cast<int>(i))},
                     {"targetAddr", "127.0.0.1:" + std::to_string(30000 + i)}});
  }
  return Json{{"tasks", tasks}};
}

// Each entry of the task file's tasks array as its own bytes, sorted (the file's order follows
// the registry's and may differ from one save to the next).
std::vector<std::string> savedEntries(const std::string& fileText) {
  std::vector<std::string> entries;
  // The parsed file is held by name: a range over a member of a temporary outlives it.
  const Json file = Json::parse(fileText);
  for (const auto& entry : file.at("tasks")) entries.push_back(encodeJson(entry));
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Catches ids of one batch that repeat or lose the batch form (task_<number>_<position>), and
// ids whose text order is not the entries' order, which the dashboard lists them in; with a
// clock that never moves, as a coarse one may not between entries.
TEST(BatchScale, ThousandEntryBatchGetsUniqueOrderedIds) {
  struct Case {
    const char* what;
    std::function<SysTime()> clock;
  };
  const SysTime frozen = std::chrono::system_clock::now();
  const Case cases[] = {
      {"the system clock", nullptr},
      {"a clock that never moves", [frozen] { return frozen; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::PanelHarness panel(Settings{}, c.clock);
    panel.login();
    // Twice, so that the second batch's ids must also stay apart from the first one's.
    std::vector<std::string> ids;
    for (int round = 0; round < 2; ++round) {
      const Json answer =
          panel.call("POST", "/api/task/batch", batchOf(kBatch, 20000 + round * static_cast<int>(kBatch)).dump());
      ASSERT_EQ(answer["success"], true) << answer.dump();
      ASSERT_EQ(answer["data"]["added"].size(), kBatch);
      const std::regex form("task_([0-9]+)_([0-9]+)");
      for (std::size_t i = 0; i < kBatch; ++i) {
        const std::string id = answer["data"]["added"][i];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(id, m, form)) << id;
        EXPECT_EQ(m[2].str(), std::to_string(i)) << id;
        ids.push_back(id);
      }
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "ids out of the entries' order";
    EXPECT_EQ(panel.call("GET", "/api/tasks")["data"].size(), 2 * kBatch);
  }
}

// Catches a batch whose tasks the task file loses or alters: after a restart on the file every
// task is back, and saves again to the very bytes it was saved with.
TEST(BatchScale, BatchAddThenRestartLoadsEveryTaskByteForByte) {
  std::string saved;
  test::TempDir dir;
  {
    test::PanelHarness panel;
    panel.login();
    ASSERT_EQ(panel.call("POST", "/api/task/batch", batchOf(kBatch, 20000).dump())["data"]["added"].size(), kBatch);
    auto text = panel.taskFileText();
    ASSERT_TRUE(text);
    saved = *text;
  }
  ASSERT_FALSE(writeFileAtomically(dir / "tasks.json", saved));
  test::CapturedConsole console;
  TaskManager restarted(Settings{},
                        TaskManager::Options{.configPath = dir / "tasks.json", .console = &console.console()});
  restarted.taskFile().load();
  EXPECT_EQ(restarted.registry().listTasks().size(), kBatch);
  EXPECT_EQ(savedEntries(restarted.taskFile().encode()), savedEntries(saved));
}

// Catches a list answer whose bytes differ from the envelope of the tasks' object forms, as it
// was built before it was written as text: key order, escapes, numbers, the envelope around it.
TEST(BatchScale, TaskListAnswerKeepsItsBytes) {
  test::PanelHarness panel;
  panel.login();
  ASSERT_EQ(panel.call("POST", "/api/task/batch", batchOf(50, 20000).dump())["success"], true);
  const auto answer = panel.request("GET", "/api/tasks");
  ASSERT_TRUE(answer);
  std::vector<TaskInfo> tasks = panel.manager().registry().snapshotTasks();
  panel.manager().traffic().fillQuotaUse(tasks);
  Json data = Json::array();
  for (const auto& info : tasks) data.push_back(taskToJson(info));
  EXPECT_EQ(answer->body, encodeEnvelope(okResponse("", std::move(data))));
  EXPECT_EQ(answer->response[http::field::content_type], "application/json");
}

}  // namespace
}  // namespace pf
