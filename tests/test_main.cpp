#include <gtest/gtest.h>

#include <csignal>
#ifdef _WIN32
#include <winsock2.h>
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
