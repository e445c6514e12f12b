#include "cmd/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace pf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets (or, with nullptr, removes) an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class LaunchBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("browser_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Children of this process named `comm`, running or waiting to be reaped.
  static int countChildren(const std::string& comm) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = readFile(entry.path() / "stat");
      const auto open = stat.find('(');
      const auto close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == getpid() && stat.substr(open + 1, close - open - 1) == comm) ++count;
    }
    return count;
  }

  fs::path dir_;
};

// Catches an opener started (or a silent success claimed) on a host with no display.
TEST_F(LaunchBrowserTest, RefusesWithoutDisplay) {
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  EXPECT_EQ(launchBrowser("http://localhost:9999"),
            "no display available (DISPLAY and WAYLAND_DISPLAY are unset)");
}

// Catches a URL mangled on its way to the opener (shell splitting, lost query) and an opener
// whose exit is never reaped.
TEST_F(LaunchBrowserTest, HandsUrlToOpenerAndReapsIt) {
  const fs::path out = dir_ / "url.txt";
  const fs::path script = dir_ / "xdg-open";
  {
    std::ofstream file(script);
    file << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv path("PATH", dir_.c_str());
  const std::string url = "http://localhost:9999/?a=1&b=two words;$HOME";

  EXPECT_EQ(launchBrowser(url), std::nullopt);

  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; i < 500 && seen != url && std::chrono::steady_clock::now() < deadline; ++i) {
    std::this_thread::sleep_for(10ms);
    seen = readFile(out);
  }
  EXPECT_EQ(seen, url);

  int left = countChildren("xdg-open");
  for (int i = 0; i < 500 && left > 0 && std::chrono::steady_clock::now() < deadline; ++i) {
    std::this_thread::sleep_for(10ms);
    left = countChildren("xdg-open");
  }
  EXPECT_EQ(left, 0);
}

// Catches an opener started from a systemd service (output in the journal), and one no longer
// started from a shell that merely inherited a service's variables (its output is elsewhere).
TEST_F(LaunchBrowserTest, StaysClosedOnlyInAService) {
  struct stat err {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &err), 0);
  const std::string ownStream = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino);
  const struct {
    const char* invocation;
    std::string stream;
    bool opened;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", ownStream, false},
      {"0123456789abcdef0123456789abcdef", "1:1", true},
      {"", ownStream, true},
      {nullptr, ownStream, true},
  };
  const fs::path script = dir_ / "xdg-open";
  {
    std::ofstream file(script);
    file << "#!/bin/sh\n: > \"$1\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv path("PATH", dir_.c_str());
  int row = 0;
  for (const auto& c : cases) {
    const fs::path mark = dir_ / ("opened" + std::to_string(++row));
    SCOPED_TRACE(row);
    ScopedEnv invocation("INVOCATION_ID", c.invocation);
    ScopedEnv stream("JOURNAL_STREAM", c.stream.c_str());
    const std::optional<std::string> failure = launchBrowser(mark.string());
    if (!c.opened) {
      EXPECT_EQ(failure, "started by the service manager (its output goes to the journal)");
      continue;
    }
    EXPECT_EQ(failure, std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; i < 500 && !fs::exists(mark) && std::chrono::steady_clock::now() < deadline; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(mark));
  }
}

// Catches a missing opener reported as success.
TEST_F(LaunchBrowserTest, ReportsMissingOpener) {
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv path("PATH", (dir_ / "nowhere").c_str());
  const std::optional<std::string> failure = launchBrowser("http://localhost:9999");
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("xdg-open"), std::string::npos) << *failure;
}

}  // namespace
}  // namespace pf
