#pragma once
// Real PROXY protocol receivers for the tests (Debian's nginx and HAProxy, each a non-root
// process with every file in the test's folder) and clients on an address of their own.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "forward/loopback.h"
#include "nginx_process.h"
#include "test_support.h"

extern char** environ;

namespace pf::test {

inline constexpr const char* kNginxStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";
inline constexpr const char* kHaproxy = "/usr/sbin/haproxy";

// A TCP client bound to `ip` (another loopback address than the gateway's), connected to
// 127.0.0.1:port; -1 on failure.
inline int connectTcpFrom(const char* ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setTimeouts(fd, 5000);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    closeSocket(fd);
    return -1;
  }
  return fd;
}

// Waits until something accepts on 127.0.0.1:port, while `alive` says the server still runs.
template <typename Alive>
bool waitForListener(std::uint16_t port, Alive alive) {
  return waitFor([&] {
    int fd = connectTcp(port, false, 200);
    if (fd >= 0) closeSocket(fd);
    return fd >= 0 || !alive();
  }) && alive();
}

// nginx's stream module answering every connection with the client address it parsed from the
// PROXY header (v1 or v2) and closing.
class NginxStream : public NginxProcess {
 public:
  NginxStream(const std::filesystem::path& dir, std::uint16_t port)
      : NginxProcess(dir, fmt::format(R"(load_module {};
stream {{
  server {{
    listen 127.0.0.1:{} proxy_protocol;
    return "$proxy_protocol_addr:$proxy_protocol_port\n";
  }}
}})",
                                      kNginxStreamModule, port),
                     Blocks{}) {}
  static bool installed() { return NginxProcess::installed() && ::access(kNginxStreamModule, R_OK) == 0; }
};

// HAProxy in the foreground: an HTTP frontend that accepts only PROXY-headed connections and
// answers each request with the client address it parsed ("%[src]:%[src_port]").
class HaproxyProcess {
 public:
  HaproxyProcess(const std::filesystem::path& dir, std::uint16_t port) {
    const auto conf = dir / "haproxy.cfg";
    std::ofstream(conf) << fmt::format(R"(global
  log stderr format raw local0 err
defaults
  mode http
  timeout connect 5s
  timeout client 5s
  timeout server 5s
frontend proxied
  bind 127.0.0.1:{} accept-proxy
  http-request return status 200 content-type text/plain lf-string "%[src]:%[src_port]"
)",
                                       port);
    const std::string confText = conf.string();
    const std::string logText = (dir / "haproxy.log").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, logText.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    std::vector<const char*> argv = {kHaproxy, "-db", "-f", confText.c_str(), nullptr};
    if (::posix_spawn(&pid_, kHaproxy, &files, nullptr, const_cast<char**>(argv.data()), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~HaproxyProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  HaproxyProcess(const HaproxyProcess&) = delete;
  HaproxyProcess& operator=(const HaproxyProcess&) = delete;
  bool running() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) != 0) pid_ = -1;
    return pid_ > 0;
  }
  static bool installed() { return ::access(kHaproxy, X_OK) == 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace pf::test
