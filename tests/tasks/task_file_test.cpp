#include "tasks/task_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include "common/json_record.h"
#include "child_process.h"
#include "tasks/task_manager.h"
#include "test_support.h"

namespace pf {
namespace {

class TaskFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<TaskManager> makeManager(Settings s = {}) {
    s.sseEnabled = false;
    return std::make_unique<TaskManager>(
        s, TaskManager::Options{.configPath = dir_ / "tasks.json", .console = &console_.console()});
  }
  void writeFile(const std::string& bytes) { ASSERT_FALSE(writeFileAtomically(dir_ / "tasks.json", bytes)); }
  std::string readFile() { return readWholeFile(dir_ / "tasks.json").value_or("<missing>"); }
  std::set<std::string> namesStartingWith(const std::string& prefix) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with(prefix)) names.insert(e.path().filename().string());
    }
    return names;
  }
  void addTask(TaskManager& m, TaskInfo info) {
    m.registry().restoreTask(std::make_shared<ForwardTask>(info));
  }
  // A manager logging to `console` that loaded a file of one task "a" whose keys after id, name,
  // port and target are `extra`.
  std::unique_ptr<TaskManager> loadOneTask(const std::string& extra, test::CapturedConsole& console) {
    writeFile(R"({"tasks":[{"id":"a","name":"A","listenPort":"1","targetAddr":"h:1")" + extra +
              R"(}],"webPort":"9999"})");
    Settings s;
    s.sseEnabled = false;
    auto m = std::make_unique<TaskManager>(
        s, TaskManager::Options{.configPath = dir_ / "tasks.json", .console = &console.console()});
    m->taskFile().load();
    return m;
  }
  // The file `text` as a manager that loaded it writes it back.
  std::string loadedThenSaved(const std::string& text) {
    writeFile(text);
    auto m = makeManager();
    m->taskFile().load();
    EXPECT_FALSE(m->taskFile().save());
    return readFile();
  }
  // The first task as `m` saves it back.
  nlohmann::json savedBack(TaskManager& m) {
    EXPECT_FALSE(m.taskFile().save());
    return nlohmann::json::parse(readFile())["tasks"][0];
  }
  test::TempDir dir_;
  test::CapturedConsole console_;
};

// A file of one task "A" (id "a") whose keys after id, name, port and target are `keys`, loaded
// by a manager of its own with a console of its own.

// Catches a wrong layout of an empty registry (null instead of [], extra members, trailing newline).
TEST_F(TaskFileTest, EmptyRegistryLayout) {
  auto m = makeManager();
  ASSERT_FALSE(m->taskFile().save());
  EXPECT_EQ(readFile(), "{\n  \"tasks\": [],\n  \"webPort\": \"9999\"\n}");
}

