#pragma once
// The few socket calls the data path makes itself, never waiting: one spelling for Linux and
// Windows. On Windows the socket must be in non-blocking mode already (the relay and the pool
// set it), as there is no per-call flag for that.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace pf::sock {

#ifdef _WIN32
using Handle = SOCKET;
inline constexpr Handle kNoHandle = INVALID_SOCKET;
#else
using Handle = int;
inline constexpr Handle kNoHandle = -1;
#endif

// Bytes read (> 0), 0 at the end of stream, or < 0 on failure (see lastError()). `peek` leaves
// the bytes in the socket.
inline long tryRecv(Handle h, void* data, std::size_t size, bool peek = false) {
#ifdef _WIN32
  const int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  return ::recv(h, static_cast<char*>(data), chunk, peek ? MSG_PEEK : 0);
#else
  return ::recv(h, data, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
#endif
}

// Bytes written (>= 0) or < 0 on failure; a vanished peer is an error, never a signal.
// `endFollows`: the caller ends the stream right after (shutdown), so the bytes may wait for
// it and leave with the end in one segment (Linux; elsewhere they leave at once).
inline long trySend(Handle h, const void* data, std::size_t size, bool endFollows = false) {
#ifdef _WIN32
  (void)endFollows;
  const int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  return ::send(h, static_cast<const char*>(data), chunk, 0);
#else
  return ::send(h, data, size, MSG_DONTWAIT | MSG_NOSIGNAL | (endFollows ? MSG_MORE : 0));
#endif
}

inline int lastError() {
#ifdef _WIN32
  return ::WSAGetLastError();
#else
  return errno;
#endif
}

inline bool wouldBlock(int error) {
#ifdef _WIN32
  return error == WSAEWOULDBLOCK;
#else
  return error == EAGAIN || error == EWOULDBLOCK;
#endif
}

inline bool interrupted(int error) {
#ifdef _WIN32
  return error == WSAEINTR;
#else
  return error == EINTR;
#endif
}

// Whether the socket's peer has gone with an error (a reset), for a socket that nothing reads
// or writes at the moment; a clean end of stream is no failure. Never waits.
inline bool peerFailed(Handle h) {
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = h;
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
#else
  pollfd p{h, 0, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
#endif
  if (p.revents & POLLERR) return true;
  if (!(p.revents & POLLHUP)) return false;
  // Hung up: an aborted connection fails a read (Windows reports a reset this way), one that
  // both ends closed cleanly reads its end.
  char byte = 0;
  if (tryRecv(h, &byte, 1, true) >= 0) return false;
  const int error = lastError();
  return !wouldBlock(error) && !interrupted(error);
}

inline void closeHandle(Handle h) {
  if (h == kNoHandle) return;
#ifdef _WIN32
  ::closesocket(h);
#else
  ::close(h);
#endif
}

}  // namespace pf::sock
