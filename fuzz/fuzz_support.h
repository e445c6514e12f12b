#pragma once
// What the fuzz targets share: a private scratch directory, a silent console, a fixed clock
// and a way to stop with a message that names the broken property.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "logging/console.h"
#include "tasks/task_manager.h"

namespace pf::fuzz {

// A broken property is a crash for libFuzzer: it saves the input as an artifact.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "FUZZ PROPERTY FAILED: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// A directory of this process alone, removed at exit. Kept in memory (/dev/shm) when it can
// be: the task file is flushed to disk on every save, and a fuzzer saves thousands of times.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
      base = std::filesystem::temp_directory_path();
    }
    removeLeftovers(base);
    std::random_device rd;
    path_ = base / (kPrefix + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Empties the directory, so that files moved aside by one input never pile up.
  void clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }

 private:
  static constexpr const char* kPrefix = "portfwd-fuzz-";

  // A crash ends the process without its destructors: the directories of processes that are
  // gone are removed by the next one.
  static void removeLeftovers(const std::filesystem::path& base) {
    std::error_code ec;
    const std::string prefix = kPrefix;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        std::filesystem::remove_all(entry.path(), ec);
      }
    }
  }

  std::filesystem::path path_;
};

// The activity log and diagnostics go nowhere: printing them would drown libFuzzer's output.
inline Console& silentConsole() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static Console console(Console::Options{.outFd = fd, .errFd = fd, .capacity = 4096});
  return console;
}

// A fixed point in time, so that ids, session expiry and file stamps do not vary between runs
// of the same input.
inline SysTime fixedNow() { return SysTime{} + std::chrono::seconds(1'780'000'000); }

// Settings of a manager that starts no thread of its own: without live events there is no
// dispatcher, and no "/api/events" route.
inline Settings quietSettings() {
  Settings s;
  s.sseEnabled = false;
  return s;
}

inline TaskManager::Options managerOptions(const std::filesystem::path& configPath) {
  return TaskManager::Options{.configPath = configPath, .console = &silentConsole(), .clock = fixedNow};
}

}  // namespace pf::fuzz