// Catches lost fields, unescaped HTML characters, a missing password digest or lost target lists.
TEST_F(TaskFileTest, RoundTripKeepsEverythingStored) {
  auto m = makeManager();
  TaskInfo a;
  a.ID = "task_1";
  a.Name = "网页 <a&b>";
  a.ListenPort = "8080";
  a.TargetAddr = "127.0.0.1:80";
  addTask(*m, a);
  TaskInfo b;
  b.ID = "task_2";
  b.Name = "multi";
  b.ListenPort = "9090";
  b.TargetAddr = "127.0.0.1:81";
  b.TargetAddrs = {"127.0.0.1:81", "127.0.0.1:82"};
  addTask(*m, b);
  m->panelState().setWebPort("8888");
  m->panelState().setPasswordHash("abc123");
  ASSERT_FALSE(m->taskFile().save());
  std::string bytes = readFile();
  EXPECT_NE(bytes.find(R"("name": "网页 \u003ca\u0026b\u003e")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"passwordHash\": \"abc123\"\n}"), std::string::npos) << bytes;
  EXPECT_FALSE(bytes.ends_with("\n"));

  Settings s;
  s.maxConnsPerTask = 77;
  auto loaded = makeManager(s);
  loaded->taskFile().load();
  EXPECT_EQ(loaded->panelState().getWebPort(), "8888");
  EXPECT_EQ(loaded->panelState().getPasswordHash(), "abc123");
  auto t1 = loaded->registry().findTask("task_1");
  auto t2 = loaded->registry().findTask("task_2");
  ASSERT_TRUE(t1 && t2);
  const TaskInfo i1 = t1->info();
  EXPECT_EQ(i1.Name, "网页 <a&b>");
  EXPECT_EQ(i1.ListenPort, "8080");
  EXPECT_TRUE(i1.TargetAddrs.empty());
  EXPECT_EQ(t2->info().TargetAddrs, (std::vector<std::string>{"127.0.0.1:81", "127.0.0.1:82"}));
  EXPECT_EQ(i1.Status, TaskStatus::Stopped);
  EXPECT_EQ(i1.MaxConns, 77);
  EXPECT_EQ(i1.RateLimit, 0);
  EXPECT_EQ(i1.HealthStatus, "");
  EXPECT_FALSE(i1.StartTime.has_value());
  EXPECT_NE(console_.out().find("📂 加载了 2 个任务配置"), std::string::npos);

  // A limit past what a task holds loads as the largest one, as an added task gets it.
  s.maxConnsPerTask = 3'000'000'000;
  auto large = makeManager(s);
  large->taskFile().load();
  EXPECT_EQ(large->registry().findTask("task_1")->info().MaxConns, std::numeric_limits<std::int32_t>::max());
}

// Catches files that should load nothing but do, valid files that are refused, and an
// undecodable file left in place for the first save to overwrite (every task lost).
TEST_F(TaskFileTest, DecodingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t tasks;
    const char* port;
    const char* hash;
    int logged;  // the count in the activity line, -1 when no line is expected
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"older array layout", R"([{"id":"a","name":"A","listenPort":"1","targetAddr":"h:1"}])", 1, "9999", "", 1},
      {"keys in any case", R"({"TASKS":[{"ID":"a","Name":"A"}],"WEBPORT":"7777"})", 1, "7777", "", 1},
      {"tasks null with port and hash", R"({"tasks":null,"webPort":"7000","passwordHash":"h"})", 0, "7000", "h", 0},
      {"tasks missing", R"({"webPort":"7001"})", 0, "7001", "", 0},
      {"duplicate ids", R"({"tasks":[{"id":"x","name":"1"},{"id":"x","name":"2"}]})", 1, "9999", "", 2},
      {"port as a number", R"({"tasks":[{"id":"a"}],"webPort":9999})", 0, "9999", "", -1},
      {"byte-order mark", bom + R"({"tasks":[{"id":"a"}],"webPort":"1"})", 0, "9999", "", -1},
      {"malformed", R"({"tasks":[)", 0, "9999", "", -1},
      {"trailing garbage", R"({"tasks":[{"id":"a"}]} x)", 0, "9999", "", -1},
      {"a string", R"("tasks")", 0, "9999", "", -1},
      {"empty", "", 0, "9999", "", -1},
      {"unknown keys ignored", R"({"tasks":[{"id":"a","extra":[1,2]}],"other":{}})", 1, "9999", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.bytes);
    const auto brokenBefore = namesStartingWith("tasks.json.broken-");
    test::CapturedConsole local;
    Settings s;
    s.sseEnabled = false;
    TaskManager m(s, {.configPath = dir_ / "tasks.json", .console = &local.console()});
    m.taskFile().load();
    EXPECT_EQ(m.registry().listTasks().size(), c.tasks);
    EXPECT_EQ(m.panelState().getWebPort(), c.port);
    EXPECT_EQ(m.panelState().getPasswordHash(), c.hash);
    std::string out = local.out();
    const auto brokenAfter = namesStartingWith("tasks.json.broken-");
    if (c.logged < 0) {
      EXPECT_EQ(out, "");
      // Moved aside under a new name (rows within one second never replace each other), intact.
      EXPECT_FALSE(std::filesystem::exists(dir_ / "tasks.json"));
      ASSERT_EQ(brokenAfter.size(), brokenBefore.size() + 1);
      std::string moved;
      for (const auto& name : brokenAfter) {
        if (!brokenBefore.contains(name)) moved = name;
      }
      EXPECT_EQ(readWholeFile(dir_ / moved).value_or("<missing>"), c.bytes);
      EXPECT_NE(local.err().find("已移至 " + (dir_ / moved).string()), std::string::npos) << local.err();
    } else {
      EXPECT_EQ(brokenAfter, brokenBefore);
      EXPECT_NE(out.find("📂 加载了 " + std::to_string(c.logged) + " 个任务配置"), std::string::npos) << out;
    }
  }
  // The later of two entries with one id wins.
  writeFile(R"({"tasks":[{"id":"x","name":"1"},{"id":"x","name":"2"}]})");
  auto m = makeManager();
  m->taskFile().load();
  EXPECT_EQ(m->registry().findTask("x")->info().Name, "2");
}

