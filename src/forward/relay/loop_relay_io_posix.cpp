#include "forward/relay/loop_relay_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "forward/relay/transfers.h"

namespace pf {

// A connect's wait on the ring. It outlives a relay that gives up on it (a time-out, a stop):
// the kernel may report it after that, and then it only goes away.
class LoopRelayIo::ConnectWait final : public Ring::Op {
 public:
  explicit ConnectWait(LoopRelayIo* io) : io_(io) {}
  void detach() { io_ = nullptr; }
  void complete(int result, unsigned) override {
    LoopRelayIo* io = io_;
    delete this;
    if (io) {
      io->connectWait_ = nullptr;
      io->connectPolled(result < 0 ? POLLERR : static_cast<unsigned>(result));
    }
  }
  void abandon() override { delete this; }

 private:
  LoopRelayIo* io_;
};

LoopRelayIo::LoopRelayIo(EventLoop& loop, int clientFd) : loop_(loop), ring_(loop.ring()) {
  for (int i = 0; i < 2; ++i) {
    sockets_[i].io = this;
    sockets_[i].index = i;
    sockets_[i].watch.handler = &sockets_[i];
  }
  for (Direction d : {Direction::ToUpstream, Direction::ToClient}) {
    for (RingOp* op : {&readOps_[indexOf(d)], &writeOps_[indexOf(d)]}) {
      op->io = this;
      op->direction = static_cast<std::uint8_t>(indexOf(d));
    }
  }
  sockets_[0].watch.fd = clientFd;
  if (ring_) {
    loop_.track(sockets_[0].watch);
  } else if (loop_.add(sockets_[0].watch) != 0) {
    ::close(clientFd);
    sockets_[0].watch.fd = -1;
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
  EventLoop::Watch& watch = sockets_[1].watch;
  watch = EventLoop::Watch{};
  watch.handler = &sockets_[1];
  sockets_[1].unwatchedAtSweep = false;
  watch.fd = fd;
  if (ring_) {
    loop_.track(watch);
    // Fresh from a dial or the pool, it has nothing to say until the client has spoken.
    readOps_[indexOf(Direction::ToClient)].sourceEmpty = true;
    return 0;
  }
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
  // The handshake's last acknowledgement waits for the client's first bytes and leaves with
  // them instead of in a segment of its own (see readFirstBytes).
  const int off = 0;
  upstreamAckHeld_ = ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off) == 0;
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
  if (ring_) {
    // Without the ring (the loop going away) nothing will report the connect; the loop's end
    // ends the dial too.
    if (Ring* ring = loop_.ring()) {
      connectWait_ = new ConnectWait(this);
      ring->poll(*connectWait_, sockets_[1].watch.fd, POLLOUT);
    }
    return;
  }
  // A connect that ended before this wait has been reported already.
  if (sockets_[1].watch.writable) finishConnect();
}

// What a poll of the connecting socket reported, told the way epoll tells it.
void LoopRelayIo::connectPolled(unsigned events) {
  EventLoop::Watch& watch = sockets_[1].watch;
  if (events & POLLERR) watch.failed = true;
  if (events & (POLLHUP | POLLRDHUP)) watch.peerClosed = true;
  watch.writable = true;
  if (connected_ && watch.fd >= 0) finishConnect();
}

void LoopRelayIo::finishConnect() {
  const int error = connectOutcome(sockets_[1].watch);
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
  if (sockets_[1].watch.fd < 0) return;
  // The kernel lets go of the socket once these are over; the descriptor is free at once.
  cancelSocket(1, false);
  loop_.close(sockets_[1].watch);
}

// Ends what the ring does with one socket: its reads as a source, its writes as a sink,
// a connect's wait. `now`: over before this returns, for a socket handed on open.
void LoopRelayIo::cancelSocket(int which, bool now) {
  if (!ring_) return;
  const Direction from = which == 0 ? Direction::ToUpstream : Direction::ToClient;
  const Direction to = which == 0 ? Direction::ToClient : Direction::ToUpstream;
  cancelOn(readOps_[indexOf(from)], now);
  cancelOn(writeOps_[indexOf(to)], now);
  if (which == 1 && connectWait_) {
    connectWait_->detach();
    if (Ring* ring = loop_.ring()) ring->cancel(*connectWait_);
    connectWait_ = nullptr;
  }
}

void LoopRelayIo::noteEmpty(Direction d) {
  sockets_[sourceIndex(d)].watch.readable = false;
  readOps_[indexOf(d)].sourceEmpty = true;
}

bool LoopRelayIo::shortReadDrains(Direction d) {
  // On the ring the next read waits for data, or finds the end, by itself: nothing to prove.
  if (ring_) {
    readOps_[indexOf(d)].sourceEmpty = true;
    return true;
  }
  EventLoop::Watch& watch = sockets_[sourceIndex(d)].watch;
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
  w.readSoFar = 0;
  if (d == Direction::ToUpstream && upstreamAckHeld_ && readFirstBytes(d)) return;
  if (Ring* ring = ring_ ? loop_.ring() : nullptr) {
    RingOp& op = readOps_[indexOf(d)];
    op.kind = RingOp::Kind::Read;
    ringStarted();
    ring->recv(op, sourceOf(d), data, size, op.sourceEmpty);
    return;
  }
  // An edge that came in since the source was last found empty is not repeated.
  const bool untried = d == Direction::ToUpstream && clientUntried_;
  clientUntried_ = false;
  if (untried || sockets_[sourceIndex(d)].watch.readable) tryRead(d);
}

// The client's first read after a dial that holds back the handshake's last acknowledgement,
// tried at once. A client with nothing to say yet may wait for the server to speak first, and
// the kernel would hold the acknowledgement (and so the server's accept) for up to 200 ms:
// then it goes at once. True when the read landed.
bool LoopRelayIo::readFirstBytes(Direction d) {
  upstreamAckHeld_ = false;
  clientUntried_ = false;
  Waits& w = waits(d);
  long n;
  do {
    n = ::recv(sourceOf(d), w.readData, w.readSize, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const int error = n < 0 ? errno : 0;
  if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
    const int on = 1;
    ::setsockopt(sinkOf(d), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    noteEmpty(d);
    return false;
  }
  w.reading = false;
  ReadResult result = transfers::readResult(n, error);
  if (n > 0 && static_cast<std::size_t>(n) < w.readSize) result.drained = shortReadDrains(d);
  if (listener_) listener_->landed(d, result);
  return true;
}

ReadResult LoopRelayIo::readNow(Direction d, void* data, std::size_t size) {
  ReadResult result = transfers::receive(sourceOf(d), data, size);
  if (result.kind == ReadResult::Kind::Empty) noteEmpty(d);
  // A short read usually leaves the source empty, and new data will bring an edge.
  if (result.kind == ReadResult::Kind::Bytes && result.bytes < size) result.drained = shortReadDrains(d);
  return result;
}

ReadResult LoopRelayIo::spliceIn(Direction d, int pipeWriteEnd, std::size_t most) {
  ReadResult result = transfers::spliceIn(sourceOf(d), pipeWriteEnd, most);
  if (result.kind == ReadResult::Kind::Empty) noteEmpty(d);
  return result;
}

WriteResult LoopRelayIo::spliceOut(Direction d, int pipeReadEnd, std::size_t size) {
  WriteResult result = transfers::spliceOut(pipeReadEnd, sinkOf(d), size);
  if (result.kind == WriteResult::Kind::Pending) waitWritable(d);
  return result;
}

void LoopRelayIo::cancelRead(Direction d) {
  waits(d).reading = false;
  cancelOn(readOps_[indexOf(d)], false);
}

void LoopRelayIo::cancelOn(RingOp& op, bool now) {
  if (!op.inFlight() || op.cancelled) return;
  op.cancelled = true;
  Ring* ring = loop_.ring();
  if (!ring) return;
  if (now) {
    ring->cancelNow(op);
  } else {
    ring->cancel(op);
  }
}

WriteResult LoopRelayIo::write(Direction d, const void* data, std::size_t size, bool endFollows) {
  Ring* ring = ring_ ? loop_.ring() : nullptr;
  if (!ring) {
    WriteResult result = transfers::send(sinkOf(d), data, size, endFollows);
    if (result.kind != WriteResult::Kind::Pending) return result;
    // The sink is full: the write waits for room here and goes on by itself.
    sockets_[sinkIndex(d)].watch.writable = false;
  }
  Waits& w = waits(d);
  w.writeData = data;
  w.writeSize = size;
  w.writing = true;
  if (ring) {
    RingOp& op = writeOps_[indexOf(d)];
    op.kind = RingOp::Kind::Write;
    ringStarted();
    ring->send(op, sinkOf(d), data, size, endFollows ? MSG_MORE : 0);
  }
  return WriteResult{WriteResult::Kind::Pending};
}

void LoopRelayIo::waitWritable(Direction d) {
  waits(d).waitingWritable = true;
  if (Ring* ring = ring_ ? loop_.ring() : nullptr) {
    RingOp& op = writeOps_[indexOf(d)];
    op.kind = RingOp::Kind::Writable;
    ringStarted();
    ring->poll(op, sinkOf(d), POLLOUT);
    return;
  }
  sockets_[sinkIndex(d)].watch.writable = false;
}

void LoopRelayIo::ringStarted() {
  if (ringOpsInFlight_++ == 0) ringHold_ = keepAlive_.lock();
}

// The hold on the relay once no operation is left in flight, for the caller to let go last.
std::shared_ptr<void> LoopRelayIo::ringEnded() {
  if (--ringOpsInFlight_ > 0) return nullptr;
  return std::move(ringHold_);
}

void LoopRelayIo::RingOp::complete(int result, unsigned flags) {
  // The relay may go with the hold: nothing of this object is touched after the call.
  auto held = io->ringEnded();
  if (cancelled) {
    cancelled = false;
    return;
  }
  io->ringCompleted(*this, result, flags);
}

void LoopRelayIo::RingOp::abandon() { auto held = io->ringEnded(); }

void LoopRelayIo::ringCompleted(RingOp& op, int result, unsigned flags) {
  const auto d = static_cast<Direction>(op.direction);
  Waits& w = waits(d);
  switch (op.kind) {
    case RingOp::Kind::Read:
      if (w.reading) readCompleted(op, result, flags);
      return;
    case RingOp::Kind::Write:
      if (!w.writing) return;
      if (result == -EINTR || result == -EAGAIN) {
        write(d, w.writeData, w.writeSize, false);
        return;
      }
      w.writing = false;
      if (listener_) listener_->written(d, transfers::writeResult(result, result < 0 ? -result : 0));
      return;
    case RingOp::Kind::Writable:
      if (!w.waitingWritable) return;
      w.waitingWritable = false;
      if (listener_) listener_->writable(d, result < 0 || (result & POLLERR) ? ECONNRESET : 0);
      return;
  }
}

void LoopRelayIo::readCompleted(RingOp& op, int result, unsigned flags) {
  const auto d = static_cast<Direction>(op.direction);
  Waits& w = waits(d);
  auto* data = static_cast<char*>(w.readData);
  const bool lookedAhead = w.readSoFar > 0;
  const bool more = result > 0 && (flags & IORING_CQE_F_SOCK_NONEMPTY);
  const std::size_t size = w.readSize - w.readSoFar;
  Ring* ring = loop_.ring();
  // Interrupted: the same read again.
  if (ring && (result == -EINTR || result == -EAGAIN)) {
    ringStarted();
    ring->recv(op, sourceOf(d), data + w.readSoFar, size, false);
    return;
  }
  if (ring && !lookedAhead && more && static_cast<std::size_t>(result) < size) {
    // Short, yet something is left: usually the end of stream. Reading on before the bytes
    // move finds out at once, so that they and the end leave in one segment (see endFollows)
    // rather than the end in a segment of its own, and a read of the relay's own is saved.
    w.readSoFar = static_cast<std::uint32_t>(result);
    ringStarted();
    ring->recv(op, sourceOf(d), data + result, size - static_cast<std::size_t>(result), false);
    return;
  }
  w.reading = false;
  // An error ends the whole relay at once, which makes bytes read before it moot.
  if (result < 0) {
    if (listener_) listener_->landed(d, ReadResult{ReadResult::Kind::Error, 0, -result});
    return;
  }
  const bool endFollows = lookedAhead && result == 0;
  const long n = result + static_cast<long>(w.readSoFar);
  op.sourceEmpty = n > 0 && !more && !endFollows;
  // A short read leaves nothing behind that the next read through the ring would not find at
  // once, batched with the turn's other work: it counts as drained.
  ReadResult landed = transfers::readResult(n, 0);
  landed.endFollows = endFollows;
  landed.drained = n > 0 && !endFollows && (op.sourceEmpty || static_cast<std::size_t>(result) < size);
  if (listener_) listener_->landed(d, landed);
}

// On the ring a socket's error reaches the relay through the operation waiting on it. A socket
// that none waits on (its reader holds bytes for a sink that is not taking them, or has read
// the end) is found by the sweeps and handed to epoll for its errors alone, so that a peer's
// reset still ends the relay.
void LoopRelayIo::sweep(int which) {
  Socket& s = sockets_[which];
  if (!ring_ || !listener_ || s.watch.fd < 0) return;
  const Direction from = which == 0 ? Direction::ToUpstream : Direction::ToClient;
  const Direction to = which == 0 ? Direction::ToClient : Direction::ToUpstream;
  const bool watched = readOps_[indexOf(from)].inFlight() || writeOps_[indexOf(to)].inFlight();
  // Two sweeps in a row: a socket between two operations of a busy relay is not worth the call.
  if (watched || !s.unwatchedAtSweep) {
    s.unwatchedAtSweep = !watched;
    return;
  }
  loop_.watchErrors(s.watch);
}

void LoopRelayIo::reportFailure(int which) {
  if (sockets_[which].watch.fd < 0 || !listener_) return;
  listener_->sourceFailed(which == 0 ? Direction::ToUpstream : Direction::ToClient);
}

void LoopRelayIo::onReady(int which) {
  EventLoop::Watch& watch = sockets_[which].watch;
  if (which == 1 && connected_ && watch.writable) {
    finishConnect();
    return;
  }
  // On the ring epoll reports nothing but errors (see sweep).
  if (ring_) {
    if (watch.failed) reportFailure(which);
    return;
  }
  // Socket 0 is the client: the source of the way up and the sink of the way down.
  const Direction from = which == 0 ? Direction::ToUpstream : Direction::ToClient;
  const Direction to = which == 0 ? Direction::ToClient : Direction::ToUpstream;
  if (watch.readable && waits(from).reading) tryRead(from);
  if (watch.fd >= 0 && watch.writable) {
    if (waits(to).writing) {
      tryWrite(to);
    } else if (waits(to).waitingWritable && listener_) {
      waits(to).waitingWritable = false;
      listener_->writable(to, watch.failed ? ECONNRESET : 0);
    }
  }
  // An error that no wait took up: the peer is gone while the relay waits on the other socket
  // (epoll reports errors whatever is waited for).
  if (watch.failed) reportFailure(which);
}

void LoopRelayIo::tryRead(Direction d) {
  Waits& w = waits(d);
  EventLoop::Watch& watch = sockets_[sourceIndex(d)].watch;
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
  ReadResult result = transfers::readResult(n, error);
  if (n > 0 && static_cast<std::size_t>(n) < w.readSize && !watch.failed) {
    result.endFollows = watch.peerClosed;
    result.drained = !watch.peerClosed;
    if (result.drained) watch.readable = false;
  }
  if (listener_) listener_->landed(d, result);
}

void LoopRelayIo::tryWrite(Direction d) {
  Waits& w = waits(d);
  EventLoop::Watch& watch = sockets_[sinkIndex(d)].watch;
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
  if (listener_) listener_->written(d, transfers::writeResult(n, error));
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
  // Not through the ring: the kernel hands a ring's shutdown to a worker thread, which looks the
  // socket up by its number only then, when a close queued after it may have passed the number
  // on to a newer connection.
  const int fd = sinkOf(d);
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void LoopRelayIo::closeAll(bool resetClient) {
  cancelSocket(0, false);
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
  EventLoop::Watch& client = sockets_[0].watch;
  if (resetClient && client.fd >= 0) {
    linger reset{1, 0};
    ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  loop_.close(client);
  closeUpstream();
  // The caller is the relay itself: the hold goes after the events in hand.
  if (hold_) loop_.defer([hold = std::move(hold_)] {});
}

bool LoopRelayIo::open() const { return sockets_[0].watch.fd >= 0 && sockets_[1].watch.fd >= 0; }

sock::Handle LoopRelayIo::releaseUpstream() {
  // A read left armed on the socket would take the next client's answer.
  cancelSocket(1, true);
  return loop_.release(sockets_[1].watch);
}

}  // namespace pf
