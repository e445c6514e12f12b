// Linux: the UDP side's segmentation offload (UDP_GRO in, UDP_SEGMENT out) and its fallback.
#ifdef __linux__
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "forward/engine_fixture.h"
#include "forward/task_runtime.h"
#include "forward/udp/datagram_calls.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;
using test::kStopOk;

int bigBufferSocket() {
  const int fd = test::udpClient(100);
  const int size = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) test::setOption(fd, SOL_SOCKET, SO_RCVBUF, size);
  test::setOption(fd, SOL_SOCKET, SO_SNDBUF, size);
  return fd;
}

// Sends `datagrams` to `to` as the kernel's segmentation offload would carry them: each run of
// same-size datagrams (a shorter one may end it) as one super-datagram, the rest one by one.
void sendInRuns(int fd, const sockaddr* to, socklen_t length, const std::vector<std::string>& datagrams) {
  for (std::size_t i = 0; i < datagrams.size();) {
    const std::size_t segment = datagrams[i].size();
    std::string run = datagrams[i];
    std::size_t end = i + 1;
    while (segment > 0 && end < datagrams.size() && end - i < kMaxSegments &&
           datagrams[end].size() <= segment && datagrams[end].size() > 0 &&
           run.size() + datagrams[end].size() <= kMaxSegmentedBytes) {
      run += datagrams[end++];
      if (datagrams[end - 1].size() < segment) break;
    }
    iovec part{run.data(), run.size()};
    msghdr header{};
    header.msg_name = const_cast<sockaddr*>(to);
    header.msg_namelen = length;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    if (end - i > 1) {
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&header);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    ASSERT_EQ(::sendmsg(fd, &header, 0), static_cast<ssize_t>(run.size())) << "run at " << i;
    i = end;
  }
}

// Up to `count` datagrams, each as one receive gave it (a socket without UDP_GRO gets every
// datagram apart), waiting at most 5 s in all.
std::vector<std::string> receiveApart(int fd, std::size_t count, sockaddr_storage* from = nullptr) {
  std::vector<std::string> got;
  std::vector<char> buffer(70000);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (got.size() < count && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    socklen_t length = sizeof(sockaddr_storage);
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(from), from ? &length : nullptr);
    if (n >= 0) got.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
  return got;
}

// A target that takes a burst apart, keeps it, and sends it back in super-datagrams, so that
// the session's socket receives them coalesced.
class RunEcho {
 public:
  explicit RunEcho(std::size_t expected) : fd_(bigBufferSocket()) {
    thread_ = std::thread([this, expected] {
      sockaddr_storage from{};
      received_ = receiveApart(fd_, expected, &from);
      if (received_.size() == expected) {
        sendInRuns(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof(sockaddr_in), received_);
      }
    });
  }
  ~RunEcho() {
    if (thread_.joinable()) thread_.join();
    test::closeSocket(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(test::boundPort(fd_)); }
  // What arrived, once the echo is done.
  const std::vector<std::string>& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_;
  std::vector<std::string> received_;
  std::thread thread_;
};

struct Burst {
  const char* name;
  std::vector<std::size_t> sizes;
};

std::vector<std::size_t> times(std::size_t n, std::size_t size) { return std::vector<std::size_t>(n, size); }

const Burst kBursts[] = {
    {"one_byte", times(40, 1)},
    {"b1400", times(40, 1400)},
    {"b1472", times(40, 1472)},
    {"b8192", times(7, 8192)},
    {"b65507", times(2, 65507)},
    {"b1400_past_one_send", times(100, 1400)},
    {"mixed", {1400, 1400, 1400, 700, 1, 8192, 8192, 1472, 65507, 3, 1400, 1400, 1400, 1472, 1472, 0, 2, 2}},
};

// The burst's datagrams, each with contents of its own (its index and size woven in).
std::vector<std::string> payloads(const Burst& burst) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < burst.sizes.size(); ++i) {
    std::string d(burst.sizes[i], '\0');
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<char>((i * 131 + k * 7 + d.size()) % 251);
    out.push_back(std::move(d));
  }
  return out;
}

// Offload in use, or refused by the kernel (made up), on the same table.
class UdpOffloadTest : public test::EngineTest, public ::testing::WithParamInterface<std::tuple<Burst, bool>> {
 protected:
  void SetUp() override {
    pretendOffloadRefused(std::get<1>(GetParam()));
    EngineTest::SetUp();
  }
  void TearDown() override {
    EngineTest::TearDown();
    pretendOffloadRefused(false);
  }
};