// Catches quota and expiry keys lost or misread on load, values out of range taken as they
// are, a wrong JSON type not treated like any other broken file, and keys written for a task
// that has no limits (the file of a gateway without quotas must not change).
TEST_F(TaskFileTest, LimitKeysTable) {
  struct Case {
    const char* name;
    std::string entry;  // the task's keys after id, name and port
    bool loads;
    TaskLimits limits;
    const char* warning;  // an activity line expected, or nullptr
  };
  const Case cases[] = {
      {"none", "", true, {}, nullptr},
      {"all three",
       R"(,"quotaBytes":107374182400,"quotaResetDay":15,"expiresAt":"2027-12-31")",
       true,
       {.quotaBytes = 107374182400, .quotaResetDay = 15, .expiresAt = "2027-12-31"},
       nullptr},
      {"reset day alone", R"(,"quotaResetDay":28)", true, {.quotaResetDay = 28}, nullptr},
      {"keys in any case",
       R"(,"QUOTABYTES":5,"ExpiresAt":"2027-01-01")",
       true,
       {.quotaBytes = 5, .expiresAt = "2027-01-01"},
       nullptr},
      {"reset day out of range",
       R"(,"quotaBytes":5,"quotaResetDay":31)",
       true,
       {},
       "⚠️ 任务 [A] 的流量配额或到期设置无效（流量重置日无效，应为 "
       "1-28），已忽略这些设置"},
      {"no such date",
       R"(,"expiresAt":"2027-02-30")",
       true,
       {},
       "⚠️ 任务 [A] 的流量配额或到期设置无效（到期日期无效，格式应为 "
       "YYYY-MM-DD），已忽略这些设置"},
      {"quota as text", R"(,"quotaBytes":"5")", false, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedConsole local;
    auto m = loadOneTask(c.entry, local);
    auto task = m->registry().findTask("a");
    ASSERT_EQ(task != nullptr, c.loads);
    if (!task) continue;
    EXPECT_EQ(task->limits(), c.limits);
    if (c.warning) {
      EXPECT_NE(local.out().find(c.warning), std::string::npos) << local.out();
    }
    // Written back with exactly the keys set, in the file's own layout.
    auto saved = savedBack(*m);
    EXPECT_EQ(saved.contains("quotaBytes"), c.limits.quotaBytes != 0);
    EXPECT_EQ(saved.contains("quotaResetDay"), c.limits.quotaResetDay != 1);
    EXPECT_EQ(saved.contains("expiresAt"), !c.limits.expiresAt.empty());
  }
  // A file without limits stays byte for byte as it was.
  const std::string plain =
      "{\n  \"tasks\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"A\",\n"
      "      \"listenPort\": \"1\",\n      \"targetAddr\": \"h:1\"\n    }\n  ],\n"
      "  \"webPort\": \"9999\"\n}";
  EXPECT_EQ(loadedThenSaved(plain), plain);
}

// Catches a task's own rate lost or misread on load, a rate below 0 taken as it is, a wrong
// JSON type not treated like any other broken file, and the key written for a task without one.
TEST_F(TaskFileTest, RateKeyTable) {
  struct Case {
    const char* name;
    std::string entry;  // the task's keys after id, name, port and target
    bool loads;
    std::int64_t rate;
    const char* warning;  // an activity line expected, or nullptr
  };
  const Case cases[] = {
      {"none", "", true, 0, nullptr},
      {"two MiB per second", R"(,"rateLimit":2097152)", true, 2097152, nullptr},
      {"zero", R"(,"rateLimit":0)", true, 0, nullptr},
      {"negative", R"(,"rateLimit":-5)", true, 0, "⚠️ 任务 [A] 的速率限制无效（速率限制无效），已忽略"},
      {"as text", R"(,"rateLimit":"5")", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedConsole local;
    auto m = loadOneTask(c.entry, local);
    auto task = m->registry().findTask("a");
    ASSERT_EQ(task != nullptr, c.loads);
    if (!task) continue;
    EXPECT_EQ(task->info().RateLimit, c.rate);
    if (c.warning) {
      EXPECT_NE(local.out().find(c.warning), std::string::npos) << local.out();
    }
    auto saved = savedBack(*m);
    EXPECT_EQ(saved.value("rateLimit", std::int64_t{0}), c.rate);
    EXPECT_EQ(saved.contains("rateLimit"), c.rate > 0);
  }
}

// Catches a per-client cap lost or misread on load, a negative or fractional one taken as it is
// (or breaking the whole file), and the key written for a task without a cap.
TEST_F(TaskFileTest, ClientCapKeyTable) {
  struct Case {
    const char* name;
    std::string entry;  // the task's keys after id, name, port and target
    std::int32_t cap;
    const char* warning;  // an activity line expected, or nullptr
  };
  const Case cases[] = {
      {"none", "", 0, nullptr},
      {"three", R"(,"maxConnsPerClient":3)", 3, nullptr},
      {"zero", R"(,"maxConnsPerClient":0)", 0, nullptr},
      {"negative", R"(,"maxConnsPerClient":-2)", 0, "⚠️ 任务 [A] 的单客户端连接上限无效，已忽略"},
      {"fraction", R"(,"maxConnsPerClient":2.5)", 0, "⚠️ 任务 [A] 的单客户端连接上限无效，已忽略"},
      {"beyond 32 bits", R"(,"maxConnsPerClient":2147483648)", 0, "⚠️ 任务 [A] 的单客户端连接上限无效，已忽略"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedConsole local;
    auto m = loadOneTask(c.entry, local);
    auto task = m->registry().findTask("a");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->info().MaxConnsPerClient, c.cap);
    EXPECT_EQ(task->clientCap()->limit(), c.cap);
    if (c.warning) {
      EXPECT_NE(local.out().find(c.warning), std::string::npos) << local.out();
    }
    auto saved = savedBack(*m);
    EXPECT_EQ(saved.value("maxConnsPerClient", std::int32_t{0}), c.cap);
    EXPECT_EQ(saved.contains("maxConnsPerClient"), c.cap > 0);
  }
  // A file without the key stays as it was (the quota table's last check); one with it, written
  // in the file's own layout after the rate, too.
  const std::string capped =
      "{\n  \"tasks\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"A\",\n"
      "      \"listenPort\": \"1\",\n      \"targetAddr\": \"h:1\",\n      \"rateLimit\": 10,\n"
      "      \"maxConnsPerClient\": 2\n    }\n  ],\n  \"webPort\": \"9999\"\n}";
  writeFile(capped);
  auto m = makeManager();
  m->taskFile().load();
  ASSERT_EQ(m->registry().findTask("a")->clientCap()->limit(), 2);
  ASSERT_FALSE(m->taskFile().save());
  EXPECT_EQ(readFile(), capped);
}

// Catches access lists lost, reordered or retyped on load, a bad entry taken (instead of the lists
// being dropped with a warning), the keys written for a task without lists, and a file with them
// that a reader of the older keys cannot decode.
TEST_F(TaskFileTest, AccessListKeysTable) {
  struct Case {
    const char* name;
    std::string entry;  // the task's keys after id, name, port and target
    bool loads;
    AccessLists lists;
    const char* warning;  // an activity line expected, or nullptr
  };
  const Case cases[] = {
      {"none", "", true, {}, nullptr},
      {"both", R"(,"allowList":["10.0.0.0/8","::1"],"denyList":["10.0.0.7"])", true,
       {{"10.0.0.0/8", "::1"}, {"10.0.0.7"}}, nullptr},
      {"empty lists", R"(,"allowList":[],"denyList":[])", true, {}, nullptr},
      {"bad entry", R"(,"allowList":["10.0.0.0/8"],"denyList":["nope"])", true, {},
       "⚠️ 任务 [A] 的访问列表无效（访问列表条目无效: nope），已忽略"},
      {"not a list", R"(,"denyList":"10.0.0.7")", false, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedConsole local;
    auto m = loadOneTask(c.entry, local);
    auto task = m->registry().findTask("a");
    ASSERT_EQ(task != nullptr, c.loads);
    if (!task) continue;
    EXPECT_EQ(task->info().Access, c.lists);
    if (c.warning) {
      EXPECT_NE(local.out().find(c.warning), std::string::npos) << local.out();
    }
    ASSERT_FALSE(m->taskFile().save());
    const std::string bytes = readFile();
    auto saved = nlohmann::json::parse(bytes)["tasks"][0];
    EXPECT_EQ(saved.contains("allowList"), !c.lists.allow.empty());
    EXPECT_EQ(saved.contains("denyList"), !c.lists.deny.empty());
    // A reader that knows only the older keys decodes the file all the same.
    static const RecordSchema older{{{"id", FieldKind::String},
                                     {"name", FieldKind::String},
                                     {"listenPort", FieldKind::String},
                                     {"targetAddr", FieldKind::String}}};
    static const RecordSchema olderFile{{{"tasks", FieldKind::RecordList, &older}, {"webPort", FieldKind::String}}};
    auto decoded = decodeRecord(bytes, olderFile, Trailing::Reject);
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)["tasks"][0]["name"], "A");
  }
}

// Catches a balance policy lost or misread on load, an unknown one taken (or the task dropped
// for it), a wrong JSON type not treated like any other broken file, and round robin written.
TEST_F(TaskFileTest, BalanceKeyTable) {
  struct Case {
    const char* name;
    std::string entry;  // the task's keys after id, name, port and target
    bool loads;
    const char* balance;  // as listed
    const char* warning;  // an activity line expected, or nullptr
  };
  const Case cases[] = {
      {"none", "", true, "roundrobin", nullptr},
      {"failover", R"(,"balance":"failover")", true, "failover", nullptr},
      {"least connections", R"(,"balance":"leastconn")", true, "leastconn", nullptr},
      {"source hash", R"(,"balance":"sourcehash")", true, "sourcehash", nullptr},
      {"round robin spelled out", R"(,"balance":"roundrobin")", true, "roundrobin", nullptr},
      {"unknown", R"(,"balance":"random")", true, "roundrobin",
       "⚠️ 任务 [A] 的负载均衡策略无效: random，已改用轮询"},
      {"as a number", R"(,"balance":2)", false, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedConsole local;
    auto m = loadOneTask(c.entry, local);
    auto task = m->registry().findTask("a");
    ASSERT_EQ(task != nullptr, c.loads);
    if (!task) continue;
    EXPECT_STREQ(balanceName(task->info().Balancing), c.balance);
    if (c.warning) {
      EXPECT_NE(local.out().find(c.warning), std::string::npos) << local.out();
    }
    auto saved = savedBack(*m);
    EXPECT_EQ(saved.value("balance", std::string("roundrobin")), c.balance);
    EXPECT_EQ(saved.contains("balance"), std::string(c.balance) != "roundrobin");
  }
}

// Catches a stored panel port that the panel could never listen on (it would retry for ever)
// or that listens on a port the system picks ("0"), kept instead of the default; and a
// replacement that goes unreported, or a valid port that is replaced.
TEST_F(TaskFileTest, StoredWebPortTable) {
  const struct {
    std::string stored;
    const char* loaded;
    bool warned;
  } cases[] = {
      {"8080", "8080", false},  {"1", "1", false},           {"65535", "65535", false},
      {"", "9999", false},      {"abc", "9999", true},       {"99999", "9999", true},
      {" 8080", "9999", true},  {"8080 ", "9999", true},     {"0", "9999", true},
      {"0999", "9999", true},   {"65536", "9999", true},     {"+80", "9999", true},
      {"-1", "9999", true},     {"８０８０", "9999", true},  {"80\n", "9999", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored \"" + c.stored + "\"");
    nlohmann::json config{{"tasks", nlohmann::json::array()}, {"webPort", c.stored}};
    writeFile(config.dump());
    auto m = makeManager();
    m->taskFile().load();
    EXPECT_EQ(m->panelState().getWebPort(), c.loaded);
    std::vector<std::string> warnings;
    for (const auto& line : m->activity().copyLogs()) {
      if (line.find("Web端口无效") != std::string::npos) warnings.push_back(line);
    }
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].ends_with("] ⚠️ 配置中的Web端口无效: " + c.stored + "，使用默认端口 9999"))
          << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    EXPECT_NE(m->activity().copyLogs().back().find("📂 加载了 0 个任务配置"), std::string::npos);
  }
}

