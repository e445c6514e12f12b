/*
 * Takes API tokens through the task file: one manager creates them or loads raw bytes, the file is
 * saved or encoded, and a second manager on the same path stands in for the restarted process.
 * That second manager knows only what the file holds, so the checks on it show what was really
 * stored. Times are passed in by hand, which lets exact timestamps be compared without waiting.
 * Damaged input is written before load(), then judged by the tokens, tasks and port that remain
 * and by the complaints in the activity log.
 */
#include "tasks/saved_api_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "tasks/task_manager.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// Whole seconds, since the file's times are compared as text to the second: kT0 + 90s must read
// 2026-01-02T03:01:30Z.
const SysTime kT0 = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h;

// GoogleTest builds a new fixture for each test, so no tasks.json carries over. Managers are
// locals of the test bodies and end before console_, which they hold by pointer.
class SavedApiTokensTest : public ::testing::Test {
 protected:
  // Does not load the file; a test calls taskFile().load() itself, after writing the bytes it
  // wants read.
  std::unique_ptr<TaskManager> makeManager() {
    Settings s;
    s.sseEnabled = false;
    return std::make_unique<TaskManager>(
        s, TaskManager::Options{.configPath = dir_ / "tasks.json", .console = &console_.console()});
  }
  // A failed ASSERT here leaves only this helper: the test is marked failed but its body runs on.
  void writeFile(const std::string& bytes) { ASSERT_FALSE(writeFileAtomically(dir_ / "tasks.json", bytes)); }
  std::string readFile() { return readWholeFile(dir_ / "tasks.json").value_or("<missing>"); }
  // Looks for a substring, so whatever a log line carries before or after the text does not
  // matter.
  static bool logged(TaskManager& m, const std::string& text) {
    auto lines = m.activity().copyLogs();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  test::TempDir dir_;
  test::CapturedConsole console_;
};

// Catches a file that holds the secret instead of its digest, loses a token, its name, times or
// id over a restart, or brings a token back that no longer authenticates.
TEST_F(SavedApiTokensTest, TokensSurviveARestartAsDigests) {
  auto m = makeManager();
  auto used = m->panelState().apiTokens().create("备份 <脚本>", kT0);
  auto unused = m->panelState().apiTokens().create("deploy", kT0 + 1s);
  ASSERT_FALSE(used.refusal);
  // Has to come before the save: it is what sets lastUsed, and only for this token, so the file
  // shows one used and one unused entry.
  ASSERT_TRUE(m->panelState().apiTokens().authenticate(used.secret, kT0 + 90s));
  ASSERT_FALSE(m->taskFile().save());

  const std::string bytes = readFile();
  EXPECT_EQ(bytes.find(used.secret), std::string::npos) << "the secret reached the file";
  // Also without its first four characters, so a secret stored minus a prefix is found too.
  EXPECT_EQ(bytes.find(used.secret.substr(4)), std::string::npos);
  EXPECT_NE(bytes.find("\"digest\": \"" + sha256Hex(used.secret) + "\""), std::string::npos) << bytes;
  // ordered_json keeps the file's key order; plain json would sort the keys and hide a change of
  // order.
  auto saved = nlohmann::ordered_json::parse(bytes);
  ASSERT_TRUE(saved.contains("apiTokens"));
  const auto& entry = saved["apiTokens"][0];
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "digest", "created", "lastUsed"}));
  EXPECT_EQ(entry["created"], "2026-01-02T03:00:00Z");
  EXPECT_EQ(entry["lastUsed"], "2026-01-02T03:01:30Z");
  // A token never used is written with the zero time, not without the key, and must load back as
  // nullopt.
  EXPECT_EQ(saved["apiTokens"][1]["lastUsed"], kZeroTimeText);

  auto restarted = makeManager();
  restarted->taskFile().load();
  auto listed = restarted->panelState().apiTokens().list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, used.token.id);
  EXPECT_EQ(listed[0].name, "备份 <脚本>");
  EXPECT_EQ(listed[0].created, kT0);
  EXPECT_EQ(listed[0].lastUsed, kT0 + 90s);
  EXPECT_EQ(listed[1].lastUsed, std::nullopt);
  // The restarted manager never saw the secret, so acceptance rests on the stored digest alone.
  auto accepted = restarted->panelState().apiTokens().authenticate(used.secret, kT0 + 1h);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->id, used.token.id);
  EXPECT_TRUE(restarted->panelState().apiTokens().authenticate(unused.secret, kT0 + 1h));
  // A later save, after the new use, still holds no secret.
  EXPECT_EQ(restarted->taskFile().encode().find(used.secret), std::string::npos);
}

