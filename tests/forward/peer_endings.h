#pragma once
// How a peer of the gateway ends its connection, and how the other end sees it.
#include <chrono>
#include <string>

#include "forward/loopback.h"

namespace pf::test {

// How a client's connection ended, and what it received first.
enum class Ending { CleanClose, Reset, StillOpen };
struct Received {
  std::string data;
  Ending ending;
};

// Reads until the connection ends or the socket's read time-out passes.
inline Received readUntilEnd(int fd) {
  Received r{{}, Ending::StillOpen};
  char buf[65536];
  for (int reads = 0; reads < 100000; ++reads) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) r.ending = Ending::CleanClose;
    if (n < 0 && test::isConnectionReset(test::socketError())) r.ending = Ending::Reset;
    break;
  }
  return r;
}

inline void closeWithReset(int fd) {
  linger l{1, 0};
  test::setOption(fd, SOL_SOCKET, SO_LINGER, l);
  test::closeSocket(fd);
}

// Whether closing a socket with SO_LINGER 0 resets its connection here. Wine closes it
// cleanly instead, so there a reset cannot be told from a clean end.
inline bool closeWithResetWorks() {
  int listener = test::listenTcp();
  int client = test::connectTcp(test::boundPort(listener), false, 2000);
  int server = test::acceptSocket(listener);
  closeWithReset(server);
  const bool reset = readUntilEnd(client).ending == Ending::Reset;
  test::closeSocket(client);
  test::closeSocket(listener);
  return reset;
}

// Writes without reading until nothing more goes out for a moment: every buffer on the way to
// the peer is full (a peer that does not read, or an echo blocked on its own writes).
inline std::size_t writeUntilStalled(int fd) {
  test::setTimeouts(fd, 300);
  const std::string chunk(65536, 'w');
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sent < (256u << 20) && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

}  // namespace pf::test