// Catches a missing file being treated as an error or creating state.
TEST_F(TaskFileTest, MissingFileLoadsNothingSilently) {
  auto m = makeManager();
  m->taskFile().load();
  EXPECT_TRUE(m->registry().listTasks().empty());
  EXPECT_EQ(console_.out(), "");
}

// Catches a task file readable by other local users: it holds the password digest.
TEST_F(TaskFileTest, FileIsPrivateToItsOwner) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files take the access list of their folder, not mode bits";
#else
  auto m = makeManager();
  ASSERT_FALSE(m->taskFile().save());
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "tasks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
}

// Catches a save into an unwritable place reported as success.
TEST_F(TaskFileTest, SaveFailureIsReported) {
#ifdef _WIN32
  const bool writesAnywhere = true;  // administrators usually do
#else
  const bool writesAnywhere = ::geteuid() == 0;
#endif
  if (writesAnywhere) {
    // root writes anywhere; a path under a regular file cannot be written by anyone.
    writeFile("{}");
  }
  Settings s;
  s.sseEnabled = false;
  TaskManager m(s, {.configPath = dir_ / "tasks.json" / "nested.json", .console = &console_.console()});
  auto error = m.taskFile().save();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("tasks.json"), std::string::npos) << *error;
  // The handlers answer success (the change is in force): the activity log is where it shows.
  EXPECT_NE(console_.out().find("❌ 配置保存失败: " + *error), std::string::npos) << console_.out();
}

