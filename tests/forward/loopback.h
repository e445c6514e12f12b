#pragma once
// Small blocking peers on loopback for engine tests: echo servers, a silent server
// and clients with time-outs. Every wait is bounded.
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "socket_compat.h"

namespace pf::test {

// Reproducible pseudo-random bytes.
inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline void setTimeouts(int fd, int millis) {
#ifdef _WIN32
  DWORD tv = static_cast<DWORD>(millis);
#else
  timeval tv{millis / 1000, (millis % 1000) * 1000};
#endif
  setOption(fd, SOL_SOCKET, SO_RCVTIMEO, tv);
  setOption(fd, SOL_SOCKET, SO_SNDTIMEO, tv);
}

inline std::uint16_t boundPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// On `port`, or on a free one when 0; a given port is taken over from connections of an
// earlier listener still in TIME_WAIT.
inline int listenTcp(const char* ip = "127.0.0.1", std::uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (port != 0) {
    setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 512);
  return fd;
}

// A listener on 127.0.0.1 with no accept backlog: once a connection waits in its queue,
// further connection attempts get no answer (their SYNs are dropped) until it is accepted.
inline int listenWithoutBacklog() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0) {
    closeSocket(fd);
    return -1;
  }
  return fd;
}

// A loopback port that refuses connections for as long as this lives: bound but not listening.
// A port that is bound and released at once may go to the next socket anywhere on the machine
// that asks for any port (another test running beside this one), and then it answers.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~RefusingPort() { closeSocket(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return boundPort(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  int fd_;
};

// A port below the ephemeral range (from 32768 here) that is free on every address now: for a
// port the code under test probes and listens on later, for TCP and UDP alike. A port from port 0 is an ephemeral one,
// which any client socket on the machine may take between the probe and the use.
inline std::uint16_t quietPort() {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(range(pick));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closeSocket(fd);
    // A task listens for UDP on the same number, so the port must be free there too.
    if (free) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      closeSocket(fd);
    }
    if (free) return port;
  }
  return 0;
}

// A port nobody listens on (bound once, then released): for a port to listen on later. A
// target that must refuse is a RefusingPort.
inline std::uint16_t refusingPort() {
  int fd = listenTcp();
  std::uint16_t port = boundPort(fd);
  closeSocket(fd);
  return port;
}

// Connects to 127.0.0.1:port (or ::1 when ipv6), with read/write time-outs; -1 on failure.
inline int connectTcp(std::uint16_t port, bool ipv6 = false, int timeoutMillis = 5000) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setTimeouts(fd, timeoutMillis);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    closeSocket(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const void* data, std::size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Opens `count` connections to 127.0.0.1:port before any of them is served; fewer when one fails.
inline std::vector<int> connectBurst(std::uint16_t port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connectTcp(port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

// Sends `message` and reads back as many bytes (an echo's answer); fewer on an error, the end of
// stream or the socket's time-out.
inline std::string echoOnce(int fd, const std::string& message) {
  std::string answer;
  if (!sendAll(fd, message.data(), message.size())) return answer;
  char buf[64];
  ssize_t n = 0;
  while (answer.size() < message.size() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

// Reads until end of stream, an error or the socket's time-out.
inline std::string readToEnd(int fd, std::size_t limit = 1 << 30) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer closed (EOF or reset) within the socket's time-out.
inline bool sawClose(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && !isWouldBlock(socketError()));
}

// A TCP server on 127.0.0.1 (on `port`, or a free one) that runs `serve(fd)` for each client
// on a thread of its own.
class TcpServer {
 public:
  template <typename Fn>
  explicit TcpServer(Fn serve, std::uint16_t port = 0)
      : fd_(listenTcp("127.0.0.1", port)), port_(boundPort(fd_)) {
    acceptor_ = std::thread([this, serve] {
      for (;;) {
        int c = acceptSocket(fd_);
        if (c < 0) {
          if (stop_) return;
          continue;
        }
        accepted_.fetch_add(1);
        setTimeouts(c, 10000);
        std::lock_guard lock(mu_);
        clients_.push_back(c);
        workers_.emplace_back([serve, c] { serve(c); });
      }
    });
  }
  ~TcpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    closeSocket(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : clients_) closeSocket(c);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Echoes every byte back; closes after end of stream.
inline void echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!sendAll(fd, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

// A UDP echo server on 127.0.0.1; `silent` makes it swallow datagrams instead.
class UdpEcho {
 public:
  explicit UdpEcho(bool silent = false, std::uint16_t port = 0) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    setTimeouts(fd_, 100);
    port_ = boundPort(fd_);
    thread_ = std::thread([this] {
      std::vector<char> buf(70000);
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        received_.fetch_add(1);
        if (!silent_) ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    closeSocket(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int received() const { return received_.load(); }

 private:
  bool silent_;
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// 127.0.0.1:port, IPv4.
inline sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP client socket bound to 127.0.0.1 on a port of its own.
inline int udpClient(int timeoutMillis = 2000) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  setTimeouts(fd, timeoutMillis);
  return fd;
}

inline bool udpSend(int fd, std::uint16_t port, const std::string& data) {
  sockaddr_in a = loopbackAddress(port);
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(data.size());
}

inline std::string udpReceive(int fd) {
  std::vector<char> buf(70000);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  return n < 0 ? std::string() : std::string(buf.data(), static_cast<std::size_t>(n));
}

// Sends `size` bytes through `port` to an echo target, half-closes, and reads the echo to its end;
// whether all of it came back.
inline bool echoThrough(std::uint16_t port, std::size_t size) {
  const std::string payload = randomBytes(size, static_cast<unsigned>(size));
  int fd = connectTcp(port);
  if (fd < 0) return false;
  std::string echoed;
  std::thread reader([&] { echoed = readToEnd(fd); });
  const bool sent = sendAll(fd, payload.data(), payload.size());
  ::shutdown(fd, SHUT_WR);
  reader.join();
  closeSocket(fd);
  return sent && echoed == payload;
}

}  // namespace pf::test
