#include <gtest/gtest.h>

#include <csignal>
#ifdef _WIN32
#include <winsock2.h>
#endif

#ifdef __SANITIZE_THREAD__
// TSan does not see timerfd_create: when an Asio reactor's timer (a test client's context made
// and dropped per request) takes over the number of a socket the gateway closed, closing it reads
// as a race with that socket's last use on a worker. Only that close is left out of the reports.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::detail::epoll_reactor::~epoll_reactor\n";
}
#endif

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A peer that vanishes mid-write must give an error, not kill the test run.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef _WIN32
  // The tests' own sockets may come before any of the gateway's.
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