// Catches temporaries of killed saves piling up, and a start that breaks another live process's save.
TEST_F(TaskFileTest, StartRemovesTemporariesOfKilledSaves) {
  test::ChildProcess ended({});
  ASSERT_TRUE(ended.running());
  ended.wait();  // a pid that no longer runs
  test::TempDir elsewhere;
  test::ChildProcess saving({"save-loop", elsewhere.path().string()});
  ASSERT_TRUE(saving.running());
  const std::string dead = fmt::format(".tasks.json.tmp.{}.0", ended.pid());
  const std::string alive = fmt::format(".tasks.json.tmp.{}.3", saving.pid());
  const std::string other = ".other.json.tmp.1.0";
  for (const auto& name : {dead, alive, other}) ASSERT_FALSE(writeFileAtomically(dir_ / name, "{}"));
  writeFile(R"({"tasks":[{"id":"a"}]})");
  auto m = makeManager();
  m->taskFile().load();
  EXPECT_EQ(m->registry().listTasks().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / dead));
  EXPECT_TRUE(std::filesystem::exists(dir_ / alive));
  EXPECT_TRUE(std::filesystem::exists(dir_ / other));
}

// Catches an unreadable task file treated as missing, so that the first save replaces it.
TEST_F(TaskFileTest, UnreadableFileIsMovedAside) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "tasks.json"));  // there, but no file to read
  auto m = makeManager();
  m->taskFile().load();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tasks.json"));
  EXPECT_EQ(namesStartingWith("tasks.json.broken-").size(), 1u);
  EXPECT_FALSE(m->taskFile().save());
}