// Catches datagrams merged, cut, reordered or changed on the way through the offload or its
// fallback, in either direction: the target must get exactly the client's datagrams, and the
// client exactly the target's, sent and received in super-datagrams where the kernel takes them.
TEST_P(UdpOffloadTest, BurstsKeepTheirBoundariesBothWays) {
  const auto& [burst, refused] = GetParam();
  const std::vector<std::string> sent = payloads(burst);
  RunEcho target(sent.size());
  const auto port = test::freeTcpUdpPort();
  auto task = addTask("u1", port, {target.address()});
  ASSERT_EQ(start("u1"), kStartOk);
  // The listeners took the offload, or were refused it and said so once.
  for (const auto handle : task->currentRun()->udpListenerHandles()) {
    int on = -1;
    socklen_t length = sizeof on;
    ASSERT_EQ(::getsockopt(handle, SOL_UDP, UDP_GRO, &on, &length), 0);
    EXPECT_EQ(on, refused ? 0 : 1);
  }
  const int client = bigBufferSocket();
  const sockaddr_in to = test::loopbackAddress(port);
  sendInRuns(client, reinterpret_cast<const sockaddr*>(&to), sizeof to, sent);
  const std::vector<std::string> back = receiveApart(client, sent.size());
  EXPECT_EQ(target.received(), sent);
  EXPECT_EQ(back, sent);
  std::int64_t bytes = 0;
  for (const auto& d : sent) bytes += static_cast<std::int64_t>(d.size());
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->BytesRecv == bytes && task->traffic()->BytesSent == bytes; }));
  if (refused) {
    EXPECT_TRUE(waitForOutput("UDP分段卸载不可用，改为逐个收发数据报"));
    EXPECT_EQ(countOutput("UDP分段卸载不可用"), 1u);
  } else {
    EXPECT_EQ(countOutput("UDP分段卸载不可用"), 0u);
  }
  test::closeSocket(client);
  EXPECT_EQ(stop("u1"), kStopOk);
}

class UdpOffloadOrderTest : public test::EngineTest {};

// Catches a batch regrouped by sender that reorders one client's datagrams, hands them to another
// client's session or drops the tail of a group: two clients whose bursts interleave each get
// exactly their own back, in order.
TEST_F(UdpOffloadOrderTest, InterleavedClientsEachKeepTheirOrder) {
  test::UdpEcho target;
  const auto port = test::freeTcpUdpPort();
  addTask("u1", port, {target.address()});
  ASSERT_EQ(start("u1"), kStartOk);
  const int a = bigBufferSocket();
  const int b = bigBufferSocket();
  // Each client's first datagram makes its session before the burst.
  ASSERT_TRUE(test::udpSend(a, port, "a"));
  ASSERT_TRUE(test::udpSend(b, port, "b"));
  ASSERT_EQ(receiveApart(a, 1), std::vector<std::string>{"a"});
  ASSERT_EQ(receiveApart(b, 1), std::vector<std::string>{"b"});
  std::vector<std::string> fromA, fromB;
  for (int i = 0; i < 30; ++i) {
    fromA.push_back(std::string(1400, 'a') + std::to_string(i));
    fromB.push_back(std::string(1400 + i % 3, 'b') + std::to_string(i));
    ASSERT_TRUE(test::udpSend(a, port, fromA.back()));
    ASSERT_TRUE(test::udpSend(b, port, fromB.back()));
  }
  EXPECT_EQ(receiveApart(a, fromA.size()), fromA);
  EXPECT_EQ(receiveApart(b, fromB.size()), fromB);
  test::closeSocket(a);
  test::closeSocket(b);
  EXPECT_EQ(stop("u1"), kStopOk);
}

class UdpOffloadProxyTest : public test::EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    pretendOffloadRefused(GetParam());
    EngineTest::SetUp();
  }
  void TearDown() override {
    EngineTest::TearDown();
    pretendOffloadRefused(false);
  }
};

// Catches a segmented send that carries the PROXY v2 header once for the whole run instead of
// in front of each datagram, or cuts the run where header and payload meet.
TEST_P(UdpOffloadProxyTest, EveryDatagramOfARunCarriesItsHeader) {
  const int target = bigBufferSocket();
  const auto port = test::freeTcpUdpPort();
  addTask("u1", port, {"127.0.0.1:" + std::to_string(test::boundPort(target))}, 10000, 0, {}, ProxyMode::V2);
  ASSERT_EQ(start("u1"), kStartOk);
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) sent.push_back(std::string(1390, static_cast<char>('a' + i % 26)) + fmt::format("{:>10}", i));
  const int client = bigBufferSocket();
  const sockaddr_in to = test::loopbackAddress(port);
  sendInRuns(client, reinterpret_cast<const sockaddr*>(&to), sizeof to, sent);
  const std::vector<std::string> got = receiveApart(target, sent.size());
  ASSERT_EQ(got.size(), sent.size());
  const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 28 + sent[i].size()) << i;
    EXPECT_EQ(got[i].substr(0, 12), signature) << i;
    EXPECT_EQ(got[i].substr(0, 28), got[0].substr(0, 28)) << i;
    EXPECT_EQ(got[i].substr(28), sent[i]) << i;
  }
  test::closeSocket(client);
  test::closeSocket(target);
  EXPECT_EQ(stop("u1"), kStopOk);
}

INSTANTIATE_TEST_SUITE_P(Paths, UdpOffloadProxyTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "fallback" : "offload"); });

INSTANTIATE_TEST_SUITE_P(Bursts, UdpOffloadTest, ::testing::Combine(::testing::ValuesIn(kBursts), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_fallback" : "_offload");
                         });

}  // namespace
}  // namespace pf
#endif
