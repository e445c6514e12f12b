#pragma once
// Connected sockets and a descriptor count for the tests of the epoll loop (Linux).
#include <fcntl.h>
#include <sys/socket.h>

#include <cstddef>
#include <filesystem>
#include <utility>

#include "forward/loopback.h"

namespace pf::test {

inline void makeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connected loopback TCP pair: the accepted end non-blocking, for a loop; the connecting end
// blocking with time-outs, for the test.
inline std::pair<int, int> tcpPair() {
  int listener = listenTcp();
  int client = connectTcp(boundPort(listener));
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  closeSocket(listener);
  setTimeouts(client, 10000);
  return {server, client};
}

inline std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace pf::test