// Catches a non-atomic save: a process killed at any moment of a save must leave a decodable file.
TEST_F(TaskFileTest, KilledSaveAlwaysLeavesACompleteFile) {
  const RecordSchema anything{{}};
  for (int round = 0; round < 20; ++round) {
    test::ChildProcess child({"save-loop", dir_.path().string()});
    ASSERT_TRUE(child.running());
    // Wait for the child's first completed save (every save puts a larger file in place),
    // then vary the moment of the kill so it lands in different phases of later saves.
    auto size = [&] {
      std::error_code ec;
      return std::filesystem::file_size(dir_ / "tasks.json", ec);
    };
    const auto before = size();
    test::waitFor([&] { return size() != before; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::microseconds((round * 7919) % 30000));
    child.kill();
    child.wait();
    auto bytes = readWholeFile(dir_ / "tasks.json");
    if (!bytes) continue;  // killed before its first save finished
    EXPECT_TRUE(decodeRecord(*bytes, anything, Trailing::Reject).has_value())
        << "round " << round << ": partial file of " << bytes->size() << " bytes";
  }
  EXPECT_TRUE(readWholeFile(dir_ / "tasks.json").has_value()) << "no save ever completed";
}

// Catches a task's PROXY choice lost or misread on load, an unknown version taken as it is, a
// wrong JSON type not treated like any other broken file, and the key written for a task that
// leaves the choice to the process-wide setting.
TEST_F(TaskFileTest, ProxyKeyTable) {
  struct Case {
    const char* name;
    std::string entry;  // the task's keys after id, name, port and target
    bool loads;
    ProxyMode mode;
    const char* saved;    // the key as written back, or nullptr for none
    const char* warning;  // an activity line expected, or nullptr
  };
  const Case cases[] = {
      {"none", "", true, ProxyMode::Follow, nullptr, nullptr},
      {"v2", R"(,"proxyProtocol":"v2")", true, ProxyMode::V2, "v2", nullptr},
      {"v1", R"(,"proxyProtocol":"v1")", true, ProxyMode::V1, "v1", nullptr},
      {"off", R"(,"proxyProtocol":"off")", true, ProxyMode::Off, "off", nullptr},
      {"empty follows", R"(,"proxyProtocol":"")", true, ProxyMode::Follow, nullptr, nullptr},
      {"unknown", R"(,"proxyProtocol":"V2")", true, ProxyMode::Follow, nullptr,
       "⚠️ 任务 [A] 的PROXY协议设置无效（PROXY 协议版本无效: V2），已忽略"},
      {"as number", R"(,"proxyProtocol":2)", false, ProxyMode::Follow, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedConsole local;
    auto m = loadOneTask(c.entry, local);
    auto task = m->registry().findTask("a");
    ASSERT_EQ(task != nullptr, c.loads);
    if (!task) continue;
    EXPECT_EQ(task->info().Proxy, c.mode);
    EXPECT_EQ(task->proxySetting()->mode(), c.mode);
    if (c.warning) {
      EXPECT_NE(local.out().find(c.warning), std::string::npos) << local.out();
    }
    auto saved = savedBack(*m);
    EXPECT_EQ(saved.contains("proxyProtocol"), c.saved != nullptr);
    if (c.saved) {
      EXPECT_EQ(saved["proxyProtocol"], c.saved);
    }
  }
  // A file with the key is written back byte for byte, the key after the others.
  const std::string withKey =
      "{\n  \"tasks\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"A\",\n"
      "      \"listenPort\": \"1\",\n      \"targetAddr\": \"h:1\",\n      \"rateLimit\": 5,\n"
      "      \"proxyProtocol\": \"v2\"\n    }\n  ],\n  \"webPort\": \"9999\"\n}";
  EXPECT_EQ(loadedThenSaved(withKey), withKey);
}

// Catches a file with every per-task setting of this build that a gateway reading only the keys
// it had before them cannot load, or loads with its own keys changed, and a file with all of them
// that this build does not write back byte for byte.
TEST_F(TaskFileTest, EveryNewKeyIsIgnoredByTheOlderReader) {
  const std::string withAll =
      "{\n  \"tasks\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"A\",\n"
      "      \"listenPort\": \"1\",\n      \"targetAddr\": \"h:1\",\n"
      "      \"targetAddrs\": [\n        \"h:1\",\n        \"g:2\"\n      ],\n"
      "      \"quotaBytes\": 1000,\n      \"quotaResetDay\": 5,\n      \"expiresAt\": \"2030-01-02\",\n"
      "      \"rateLimit\": 5,\n      \"maxConnsPerClient\": 3,\n"
      "      \"allowList\": [\n        \"10.0.0.0/8\"\n      ],\n"
      "      \"denyList\": [\n        \"10.1.0.0/16\"\n      ],\n"
      "      \"proxyProtocol\": \"v2\",\n      \"balance\": \"failover\"\n"
      "    }\n  ],\n  \"webPort\": \"9999\"\n}";
  writeFile(withAll);
  auto m = makeManager();
  m->taskFile().load();
  const TaskInfo t = m->registry().findTask("a")->info();
  EXPECT_EQ(t.MaxConnsPerClient, 3);
  EXPECT_EQ(t.Proxy, ProxyMode::V2);
  EXPECT_STREQ(balanceName(t.Balancing), "failover");
  ASSERT_FALSE(m->taskFile().save());
  EXPECT_EQ(readFile(), withAll);
  // The file's keys before the per-task settings, read as they were: anything else is skipped.
  static const RecordSchema older{{{"id", FieldKind::String},
                                   {"name", FieldKind::String},
                                   {"listenPort", FieldKind::String},
                                   {"targetAddr", FieldKind::String},
                                   {"targetAddrs", FieldKind::StringList}}};
  static const RecordSchema olderFile{{{"tasks", FieldKind::RecordList, &older}, {"webPort", FieldKind::String}}};
  auto decoded = decodeRecord(withAll, olderFile, Trailing::Reject);
  ASSERT_TRUE(decoded);
  const auto& task = (*decoded)["tasks"][0];
  EXPECT_EQ(task["id"], "a");
  EXPECT_EQ(task["listenPort"], "1");
  EXPECT_EQ(task["targetAddrs"], nlohmann::json({"h:1", "g:2"}));
  EXPECT_EQ((*decoded)["webPort"], "9999");
}

}  // namespace
}  // namespace pf
