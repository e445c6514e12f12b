#include "logging/console.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <regex>
#include <thread>

#include "test_support.h"

namespace pf {
namespace {

// Catches lines written out of order or lost when many threads write at once.
TEST(Console, KeepsOrderPerWriterAndLosesNothing) {
  test::CapturedConsole captured;
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) captured.console().out(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  std::string out = captured.out();
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0;
  int total = 0;
  while (pos < out.size()) {
    auto end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(pos, end - pos);
    int t = std::stoi(line.substr(0, line.find(':')));
    int i = std::stoi(line.substr(line.find(':') + 1));
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++total;
    pos = end + 1;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// Catches a diagnostic line without its date and time, or with a doubled line break.
TEST(Console, DiagnosticLinesCarryDateAndOneLineBreak) {
  test::CapturedConsole captured;
  captured.console().diag("❌ HTTP服务器错误: boom\n");
  captured.console().diag("✅ HTTP服务器已优雅关闭");
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ❌ HTTP服务器错误: boom\n)"
                   R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ✅ HTTP服务器已优雅关闭\n)");
  EXPECT_TRUE(std::regex_match(captured.err(), shape)) << captured.err();
}

// Catches a stalled terminal blocking the data path: debug lines must be dropped, not waited for,
// while other lines (of any other level, or without one) wait and are all written with their
// tags, and the drop is reported once the writer catches up.
TEST(Console, SlowTerminalDropsOnlyDebugLines) {
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(fds, 65536, _O_BINARY), 0);
#else
  ASSERT_EQ(::pipe(fds), 0);
#endif
  {
    Console console(Console::Options{.outFd = fds[1], .errFd = fds[1], .capacity = 8});
    // Nobody reads the pipe yet, so the writer stalls once the pipe buffer is full.
    std::string big(70000, 'x');
    console.out(big);
    for (int i = 0; i < 200; ++i) console.log(LogLevel::Debug, "line {}", i);
    EXPECT_GT(console.droppedTotal(), 0u);
    std::string received;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    });
    for (int i = 0; i < 50; ++i) {
      console.out("[EVENT] kept " + std::to_string(i));
      console.log(LogLevel::Warn, "kept {}", i);
    }
    console.flush();
    ::close(fds[1]);
    reader.join();
    for (int i = 0; i < 50; ++i) {
      EXPECT_NE(received.find("[EVENT] kept " + std::to_string(i) + "\n"), std::string::npos) << i;
      EXPECT_NE(received.find("[WARN] kept " + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    EXPECT_NE(received.find("已丢弃"), std::string::npos);
  }
  ::close(fds[0]);
}

}  // namespace
}  // namespace pf
