#include "forward/dial.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "forward/loopback.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// Runs dials on a loop of its own; the sockets it returns belong to that loop, so it must
// outlive them.
struct Dialer {
  boost::asio::io_context io;
  TcpDial dial(const std::string& address, Duration timeout) {
    auto result = boost::asio::co_spawn(io, dialTcp(io.get_executor(), address, timeout),
                                        boost::asio::use_future);
    io.restart();
    io.run();
    return result.get();
  }
};

// Catches a dial that reports success before the connection exists, or loses the error text.
TEST(DialTcp, ConnectsOrNamesTheFailure) {
  test::TcpServer target([](int fd) { test::readToEnd(fd); });
  Dialer dialer;
  auto ok = dialer.dial(target.address(), 2s);
  ASSERT_TRUE(ok) << ok.error.value_or("");
  EXPECT_EQ(ok.socket->remote_endpoint().port(), target.port());

  const std::string refusing = "127.0.0.1:" + std::to_string(test::refusingPort());
  auto refused = dialer.dial(refusing, 2s);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, "dial tcp " + refusing + ": connect: connection refused");

  auto malformed = dialer.dial("127.0.0.1", 2s);
  EXPECT_EQ(malformed.error, "dial tcp 127.0.0.1: missing port in address");
}

// Catches a dial time-out that never fires: a listener whose accept queue is full drops every
// new handshake, so the attempt hangs until the dial's own time limit ends it.
TEST(DialTcp, SilentTargetTimesOut) {
  int listener = test::listenTcp();
  ASSERT_EQ(::listen(listener, 0), 0);
  const std::uint16_t port = test::boundPort(listener);
  // Fill the accept queue; these are never accepted.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    test::setNonBlocking(fd, true);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Dialer dialer;
  auto begin = std::chrono::steady_clock::now();
  auto result = dialer.dial(address, 300ms);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error, "dial tcp " + address + ": i/o timeout");
  EXPECT_GE(took, 250ms);
  for (int fd : fillers) test::closeSocket(fd);
  test::closeSocket(listener);
}

}  // namespace
}  // namespace pf
