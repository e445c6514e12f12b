#pragma once
// Debian's Prometheus server as a real scraper for tests: one process on loopback, its
// configuration and its data in a test's own folder; Linux only.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace pf::test {

inline constexpr const char* kPrometheus = "/usr/bin/prometheus";

class PrometheusServer {
 public:
  // Scrapes `target` ("127.0.0.1:port") every second with the bearer token in `tokenFile`,
  // and answers queries on 127.0.0.1:`port`.
  PrometheusServer(const std::filesystem::path& dir, const std::string& target,
                   const std::filesystem::path& tokenFile, std::uint16_t port)
      : port_(port) {
    const auto conf = dir / "prometheus.yml";
    std::ofstream(conf) << fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: portfwd
    authorization:
      type: Bearer
      credentials_file: {}
    static_configs:
      - targets: ['{}']
)",
                                       tokenFile.string(), target);
    const std::string config = "--config.file=" + conf.string();
    const std::string data = "--storage.tsdb.path=" + (dir / "data").string();
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    const std::string logFile = (dir / "prometheus.log").string();
    std::vector<const char*> argv = {kPrometheus,    config.c_str(),     data.c_str(),
                                     listen.c_str(), "--log.level=warn", nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, kPrometheus, &actions, nullptr, const_cast<char**>(argv.data()),
                      environ) != 0)
      pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~PrometheusServer() { stop(); }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // Ends the server: a SIGTERM, and a SIGKILL when it has not exited within 15 seconds.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                 std::chrono::seconds(15))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  std::uint16_t port() const { return port_; }
  static bool installed() { return ::access(kPrometheus, X_OK) == 0; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_;
};

}  // namespace pf::test
