#pragma once
// The real gateway binary as a child process with an empty environment in its own working
// directory, its output collected; Linux only.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "forward/loopback.h"
#include "test_support.h"

namespace pf::test {

using namespace std::chrono_literals;

// How the child starts besides its working directory.
struct Launch {
  // "NAME=value" entries; the environment is otherwise empty.
  std::vector<std::string> env = {};
  // Set in the child before it runs the binary.
  std::optional<rlimit> openFiles = {};
};

// The real binary, started with an empty environment in its own working directory.
class GatewayProcess {
 public:
  explicit GatewayProcess(const std::filesystem::path& workDir, const Launch& launch = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> envp;
    for (const auto& entry : launch.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      if (::chdir(workDir.c_str()) != 0) ::_exit(126);
      if (launch.openFiles && ::setrlimit(RLIMIT_NOFILE, &*launch.openFiles) != 0) ::_exit(125);
      char* const argv[] = {const_cast<char*>(PORTFWD_BINARY), nullptr};
      ::execve(PORTFWD_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
  }
  ~GatewayProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(outFd_);
    ::close(errFd_);
  }
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outFd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<std::size_t>(n));
    while ((n = ::read(errFd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<std::size_t>(n));
  }
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return waitFor([&] {
      drain();
      return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
    }, limit);
  }
  // Sends the signal and waits for the exit; returns the exit code, or -1.
  int signalAndWait(int sig, std::chrono::milliseconds limit) {
    ::kill(pid_, sig);
    return waitForExit(limit);
  }
  // Waits for an exit the process makes by itself; returns its exit code, or -1.
  int waitForExit(std::chrono::milliseconds limit) {
    int status = 0;
    bool done = waitFor([&] {
      drain();
      return ::waitpid(pid_, &status, WNOHANG) == pid_;
    }, limit);
    drain();
    if (!done) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool exited_ = false;
  std::string out_;
  std::string err_;
};

// A task file with no task that puts the panel on `port`: where a test starts the binary.
inline Failure writeEmptyTaskFile(const std::filesystem::path& dir, std::uint16_t port) {
  return writeFileAtomically(dir / "tasks.json", R"({"tasks":[],"webPort":")" + std::to_string(port) + "\"}");
}

// Descriptors the process `pid` holds open now.
inline std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// Whether nothing listens on `port`: a plain bind of TCP and of UDP there both succeed.
inline bool portUnused(std::uint16_t port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) return false;
  }
  return true;
}

// Outside the ephemeral range: a port from port 0 may be taken by any client socket of the
// machine (the parallel tests make thousands) before the gateway binds it.
inline std::uint16_t freePort() { return quietPort(); }

}  // namespace pf::test