// Catches a file of a user who never made a token changing shape: an older file loads as before
// and is written back byte for byte, with no new key.
TEST_F(SavedApiTokensTest, FileWithoutTokensStaysByteIdentical) {
  // Must match the writer's layout exactly, two-space indent and no final newline, because it is
  // compared byte for byte.
  const std::string older =
      "{\n  \"tasks\": [\n    {\n      \"id\": \"task_1\",\n      \"name\": \"web\",\n      \"listenPort\": "
      "\"8080\",\n      \"targetAddr\": \"127.0.0.1:80\"\n    }\n  ],\n  \"webPort\": \"9998\",\n  "
      "\"passwordHash\": \"" + sha256Hex("secret") + "\"\n}";
  writeFile(older);
  auto m = makeManager();
  m->taskFile().load();
  EXPECT_EQ(m->registry().snapshotTasks().size(), 1u);
  EXPECT_EQ(m->panelState().getWebPort(), "9998");
  EXPECT_TRUE(m->panelState().apiTokens().list().empty());
  ASSERT_FALSE(m->taskFile().save());
  EXPECT_EQ(readFile(), older);

  // Made and revoked again, the key goes with the last token.
  auto t = m->panelState().apiTokens().create("x", kT0);
  // Shows the key did appear; otherwise the last comparison would pass even if tokens were never
  // written.
  ASSERT_NE(m->taskFile().encode().find("\"apiTokens\""), std::string::npos);
  ASSERT_TRUE(m->panelState().apiTokens().revoke(t.token.id));
  EXPECT_EQ(m->taskFile().encode(), older);
}

