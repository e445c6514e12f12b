#pragma once
// The socket calls the tests make, on Linux and on Windows (Winsock). Where the two agree the
// tests call the system directly; these shims cover where they differ: closing, options,
// errors, accept, waiting and the non-blocking switch. Socket handles are kept in an int on both:
// Windows hands out small handle values, and the tests never hold many.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>

#ifdef _WIN32
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif

namespace pf::test {

inline void closeSocket(int fd) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(fd);
#endif
}

template <typename T>
inline int setOption(int fd, int level, int name, const T& value) {
  return ::setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// The error of the last failed socket call.
inline int socketError() {
#ifdef _WIN32
  return ::WSAGetLastError();
#else
  return errno;
#endif
}

inline bool isWouldBlock(int error) {
#ifdef _WIN32
  return error == WSAEWOULDBLOCK || error == WSAETIMEDOUT;
#else
  return error == EAGAIN || error == EWOULDBLOCK;
#endif
}

inline bool isConnectionReset(int error) {
#ifdef _WIN32
  return error == WSAECONNRESET || error == WSAECONNABORTED;
#else
  return error == ECONNRESET || error == EPIPE;
#endif
}

inline int acceptSocket(int fd) {
#ifdef _WIN32
  SOCKET c = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
  return c == INVALID_SOCKET ? -1 : static_cast<int>(c);
#else
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

inline void setNonBlocking(int fd, bool on) {
#ifdef _WIN32
  u_long mode = on ? 1 : 0;
  ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &mode);
#else
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
#endif
}

// 1 once `fd` is readable (or closed), 0 after `timeoutMillis`, -1 on error.
inline int waitReadable(int fd, int timeoutMillis) {
  pollfd p{};
  p.fd = static_cast<decltype(p.fd)>(fd);
  p.events = POLLIN;
#ifdef _WIN32
  return ::WSAPoll(&p, 1, timeoutMillis);
#else
  return ::poll(&p, 1, timeoutMillis);
#endif
}

// Bytes waiting in the socket's receive queue.
inline int pendingBytes(int fd) {
#ifdef _WIN32
  u_long n = 0;
  ::ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &n);
  return static_cast<int>(n);
#else
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
#endif
}

}  // namespace pf::test
