#pragma once
// The few socket calls the data path makes itself, never waiting: one spelling for Linux and
// Windows. On Windows the socket must be in non-blocking mode already (the relay and the pool
// set it), as there is no per-call flag for that.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#else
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

inline void closeHandle(Handle h) {
  if (h == kNoHandle) return;
#ifdef _WIN32
  ::closesocket(h);
#else
  ::close(h);
#endif
}

}  // namespace pf::sock
