#include "forward/loop_relay_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

namespace pf {

LoopRelayIo::LoopRelayIo(EventLoop& loop, int clientFd) : loop_(loop) {
  for (int i = 0; i < 2; ++i) {
    sides_[i].io = this;
    sides_[i].index = i;
    sides_[i].watch.handler = &sides_[i];
  }
  sides_[0].watch.fd = clientFd;
  if (loop_.add(sides_[0].watch) != 0) {
    ::close(clientFd);
    sides_[0].watch.fd = -1;
  }
}

LoopRelayIo::~LoopRelayIo() { closeAll(false); }

void LoopRelayIo::bind(Listener& listener, std::weak_ptr<void> keepAlive) {
  listener_ = &listener;
  keepAlive_ = std::move(keepAlive);
  hold_ = keepAlive_.lock();
}

void LoopRelayIo::dropHolds() {
  // Either may hold the relay that owns this object: they go last, together.
  auto hold = std::move(hold_);
  auto connected = std::move(connected_);
}

int LoopRelayIo::adoptUpstream(int fd) {
  closeUpstream();
  EventLoop::Watch& watch = sides_[1].watch;
  watch = EventLoop::Watch{};
  watch.handler = &sides_[1];
  watch.fd = fd;
  if (const int error = loop_.add(watch); error != 0) {
    ::close(fd);
    watch.fd = -1;
    return error;
  }
  return 0;
}

int LoopRelayIo::connectUpstream(const sockaddr* address, socklen_t length) {
  closeUpstream();
  // Non-blocking and close-on-exec at once: no further system call before the connect.
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return errno;
  if (const int error = adoptUpstream(fd); error != 0) return error;
  if (::connect(fd, address, length) == 0) return 0;
  const int error = errno;
  // An interrupted connect goes on in the background like one in progress.
  if (error == EINPROGRESS || error == EINTR) return EINPROGRESS;
  closeUpstream();
  return error;
}

void LoopRelayIo::waitConnected(Duration timeout, std::function<void(int error)> done) {
  connected_ = std::move(done);
  connectTimer_ = loop_.after(timeout, [this] {
    connectTimer_ = 0;
    closeUpstream();
    endConnect(ETIMEDOUT);
  });
  // A connect that ended before this wait has been reported already.
  if (sides_[1].watch.writable) finishConnect();
}

void LoopRelayIo::finishConnect() {
  const int error = connectOutcome(sides_[1].watch);
  if (error != 0) closeUpstream();
  endConnect(error);
}

void LoopRelayIo::endConnect(int error) {
  if (connectTimer_) loop_.cancel(connectTimer_);
  connectTimer_ = 0;
  auto done = std::move(connected_);
  connected_ = nullptr;
  if (done) done(error);
}

void LoopRelayIo::closeUpstream() {
  if (sides_[1].watch.fd >= 0) loop_.close(sides_[1].watch);
}

void LoopRelayIo::markDrained(Direction d) { sides_[sourceIndex(d)].watch.readable = false; }

bool LoopRelayIo::shortReadDrains(Direction d) {
  EventLoop::Watch& watch = sides_[sourceIndex(d)].watch;
  // The peer's close is watched from the registration on: a short read proves the socket
  // empty unless the end of stream (or an error) has been reported, which may wait behind
  // the data.
  if (watch.peerClosed || watch.failed) return false;
  watch.readable = false;
  return true;
}

void LoopRelayIo::read(Direction d, void* data, std::size_t size) {
  Waits& w = waits(d);
  w.readData = data;
  w.readSize = size;
  w.reading = true;
  // An edge that came in since the source was last found empty is not repeated.
  if (sides_[sourceIndex(d)].watch.readable) tryRead(d);
}

void LoopRelayIo::cancelRead(Direction d) { waits(d).reading = false; }

void LoopRelayIo::write(Direction d, const void* data, std::size_t size) {
  Waits& w = waits(d);
  w.writeData = data;
  w.writeSize = size;
  w.writing = true;
  // The caller's write has just found the sink full.
  sides_[sinkIndex(d)].watch.writable = false;
}

void LoopRelayIo::waitWritable(Direction d) {
  waits(d).waitingWritable = true;
  sides_[sinkIndex(d)].watch.writable = false;
}

void LoopRelayIo::onReady(int side) {
  EventLoop::Watch& watch = sides_[side].watch;
  if (side == 1 && connected_ && watch.writable) {
    finishConnect();
    return;
  }
  // Side 0 is the client: the source of the way up and the sink of the way down.
  const Direction from = side == 0 ? Direction::ToUpstream : Direction::ToClient;
  const Direction to = side == 0 ? Direction::ToClient : Direction::ToUpstream;
  if (watch.readable && waits(from).reading) tryRead(from);
  if (watch.fd >= 0 && watch.writable) {
    if (waits(to).writing) {
      tryWrite(to);
    } else if (waits(to).waitingWritable && listener_) {
      waits(to).waitingWritable = false;
      listener_->writable(to, watch.failed ? ECONNRESET : 0);
    }
  }
}

void LoopRelayIo::tryRead(Direction d) {
  Waits& w = waits(d);
  EventLoop::Watch& watch = sides_[sourceIndex(d)].watch;
  long n;
  do {
    n = ::recv(watch.fd, w.readData, w.readSize, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const int error = n < 0 ? errno : 0;
  if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
    watch.readable = false;
    return;
  }
  w.reading = false;
  bool drained = false;
  bool endFollows = false;
  if (n > 0 && static_cast<std::size_t>(n) < w.readSize && !watch.failed) {
    endFollows = watch.peerClosed;
    drained = !watch.peerClosed;
    if (drained) watch.readable = false;
  }
  if (listener_) listener_->landed(d, n, error, drained, endFollows);
}

void LoopRelayIo::tryWrite(Direction d) {
  Waits& w = waits(d);
  EventLoop::Watch& watch = sides_[sinkIndex(d)].watch;
  long n;
  do {
    n = ::send(watch.fd, w.writeData, w.writeSize, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int error = n < 0 ? errno : 0;
  if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
    watch.writable = false;
    return;
  }
  w.writing = false;
  if (listener_) listener_->written(d, n, error);
}

void LoopRelayIo::armTimer(Direction d, Duration after) {
  cancelTimer(d);
  waits(d).timer = loop_.after(after, [this, d, hold = keepAlive_.lock()] {
    waits(d).timer = 0;
    if (listener_) listener_->timerFired(d);
  });
}

void LoopRelayIo::cancelTimer(Direction d) {
  Waits& w = waits(d);
  if (w.timer) loop_.cancel(w.timer);
  w.timer = 0;
}

void LoopRelayIo::defer(std::function<void()> task) { loop_.defer(std::move(task)); }

void LoopRelayIo::post(std::function<void()> task) { loop_.post(std::move(task)); }

void LoopRelayIo::setNoDelay(Direction d) {
  int one = 1;
  ::setsockopt(sinkOf(d), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void LoopRelayIo::shutdownWrite(Direction d) {
  const int fd = sinkOf(d);
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void LoopRelayIo::closeAll(bool resetClient) {
  for (Direction d : {Direction::ToUpstream, Direction::ToClient}) {
    cancelTimer(d);
    waits(d) = Waits{};
  }
  if (connectTimer_) loop_.cancel(connectTimer_);
  connectTimer_ = 0;
  // A dial in progress still hears of its end, so that its owner can clean up: after the
  // caller is done, as the owner is usually the caller.
  if (connected_) loop_.defer([done = std::move(connected_)] { done(ECANCELED); });
  connected_ = nullptr;
  EventLoop::Watch& client = sides_[0].watch;
  if (resetClient && client.fd >= 0) {
    linger reset{1, 0};
    ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  loop_.close(client);
  closeUpstream();
  // The caller is the relay itself: the hold goes after the events in hand.
  if (hold_) loop_.defer([hold = std::move(hold_)] {});
}

bool LoopRelayIo::open() const { return sides_[0].watch.fd >= 0 && sides_[1].watch.fd >= 0; }

sock::Handle LoopRelayIo::releaseUpstream() { return loop_.release(sides_[1].watch); }

}  // namespace pf
