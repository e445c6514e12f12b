#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "forward/engine_fixture.h"
#include "nginx_process.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;

// Answers each request with the client address it parsed from the PROXY line:
// "$proxy_protocol_addr:$proxy_protocol_port".
class Nginx : public test::NginxProcess {
 public:
  Nginx(const std::filesystem::path& dir, std::uint16_t port)
      : NginxProcess(dir, fmt::format(R"(  server {{
    listen 127.0.0.1:{} proxy_protocol;
    location / {{ return 200 "$proxy_protocol_addr:$proxy_protocol_port"; }}
  }})",
                                      port)) {}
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
  if (!test::NginxProcess::installed())
    GTEST_SKIP() << test::kNginx << " is not installed; scripts/install-deps.sh installs it";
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
