#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "forward/engine_fixture.h"
#include "forward/proxy/proxy_choice.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;

const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// The loopback address a client bound to `wanted` sends from. Wine sends from 127.0.0.1 whatever
// loopback address its socket is bound to; the clients then differ by their ports alone.
const char* clientIp(const char* wanted) {
#ifdef _WIN32
  (void)wanted;
  return "127.0.0.1";
#else
  return wanted;
#endif
}

// A UDP socket bound to `ip` on a port of its own.
int udpSocketOn(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  test::setTimeouts(fd, 2000);
  return fd;
}

// One datagram as the target received it.
struct Received {
  std::string bytes;
  std::uint16_t fromPort = 0;  // the gateway's session socket
};

// The target: records every datagram and answers each with "re:" and the datagram's last
// eight bytes (the test's payloads end in a tag), so replies can be checked at the client.
class UdpTarget {
 public:
  UdpTarget() : fd_(udpSocketOn("127.0.0.1")), port_(test::boundPort(fd_)) {
    test::setTimeouts(fd_, 100);
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpTarget() {
    stop_ = true;
    thread_.join();
    test::closeSocket(fd_);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    std::vector<char> buf(70000);
    // Bounded by the stop flag and the socket's 100 ms time-out.
    while (!stop_) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      Received r{std::string(buf.data(), static_cast<std::size_t>(n)), ntohs(from.sin_port)};
      const std::string reply = "re:" + r.bytes.substr(r.bytes.size() < 8 ? 0 : r.bytes.size() - 8);
      {
        // Recorded before the reply goes: a client that has its reply finds the datagram here.
        std::lock_guard lock(mu_);
        received_.push_back(std::move(r));
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Received> received_;
  std::thread thread_;
};

// The v2 header a datagram from `ip`:`clientPort` to the gateway's 127.0.0.1:`listenPort` must carry.
std::string expectedHeader(const char* ip, std::uint16_t clientPort, std::uint16_t listenPort) {
  std::string h = kV2Signature;
  h += std::string("\x21\x12\x00\x0c", 4);  // v2 PROXY, UDP over IPv4, 12 bytes of addresses
  in_addr source{};
  ::inet_pton(AF_INET, clientIp(ip), &source);
  h.append(reinterpret_cast<const char*>(&source), 4);
  h += std::string("\x7f\x00\x00\x01", 4);
  for (std::uint16_t p : {clientPort, listenPort}) {
    h.push_back(static_cast<char>(p >> 8));
    h.push_back(static_cast<char>(p & 0xFF));
  }
  return h;
}

class ProxyV2UdpTest : public test::EngineTest {
 protected:
  void SetUp() override {
    Settings s;
    s.enableHealthCheck = false;
    build(s);
  }
};

// Catches a datagram that reaches the target without its header, with another client's
// addresses, a wrong family, length or port order, a payload cut or shifted, or a reply that
// comes back altered: several clients on their own addresses, each datagram checked byte by byte.
TEST_F(ProxyV2UdpTest, EveryDatagramCarriesItsClientsHeaderAndRepliesComeBackUnchanged) {
  UdpTarget target;
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {target.address()}, 10000, 0, {}, ProxyMode::V2);
  ASSERT_EQ(start("t1"), kStartOk);

  const char* ips[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::map<std::string, std::string> sent;  // payload -> the header it must carry
  for (const char* ip : ips) {
    int fd = udpSocketOn(ip);
    const std::uint16_t clientPort = test::boundPort(fd);
    for (int i = 0; i < 5; ++i) {
      const std::string tag = fmt::format("{}#{:03}", ip + 8, i);  // "2#000": eight bytes
      const std::string payload = test::randomBytes(100 + 300 * i, static_cast<unsigned>(i)) + fmt::format("{:>8}", tag);
      sent[payload] = expectedHeader(ip, clientPort, port);
      ASSERT_TRUE(test::udpSend(fd, port, payload));
      EXPECT_EQ(test::udpReceive(fd), "re:" + payload.substr(payload.size() - 8)) << ip << " " << i;
    }
    test::closeSocket(fd);
  }
  const auto got = target.received();
  ASSERT_EQ(got.size(), sent.size());
  for (const Received& r : got) {
    ASSERT_GE(r.bytes.size(), 28u);
    const std::string payload = r.bytes.substr(28);
    auto it = sent.find(payload);
    ASSERT_NE(it, sent.end()) << "a datagram whose payload no client sent";
    EXPECT_EQ(r.bytes.substr(0, 28), it->second);
  }
}

// Catches a datagram that fills the buffer beside its header being sent cut short or crashing
// the session, and a drop logged once per datagram: it is dropped, counted in one line, and the
// session goes on.
TEST_F(ProxyV2UdpTest, ADatagramTooBigForTheHeaderIsDroppedAndLoggedOnce) {
  UdpTarget target;
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {target.address()}, 10000, 0, {}, ProxyMode::V2);
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = udpSocketOn("127.0.0.2");
  const int size = 65507 - 27;  // one byte over with the 28-byte header
  ASSERT_TRUE(test::udpSend(fd, port, "first-ok"));
  ASSERT_EQ(test::udpReceive(fd), "re:first-ok");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::udpSend(fd, port, std::string(static_cast<std::size_t>(size), 'x')));
  ASSERT_TRUE(test::udpSend(fd, port, std::string(65507 - 28 - 8, 'y') + "fits-ok!"));
  EXPECT_EQ(test::udpReceive(fd), "re:fits-ok!");
  EXPECT_TRUE(waitForOutput("已丢弃 1 个"));
  auto got = target.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].bytes.size(), 65507u);
  test::closeSocket(fd);
  EXPECT_EQ(countOutput("UDP数据报加上PROXY协议头后超过"), 1u);
}

// Catches a UDP side that sends v1 (which has no datagram form), ignores a live change, or
// changes the framing of a session made before the change: a session keeps the framing it began
// with, and a new client's session follows the task's choice at its first datagram.
TEST_F(ProxyV2UdpTest, ALiveChangeAppliesToNewSessions) {
  UdpTarget target;
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  auto run = task->currentRun();
  struct Step {
    ProxyMode mode;
    const char* ip;
    bool header;
  };
  const Step steps[] = {
      {ProxyMode::Follow, "127.0.0.2", false},
      {ProxyMode::V1, "127.0.0.3", false},
      {ProxyMode::V2, "127.0.0.4", true},
      {ProxyMode::Off, "127.0.0.5", false},
  };
  int early = udpSocketOn("127.0.0.9");
  ASSERT_TRUE(test::udpSend(early, port, "early-00"));
  ASSERT_EQ(test::udpReceive(early), "re:early-00");
  std::size_t seen = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ip);
    ASSERT_FALSE(test::setProxyChoice(task, step.mode).stopped);
    int fd = udpSocketOn(step.ip);
    ASSERT_TRUE(test::udpSend(fd, port, "payload!"));
    ASSERT_EQ(test::udpReceive(fd), "re:payload!");
    ASSERT_TRUE(test::udpSend(early, port, "early-01"));
    ASSERT_EQ(test::udpReceive(early), "re:early-01");
    auto got = target.received();
    ASSERT_EQ(got.size(), seen + 2);
    const std::string expected =
        (step.header ? expectedHeader(step.ip, test::boundPort(fd), port) : std::string()) + "payload!";
    EXPECT_EQ(got[seen].bytes, expected);
    EXPECT_EQ(got[seen + 1].bytes, "early-01");
    seen += 2;
    test::closeSocket(fd);
  }
  EXPECT_EQ(task->currentRun(), run);
  test::closeSocket(early);
}

}  // namespace
}  // namespace pf
