#pragma once
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "logging/console.h"

#ifdef _WIN32
// The POSIX calls the tests use to change their own environment. Windows drops a variable set
// to the empty text, which the settings read the same way as an unset one.
inline int setenv(const char* name, const char* value, int) { return ::_putenv_s(name, value); }
inline int unsetenv(const char* name) { return ::_putenv_s(name, ""); }
#endif

namespace pf::test {

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("portfwd-test-" + std::to_string(rd()) + "-" +
                                                      std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A new file for writing only, as a descriptor; byte for byte, also on Windows.
inline int openForWriting(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
}

// A console whose output lands in two files that the test can read back.
class CapturedConsole {
 public:
  CapturedConsole()
      : outPath_(dir_ / "out.txt"),
        errPath_(dir_ / "err.txt"),
        outFd_(openForWriting(outPath_)),
        errFd_(openForWriting(errPath_)),
        console_(Console::Options{.outFd = outFd_, .errFd = errFd_, .capacity = 4096}) {
    if (outFd_ < 0 || errFd_ < 0) ADD_FAILURE() << "cannot open the captured console's files in " << dir_.path();
  }
  ~CapturedConsole() {
    console_.flush();
    ::close(outFd_);
    ::close(errFd_);
  }
  Console& console() { return console_; }
  std::string out() { return read(outPath_); }
  std::string err() { return read(errPath_); }

 private:
  std::string read(const std::filesystem::path& path) {
    console_.flush();
    auto bytes = readWholeFile(path);
    if (!bytes) ADD_FAILURE() << "cannot read " << path;
    return bytes.value_or("");
  }

  TempDir dir_;
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
  int outFd_;
  int errFd_;
  Console console_;
};

// UBSan's checks open descriptors of their own (a pipe to probe memory); with every descriptor
// taken they report faults that are not there. Tests that run the process out of descriptors
// skip themselves in the sanitizer build and run in the others.
inline constexpr bool kSanitizerNeedsDescriptors =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

#ifndef _WIN32
// Keeps the process below its open-file limit, by taking every descriptor it has left, until
// `release`.
class DescriptorHoard {
 public:
  DescriptorHoard() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &low);
    int fd;
    while ((fd = ::dup(0)) >= 0) fds_.push_back(fd);
    stopError_ = errno;
  }
  ~DescriptorHoard() { release(); }
  bool exhausted() const { return stopError_ == EMFILE && !fds_.empty(); }
  // Frees one descriptor for the caller's next socket.
  void spareOne() {
    ::close(fds_.back());
    fds_.pop_back();
  }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
  int stopError_ = 0;
};
#endif

// Polls `condition` until it holds or `limit` passes; returns whether it held.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace pf::test
