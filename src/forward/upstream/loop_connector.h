#pragma once
// A socket that a dial on the data path's own event loop connects (Linux): a relay's upstream
// or a health probe's connection.
#include <sys/socket.h>

#include <cerrno>
#include <functional>

#include "common/time_text.h"
#include "forward/loop/event_loop.h"

namespace pf {

class LoopConnector {
 public:
  // Whether the socket's owner still wants it; a dial ends once it does not (a stop closed it).
  virtual bool registered() const = 0;
  // Starts connecting a new socket to `address`: 0 once connected, EINPROGRESS while the
  // connect goes on (see waitConnected), another errno when it failed (nothing is left open).
  virtual int connectUpstream(const sockaddr* address, socklen_t length) = 0;
  // Calls `done` with 0 once the connect has succeeded, or with its error (ETIMEDOUT after
  // `timeout`; the socket is closed then), or ECANCELED once its owner has closed it.
  virtual void waitConnected(Duration timeout, std::function<void(int error)> done) = 0;
  // Runs `task` on the socket's loop; safe from any thread.
  virtual void post(std::function<void()> task) = 0;

 protected:
  ~LoopConnector() = default;
};

// How a connect ended once epoll reported the socket writable: 0 when connected, else its
// error. A failed attempt reports an error or hang-up with its edge; without one the socket is
// connected, and the usual SO_ERROR query can be skipped.
inline int connectOutcome(const EventLoop::Watch& watch) {
  if (!watch.failed && !watch.peerClosed) return 0;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(watch.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0 && watch.failed) error = ECONNREFUSED;
  return error;
}

}  // namespace pf
