#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "forward/engine_fixture.h"

extern char** environ;

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;

constexpr const char* kNginx = "/usr/sbin/nginx";

// Debian's nginx as a PROXY-protocol target, in the foreground as one process, with every
// file it writes in `dir`. It answers each request with the client address it parsed from the
// PROXY line: "$proxy_protocol_addr:$proxy_protocol_port".
class Nginx {
 public:
  Nginx(const std::filesystem::path& dir, std::uint16_t port) {
    const auto conf = dir / "nginx.conf";
    std::ofstream(conf) << fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1} proxy_protocol;
    location / {{ return 200 "$proxy_protocol_addr:$proxy_protocol_port"; }}
  }}
}}
)",
                                       dir.string(), port);
    const std::string prefix = dir.string() + "/";
    const std::string confText = conf.string();
    const std::string errorLog = (dir / "error.log").string();
    std::vector<const char*> argv = {kNginx, "-p", prefix.c_str(), "-c", confText.c_str(),
                                     "-e", errorLog.c_str(), nullptr};
    if (::posix_spawn(&pid_, kNginx, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0)
      pid_ = -1;
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = -1;
};

// One HTTP/1.0 request through the gateway from a client on 127.0.0.1 or ::1: the answer's
// body, and the client's own port.
std::pair<std::string, std::uint16_t> askThrough(std::uint16_t port, bool ipv6) {
  int fd = test::connectTcp(port, ipv6);
  if (fd < 0) return {};
  const std::uint16_t clientPort = test::boundPort(fd);
  const std::string request = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
  test::sendAll(fd, request.data(), request.size());
  std::string answer = test::readToEnd(fd);
  ::close(fd);
  auto body = answer.find("\r\n\r\n");
  return {body == std::string::npos ? answer : answer.substr(body + 4), clientPort};
}

bool hasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

class ProxyNginxTest : public test::EngineTest {};

// Catches PROXY lines a real parser rejects or reads as another client: nginx must report each
// client's own address and port, for an IPv4 client (TCP4) and an IPv6 one (TCP6).
TEST_F(ProxyNginxTest, NginxReadsEachClientsTrueAddress) {
  if (::access(kNginx, X_OK) != 0)
    GTEST_SKIP() << kNginx << " is not installed; scripts/install-deps.sh installs it";
  const std::uint16_t nginxPort = test::refusingPort();
  Nginx nginx(dir_.path(), nginxPort);
  ASSERT_TRUE(test::waitFor([&] {
    int fd = test::connectTcp(nginxPort, false, 200);
    if (fd >= 0) ::close(fd);
    return fd >= 0 || !nginx.running();
  }));
  ASSERT_TRUE(nginx.running()) << "nginx did not start; see " << (dir_.path() / "error.log");

  Settings s;
  s.proxyProtocol = true;
  s.enableHealthCheck = false;
  build(s);
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {"127.0.0.1:" + std::to_string(nginxPort)});
  ASSERT_EQ(start("t1"), kStartOk);

  auto [v4, v4Port] = askThrough(port, false);
  EXPECT_EQ(v4, fmt::format("127.0.0.1:{}", v4Port));
  if (!hasIpv6Loopback()) {
    GTEST_SKIP() << "no ::1 on this host; the IPv4 client was checked";
  }
  auto [v6, v6Port] = askThrough(port, true);
  EXPECT_EQ(v6, fmt::format("::1:{}", v6Port));
}

}  // namespace
}  // namespace pf
