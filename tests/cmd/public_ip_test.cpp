/*
 * Starts small HTTP servers on loopback to check which reply getPublicIP picks, then checks the
 * form of the address getInterfaceIP returns. Each table row lists scripted replies; the test
 * starts one server thread per reply, passes the URLs in the same order and compares the result
 * with the expected text. The servers live until their row ends, when their destructors raise an
 * atomic stop flag and join the threads.
 */
#include "cmd/public_ip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "socket_compat.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// Script for one server. kAnswer sends status and body after delay, kSilent accepts and holds the
// connection without sending a byte, and kHangUp closes it right after accepting.
struct Reply {
  enum class Kind { kAnswer, kSilent, kHangUp };
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

Reply answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
  return {Reply::Kind::kAnswer, status, std::move(body), delay};
}
const Reply kSilent{Reply::Kind::kSilent, 0, "", 0ms};
const Reply kHangUp{Reply::Kind::kHangUp, 0, "", 0ms};

// A one-shot HTTP responder on 127.0.0.1 standing in for an IP-echo service.
class FakeEchoService {
 public:
  explicit FakeEchoService(Reply reply) : reply_(std::move(reply)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The zeroed port lets the system choose a free one, which getsockname then writes into addr.
    // Listening starts before the thread exists, so a client can connect as soon as the
    // constructor returns.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listenFd_, 8) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeEchoService() {
    // The order matters: the flag ends the loop, join waits until the thread no longer uses
    // listenFd_, and then the descriptor can be closed.
    stop_ = true;
    thread_.join();
    test::closeSocket(listenFd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  bool waitReadable(int fd, int timeoutMs) {
    return test::waitReadable(fd, timeoutMs) > 0;
  }

  void serve() {
    std::vector<int> held;
    // Each round is at most 20 ms, so the service gives up on its own after about 20 s.
    for (int round = 0; round < 1000 && !stop_; ++round) {
      if (!waitReadable(listenFd_, 20)) continue;
      const int conn = accept(listenFd_, nullptr, nullptr);
      if (conn < 0) continue;
      if (reply_.kind == Reply::Kind::kSilent) {
        // Kept open until the loop ends, since closing it here would show the client a hang-up
        // instead of silence.
        held.push_back(conn);
        continue;
      }
      if (reply_.kind == Reply::Kind::kAnswer) respond(conn);
      test::closeSocket(conn);
    }
    for (int fd : held) test::closeSocket(fd);
  }

  void respond(int conn) {
    std::string request;
    char buf[1024];
    // Reads up to the blank line that ends the request headers, for at most 100 waits of 20 ms.
    // The search covers all text so far, so a marker split over two reads is still found. Replying
    // without reading could lose the reply, as closing a socket with unread data can reset the
    // connection.
    for (int i = 0; i < 100 && request.find("\r\n\r\n") == std::string::npos; ++i) {
      if (!waitReadable(conn, 20)) continue;
      const ssize_t n = recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The delay counts from the end of the request and passes in 5 ms sleeps, so the destructor
    // can cut it short.
    const auto until = std::chrono::steady_clock::now() + reply_.delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    const std::string response =
        "HTTP/1.1 " + std::to_string(reply_.status) +
        " X\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(reply_.body.size()) +
        "\r\nConnection: close\r\n\r\n" + reply_.body;
    // On POSIX systems, sending to a client that has already gone would otherwise raise SIGPIPE
    // and end the whole test program.
    send(conn, response.data(), response.size(), MSG_NOSIGNAL);
  }

  Reply reply_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sets an environment variable for one scope and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv, because the pointer from getenv may not survive the change. An unset
    // variable leaves old_ empty, which the destructor tells apart from one set to an empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// One row of the table. An empty expected text means that no service gives a usable address within
// limit.
struct LookupCase {
  const char* what;
  std::vector<Reply> services;
  std::chrono::milliseconds limit;
  std::string expected;
};

// Catches a wrong pick among the services: status and body checks, list-order preference,
// trimming, IPv6, and a silent service holding up or swallowing the answer.
TEST(PublicIpTest, PicksFirstUsefulServiceInListOrder) {
  // A proxy from the environment must not take over loopback requests.
  ScopedEnv noProxy("no_proxy", "*");
  const std::vector<LookupCase> cases = {
      {"error status then trimmed address",
       {answer(500, "203.0.113.9"), answer(200, " 203.0.113.7\n")},
       2000ms,
       "203.0.113.7"},
      {"garbage body is skipped",
       {answer(200, "not an address"), answer(200, "198.51.100.4")},
       2000ms,
       "198.51.100.4"},
      {"address with trailing words is skipped",
       {answer(200, "198.51.100.4 extra"), answer(200, "198.51.100.5")},
       2000ms,
       "198.51.100.5"},
      {"status 404 with an address body is skipped",
       {answer(404, "198.51.100.6"), answer(200, "198.51.100.7")},
       2000ms,
       "198.51.100.7"},
      {"earlier service wins even when it answers later",
       {answer(200, "192.0.2.1", 200ms), answer(200, "192.0.2.2")},
       2000ms,
       "192.0.2.1"},
      {"IPv6 answer is accepted", {answer(200, "\t2001:db8::1\r\n")}, 2000ms, "2001:db8::1"},
      {"silent service ahead gives way at the limit",
       {kSilent, answer(200, "192.0.2.3")},
       500ms,
       "192.0.2.3"},
      {"silent service behind does not matter",
       {answer(200, "192.0.2.4"), kSilent},
       2000ms,
       "192.0.2.4"},
      {"all fail", {answer(500, "192.0.2.5"), answer(200, ""), kHangUp, kSilent}, 500ms, ""},
      {"no services", {}, 500ms, ""},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each server thread holds its object's this pointer, so the objects must stay put while the
    // vector grows; unique_ptr ensures that.
    std::vector<std::unique_ptr<FakeEchoService>> services;
    std::vector<std::string> urls;
    for (const Reply& reply : c.services) {
      services.push_back(std::make_unique<FakeEchoService>(reply));
      urls.push_back(services.back()->url());
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(getPublicIP(urls, c.limit), c.expected);
    // Generous bound: only a lookup that ignores its limit altogether exceeds it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5 * c.limit);
  }
}

// Catches a loopback or non-IPv4 interface address offered as the outside address.
TEST(PublicIpTest, InterfaceAddressIsEmptyOrNonLoopbackIpv4) {
  const std::string address = getInterfaceIP();
  if (address.empty()) GTEST_SKIP() << "host has no non-loopback IPv4 interface address";
  in_addr parsed{};
  ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
  EXPECT_NE(ntohl(parsed.s_addr) >> 24, 127u) << address;
}

}  // namespace
}  // namespace pf
