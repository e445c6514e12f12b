#include "forward/tcp/accept_loop.h"

#include <unistd.h>

#include <cerrno>

namespace pf {

AcceptLoop::AcceptLoop(EventLoop& loop, int listenFd, OnClient onClient, OnEnd onEnd)
    : loop_(loop), onClient_(std::move(onClient)), onEnd_(std::move(onEnd)) {
  watch_.fd = listenFd;
  watch_.handler = this;
}

AcceptLoop::~AcceptLoop() { closeListener(); }

int AcceptLoop::start() { return loop_.addListener(watch_); }

// Other loops may hold descriptors of the same listener, which keep its registration here
// alive after a plain close: it is removed first.
void AcceptLoop::closeListener() {
  const int fd = loop_.release(watch_);
  if (fd >= 0) ::close(fd);
}

void AcceptLoop::close() {
  if (pause_) loop_.cancel(pause_);
  pause_ = 0;
  closeListener();
  end();
}

void AcceptLoop::onReady(std::uint32_t) {
  // A paused loop or a turn already waiting takes this edge's clients too.
  if (pause_ || turnDeferred_) return;
  acceptSome();
}

void AcceptLoop::acceptSome() {
  for (int accepted = 0; accepted < kAcceptsPerTurn;) {
    if (watch_.fd < 0) return end();
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    int fd = ::accept4(watch_.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ++accepted;
      onClient_(fd, peer, length);
      continue;
    }
    const int error = errno;
    // Drained: the next client brings a new edge.
    if (error == EAGAIN || error == EWOULDBLOCK) {
      watch_.readable = false;
      return;
    }
    // A client that left before being accepted, a network error of its own, or one that the
    // firewall refused.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == EHOSTUNREACH ||
        error == ENETUNREACH || error == EHOSTDOWN || error == ENONET || error == EPERM)
      continue;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      // The queue still holds the client, so no new edge would come: try again after a pause.
      ++pauses_;
      pause_ = loop_.after(kPause, [self = shared_from_this()] {
        self->pause_ = 0;
        self->acceptSome();
      });
      return;
    }
    return end();
  }
  turnDeferred_ = true;
  loop_.defer([self = shared_from_this()] {
    self->turnDeferred_ = false;
    self->acceptSome();
  });
}

void AcceptLoop::end() {
  if (ended_) return;
  ended_ = true;
  if (onEnd_) onEnd_();
}

}  // namespace pf
