#pragma once
// One read, write or splice of a relay's socket, never waiting and retried when interrupted,
// told as the relay's seam tells it. Both transports make their calls through these.
#include "forward/loop/socket_calls.h"
#include "forward/relay/relay_io.h"

#ifdef __linux__
#include <fcntl.h>
#endif

namespace pf::transfers {

inline ReadResult readResult(long n, int error) {
  if (n > 0) return ReadResult{ReadResult::Kind::Bytes, static_cast<std::size_t>(n)};
  if (n == 0) return ReadResult{ReadResult::Kind::End};
  if (sock::wouldBlock(error)) return ReadResult{ReadResult::Kind::Empty};
  return ReadResult{ReadResult::Kind::Error, 0, error};
}

// A full sink gives Pending: the caller decides who waits for room.
inline WriteResult writeResult(long n, int error) {
  if (n >= 0) return WriteResult{WriteResult::Kind::Bytes, static_cast<std::size_t>(n)};
  if (sock::wouldBlock(error)) return WriteResult{WriteResult::Kind::Pending};
  return WriteResult{WriteResult::Kind::Error, 0, error};
}

inline ReadResult receive(sock::Handle h, void* data, std::size_t size) {
  for (;;) {
    const long n = sock::tryRecv(h, data, size);
    const int error = n < 0 ? sock::lastError() : 0;
    if (n < 0 && sock::interrupted(error)) continue;
    return readResult(n, error);
  }
}

inline WriteResult send(sock::Handle h, const void* data, std::size_t size, bool endFollows) {
  for (;;) {
    const long n = sock::trySend(h, data, size, endFollows);
    const int error = n < 0 ? sock::lastError() : 0;
    if (n < 0 && sock::interrupted(error)) continue;
    return writeResult(n, error);
  }
}

#ifdef __linux__
inline ReadResult spliceIn(int source, int pipeWriteEnd, std::size_t most) {
  for (;;) {
    const ssize_t n = ::splice(source, nullptr, pipeWriteEnd, nullptr, most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    const int error = n < 0 ? errno : 0;
    if (n < 0 && error == EINTR) continue;
    return readResult(n, error);
  }
}

inline WriteResult spliceOut(int pipeReadEnd, int sink, std::size_t size) {
  for (;;) {
    const ssize_t n = ::splice(pipeReadEnd, nullptr, sink, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    const int error = n < 0 ? errno : 0;
    if (n < 0 && error == EINTR) continue;
    return writeResult(n, error);
  }
}
#endif

}  // namespace pf::transfers
