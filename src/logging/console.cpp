#include "logging/console.h"

#include <fmt/format.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/time_text.h"

namespace pf {
namespace {

// How long the writer lets lines gather after it wrote some.
constexpr auto kGather = std::chrono::milliseconds(1);

// Loops because one call may accept only part of the data; the part written is cut off the front
// and the rest is tried again.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    // The Windows call takes an unsigned int count, so a larger size is written in pieces of at
    // most 1 MiB.
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 20));
    const auto n = ::_write(fd, data.data(), chunk);
#else
    ssize_t n = ::write(fd, data.data(), data.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // A closed terminal loses the output; the process goes on.
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Console::Console() : Console(Options{}) {}

Console::Console(Options options) : options_(options) {
  queue_.reserve(256);
  writer_ = std::thread([this] { run(); });
}

Console::~Console() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  hasWork_.notify_all();
  writer_.join();
}

Console& Console::process() {
#ifdef _WIN32
  // The lines are UTF-8 (Chinese text, emoji): the console must not read them in a legacy code page.
  static const bool utf8 = [] {
    ::SetConsoleOutputCP(CP_UTF8);
    return true;
  }();
  (void)utf8;
#endif
  // Never destroyed: threads may still log while the process exits.
  static Console* console = new Console();
  return *console;
}

void Console::out(std::string line) { queueOut(std::move(line), false); }

const char* Console::tagOf(LogLevel level) {
  static constexpr const char* kTags[] = {"[DEBUG] ", "[INFO] ", "[WARN] ", "[ERROR] "};
  // The level's numeric value is the index, so the tags must stay in the order of LogLevel.
  return kTags[static_cast<int>(level)];
}

void Console::queueOut(std::string line, bool droppable) {
  line.push_back('\n');
  push(Line{false, std::move(line)}, droppable);
}

void Console::diag(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string line = fmt::format("{} {}\n", formatDiagStamp(std::chrono::system_clock::now()), text);
  push(Line{true, std::move(line)}, false);
}

void Console::push(Line line, bool droppable) {
  std::unique_lock lock(mu_);
  if (queue_.size() >= options_.capacity) {
    if (droppable) {
      ++droppedSinceReport_;
      ++droppedTotal_;
      return;
    }
    hasRoom_.wait(lock, [&] { return queue_.size() < options_.capacity || stopping_; });
  }
  const bool wasEmpty = queue_.empty();
  queue_.push_back(std::move(line));
  ++queued_;
  lock.unlock();
  // A writer with lines in hand comes back for the rest by itself.
  if (wasEmpty) hasWork_.notify_one();
}

void Console::flush() {
  std::unique_lock lock(mu_);
  // Taken once, so lines queued later do not prolong the wait: with 10 queued and 7 written, it
  // returns at 10 whatever follows.
  std::uint64_t target = queued_;
  drained_.wait(lock, [&] { return written_ >= target || stopping_; });
}

std::uint64_t Console::droppedTotal() const {
  std::lock_guard lock(mu_);
  return droppedTotal_;
}

void Console::run() {
  std::vector<Line> batch;
  std::string outBuf;
  std::string errBuf;
  for (;;) {
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(mu_);
      hasWork_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty() && stopping_) return;
      batch.swap(queue_);
      dropped = droppedSinceReport_;
      droppedSinceReport_ = 0;
    }
    hasRoom_.notify_all();
    // Consecutive lines for one descriptor are joined into a single write.
    bool lastErr = batch.front().toErr;
    auto flushBuffers = [&] {
      writeAll(options_.outFd, outBuf);
      writeAll(options_.errFd, errBuf);
      outBuf.clear();
      errBuf.clear();
    };
    for (auto& line : batch) {
      if (line.toErr != lastErr) {
        flushBuffers();
        lastErr = line.toErr;
      }
      (line.toErr ? errBuf : outBuf) += line.text;
    }
    if (dropped > 0) {
      outBuf += fmt::format("[WARN] 控制台输出过慢，已丢弃 {} 行 [DEBUG] 日志\n", dropped);
    }
    flushBuffers();
    std::size_t count = batch.size();
    batch.clear();
    {
      std::lock_guard lock(mu_);
      written_ += count;
    }
    drained_.notify_all();
    // Lines that come a few at a time (a debug line per datagram) are gathered for a moment:
    // waking the writer for each would cost the thread that logs more than the line itself.
    std::this_thread::sleep_for(kGather);
  }
}

}  // namespace pf
