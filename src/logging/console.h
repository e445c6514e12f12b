#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fmt/format.h>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pf {

// How much a line matters; written in front of it as "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]".
enum class LogLevel { Debug, Info, Warn, Error };

// Standard output and standard error of the process, written by one thread of
// their own so that a slow terminal never slows a relay or a request.
// Lines keep the order in which they were queued. When the queue is full,
// debug lines are dropped instead of waiting; every other line waits for room,
// and once the writer has caught up it reports how many lines were dropped.
class Console {
 public:
  struct Options {
    int outFd = 1;
    int errFd = 2;
    std::size_t capacity = 16384;
  };
  Console();
  explicit Console(Options options);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // One line on standard output; a line break is appended.
  void out(std::string line);
  // One line on standard output with its level in front: "[WARN] text". Debug lines are the
  // ones dropped when the queue is full. The line is formatted once, straight after its tag.
  template <typename... Args>
  void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    std::string line = tagOf(level);
    fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
    queueOut(std::move(line), level == LogLevel::Debug);
  }
  // One diagnostic line on standard error: date and time in front, one line break at the end
  // (a trailing line break in `text` is not doubled).
  void diag(std::string_view text);
  // Returns once everything queued before the call has been written.
  void flush();

  std::uint64_t droppedTotal() const;

  // The process-wide console on file descriptors 1 and 2.
  static Console& process();

 private:
  struct Line {
    bool toErr;
    std::string text;
  };
  void push(Line line, bool droppable);
  static const char* tagOf(LogLevel level);
  void queueOut(std::string line, bool droppable);
  void run();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable hasWork_;
  std::condition_variable hasRoom_;
  std::condition_variable drained_;
  std::vector<Line> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t droppedSinceReport_ = 0;
  std::uint64_t droppedTotal_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace pf