// Catches a broken entry that takes the whole file (tasks, port, other tokens) down with it, one
// that is taken although it cannot be a token, repeats taken twice, or a drop that goes unsaid.
TEST_F(SavedApiTokensTest, MalformedEntriesAreDroppedAlone) {
  const std::string digest = sha256Hex("pfw_a");
  auto good = [&](const std::string& id, const std::string& name, const std::string& d) {
    return nlohmann::json{{"id", id}, {"name", name}, {"digest", d}, {"created", "2026-01-02T03:00:00Z"},
                          {"lastUsed", kZeroTimeText}};
  };
  // Takes the entry by value, so the change stays in the returned copy.
  auto with = [](nlohmann::json entry, const char* key, const char* value) {
    entry[key] = value;
    return entry;
  };
  struct Case {
    const char* what;
    nlohmann::json entry;
  };
  // Entries carry ids, names and digests of their own except where the repeat is the point, so a
  // refusal comes from the named fault. The capitals case keeps 63 digits and adds "A": the length
  // of 64 is right and only the case is wrong.
  std::vector<Case> broken = {
      {"not an object", nlohmann::json("token")},
      {"no digest", {{"id", "b1"}, {"name", "n1"}, {"created", "2026-01-02T03:00:00Z"}}},
      {"digest too short", good("b2", "n2", digest.substr(1))},
      {"digest in capitals", good("b3", "n3", sha256Hex("pfw_b3").substr(0, 63) + "A")},
      {"empty id", good("", "n4", sha256Hex("pfw_b4"))},
      {"id a number", {{"id", 5}, {"name", "n5"}, {"digest", sha256Hex("pfw_b5")}, {"created", "2026-01-02T03:00:00Z"}}},
      {"empty name", good("b6", "", sha256Hex("pfw_b6"))},
      {"name too long", good("b7", std::string(65, 'n'), sha256Hex("pfw_b7"))},
      {"no created", {{"id", "b8"}, {"name", "n8"}, {"digest", sha256Hex("pfw_b8")}}},
      {"created no time", with(good("b9", "n9", sha256Hex("pfw_b9")), "created", "yesterday")},
      {"lastUsed no time", with(good("b10", "n10", sha256Hex("pfw_b10")), "lastUsed", "soon")},
      {"repeated id", good("keep", "other name", sha256Hex("pfw_b11"))},
      {"repeated name", good("b12", "kept", sha256Hex("pfw_b12"))},
      {"repeated digest", good("b13", "n13", digest)},
  };
  // The good entry goes first so that the repeats collide with one already accepted. json::array
  // makes the one-element list explicit, as bare braces around a single json value may just copy
  // it.
  nlohmann::json tokens = nlohmann::json::array({good("keep", "kept", digest)});
  for (const auto& c : broken) tokens.push_back(c.entry);
  nlohmann::json never = good("never", "never used", sha256Hex("pfw_c"));
  // A missing lastUsed is valid and means never used, unlike one that is present but no time.
  never.erase("lastUsed");
  tokens.push_back(never);
  nlohmann::json file = {{"tasks", nlohmann::json::array({{{"id", "task_1"}, {"name", "web"}, {"listenPort", "8080"},
                                                           {"targetAddr", "127.0.0.1:80"}}})},
                         {"webPort", "9998"},
                         {"apiTokens", tokens}};
  writeFile(file.dump(2));
  auto m = makeManager();
  m->taskFile().load();
  EXPECT_EQ(m->registry().snapshotTasks().size(), 1u);
  EXPECT_EQ(m->panelState().getWebPort(), "9998");
  auto listed = m->panelState().apiTokens().list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "kept");
  EXPECT_EQ(listed[1].name, "never used");
  EXPECT_EQ(listed[1].lastUsed, std::nullopt);
  EXPECT_TRUE(m->panelState().apiTokens().authenticate("pfw_a", kT0));
  // Positions in the message count from 1 and the good entry holds 1, so broken[0] is number 2 and
  // the 14th is 15. The valid entry after them is 16, which is broken.size() + 2.
  for (std::size_t i = 0; i < broken.size(); ++i) {
    EXPECT_TRUE(logged(*m, "⚠️ 配置中的第 " + std::to_string(i + 2) + " 个API令牌无效，已忽略")) << broken[i].what;
  }
  // The space after the number keeps "1" from matching the lines for 10 to 15.
  EXPECT_FALSE(logged(*m, "⚠️ 配置中的第 1 个API令牌无效"));
  EXPECT_FALSE(logged(*m, "⚠️ 配置中的第 " + std::to_string(broken.size() + 2) + " 个API令牌无效"));
}

// Catches a tokens value that is no list taking the tasks with it, or going unsaid; a null one
// is no tokens at all.
TEST_F(SavedApiTokensTest, TokensValueOfTheWrongKind) {
  struct Case {
    const char* value;
    bool complaint;
  };
  const Case cases[] = {{"\"tokens\"", true}, {"{}", true}, {"7", true}, {"null", false}, {"[]", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Built as text so that any kind of value can be put in. Each round replaces the file and
    // makes a new manager, whose own log is searched because the console is shared by all rounds.
    writeFile(std::string(R"({"tasks":[{"id":"task_1","name":"web","listenPort":"8080","targetAddr":"127.0.0.1:80"}],)") +
              R"("webPort":"9998","apiTokens":)" + c.value + "}");
    auto m = makeManager();
    m->taskFile().load();
    EXPECT_EQ(m->registry().snapshotTasks().size(), 1u);
    EXPECT_TRUE(m->panelState().apiTokens().list().empty());
    // This text has no entry number, so a complaint about a single entry would not match it.
    EXPECT_EQ(logged(*m, "⚠️ 配置中的API令牌无效，已忽略"), c.complaint);
  }
}

}  // namespace
}  // namespace pf
