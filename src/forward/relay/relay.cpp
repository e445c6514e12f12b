#include "forward/relay/relay.h"

#ifdef __linux__
#include <fcntl.h>
#endif

#include <cerrno>

#include "forward/rate_limiter.h"
#include "forward/loop/socket_calls.h"

namespace pf {

namespace {

// Enough full reads in a row mark a bulk flow; small interactive flows stay on plain reads.
constexpr int kFullReadsBeforeSplice = 4;
// Reads one direction may do before it lets the loop serve other relays.
constexpr int kReadsPerTurn = 16;

constexpr Direction kBoth[] = {Direction::ToUpstream, Direction::ToClient};

Direction other(Direction d) { return d == Direction::ToUpstream ? Direction::ToClient : Direction::ToUpstream; }

}  // namespace

Relay::Relay(std::unique_ptr<RelayIo> io) : io_(std::move(io)) {}

Relay::~Relay() {
  for (Flow& f : flows_) {
    releaseBuffer(f);
    if (f.hasPipe) PipePool::discard(f.pipe);
  }
}

void Relay::start(const CopyOptions& options, std::atomic<std::int64_t>& toUpstreamCounter,
                  std::atomic<std::int64_t>& toClientCounter, EndHandler onEnd, std::shared_ptr<void> context) {
  options_ = options;
  noteMoved();
  onEnd_ = onEnd;
  endContext_ = std::move(context);
  Flow& up = flow(Direction::ToUpstream);
  up.counter = &toUpstreamCounter;
  up.halfCloseOnEnd = !upstreamReusable;
  // A pooled upstream may still have a small segment of its last use in flight.
  up.writesBeforeNoDelay = upstreamNoDelay ? -1 : upstreamFromPool ? 0 : 1;
  flow(Direction::ToClient).counter = &toClientCounter;
  io_->bind(*this, weak_from_this());
  // The client's first bytes are usually there already: read them now rather than on the
  // next turn (a loop that queues reads takes them with the turn's other work, as soon). A
  // dialled upstream cannot have sent anything the loop has not reported.
  if (io_->queuesIo()) {
    waitForData(Direction::ToUpstream);
  } else {
    landNow(Direction::ToUpstream);
  }
  if (!flow(Direction::ToClient).ended) waitForData(Direction::ToClient);
}

// One read into the landing area without waiting first.
void Relay::landNow(Direction d) {
  Flow& f = flow(d);
  long n;
  int error = 0;
  do {
    n = sock::tryRecv(io_->sourceOf(d), f.landing.data(), f.landing.size());
    error = n < 0 ? sock::lastError() : 0;
  } while (n < 0 && sock::interrupted(error));
  if (n > 0) {
    const auto size = static_cast<std::size_t>(n);
    takeLanded(d, size, size < f.landing.size() && io_->shortReadDrains(d), false);
  } else if (noteNoData(d, n, error)) {
    pump(d);  // ends the direction, or waits for data
  } else {
    finish(d, CopyEnd::ReadError);
  }
}

// Moves on with n bytes that landed; `drained`: the read proved the source empty; `ended`:
// only the end of stream is left behind them.
void Relay::takeLanded(Direction d, std::size_t n, bool drained, bool ended) {
  noteMoved();
  Flow& f = flow(d);
  f.sourceEnded = ended;
  f.pending = f.landing.data();
  f.pendingSize = n;
  f.fullReads = 0;
  f.sourceDrained = drained;
  if (chargeLimiter(d, n)) pump(d);
}

void Relay::close() { abort(true); }

void Relay::closeSoon() {
  io_->post([self = shared_from_this()] { self->close(); });
}

// Ends both directions at once, whatever each is waiting for: a read, a write the peer is
// not taking, the limiter. A reset (SO_LINGER 0) discards what the client has not taken
// yet and tells it the answer is incomplete.
void Relay::abort(bool resetClient) {
  if (aborted_) return;
  aborted_ = true;
  io_->closeAll(resetClient);
  for (Direction d : kBoth) finish(d, CopyEnd::ReadError);
}

// Moves data until the direction must wait (for data, room, the limiter) or ends.
void Relay::pump(Direction d) {
  Flow& f = flow(d);
  if (f.ended) return;
  if (!io_->open()) {
    finish(d, CopyEnd::ReadError);
    return;
  }
  for (int reads = 0;; ++reads) {
    if (f.pendingSize > 0 && !flushBuffer(d)) return;
    if (f.pipePending > 0 && !flushPipe(d)) return;
    if (f.sourceEnded) {
      finish(d, CopyEnd::EndOfStream);
      return;
    }
    if (f.sourceDrained) {
      waitForData(d);
      return;
    }
    if (reads == kReadsPerTurn) {
      io_->defer([self = shared_from_this(), d] { self->pump(d); });
      return;
    }
    if (!(f.spliceMode ? readSpliced(d) : readBuffered(d))) return;
  }
}

// Nagle's algorithm never holds back a connection's first write, as nothing is in flight
// before it; so the upstream is switched to no-delay just before its second write, and a
// single request, the usual case for short connections, costs no system call for it.
void Relay::beforeWrite(Direction d) {
  Flow& f = flow(d);
  if (f.writesBeforeNoDelay < 0) return;
  if (f.writesBeforeNoDelay > 0) {
    --f.writesBeforeNoDelay;
    return;
  }
  f.writesBeforeNoDelay = -1;
  io_->setNoDelay(d);
}

bool Relay::flushBuffer(Direction d) {
  Flow& f = flow(d);
  // The last bytes before a half-close wait for the shutdown that follows at once and leave
  // with the end of stream in one segment: a short answer then costs the client one segment
  // (and one acknowledgement) less.
  const bool endFollows = f.sourceEnded && f.halfCloseOnEnd && !flow(other(d)).ended;
  if (f.pendingSize > 0 && io_->queuesIo()) {
    beforeWrite(d);
    io_->write(d, f.pending, f.pendingSize, endFollows);
    return false;
  }
  while (f.pendingSize > 0) {
    beforeWrite(d);
    long n = sock::trySend(io_->sinkOf(d), f.pending, f.pendingSize, endFollows);
    if (n < 0) {
      const int error = sock::lastError();
      if (sock::interrupted(error)) continue;
      if (!sock::wouldBlock(error)) {
        finish(d, CopyEnd::WriteError);
        return false;
      }
      // The loop's write counts as a write of its own.
      beforeWrite(d);
      io_->write(d, f.pending, f.pendingSize, endFollows);
      return false;
    }
    f.counter->fetch_add(n, std::memory_order_relaxed);
    f.pending += n;
    f.pendingSize -= static_cast<std::size_t>(n);
  }
  return true;
}

void Relay::written(Direction d, long n, int) {
  Flow& f = flow(d);
  if (f.ended) return;
  if (n < 0) {
    finish(d, CopyEnd::WriteError);
    return;
  }
  f.counter->fetch_add(n, std::memory_order_relaxed);
  f.pending += n;
  f.pendingSize -= static_cast<std::size_t>(n);
  // A sink that takes bytes slowly keeps the relay busy too.
  noteMoved();
  pump(d);
}

void Relay::writable(Direction d, int error) {
  if (flow(d).ended) return;
  if (error != 0) {
    finish(d, CopyEnd::WriteError);
  } else {
    pump(d);
  }
}

#ifdef __linux__
bool Relay::flushPipe(Direction d) {
  Flow& f = flow(d);
  while (f.pipePending > 0) {
    beforeWrite(d);
    ssize_t n = ::splice(f.pipe.readFd, nullptr, io_->sinkOf(d), nullptr, f.pipePending,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!sock::wouldBlock(errno)) {
        finish(d, CopyEnd::WriteError);
        return false;
      }
      io_->waitWritable(d);
      return false;
    }
    f.counter->fetch_add(n, std::memory_order_relaxed);
    f.pipePending -= static_cast<std::size_t>(n);
  }
  return true;
}

#else
// No splice(2) here: nothing ever waits in a pipe.
bool Relay::flushPipe(Direction) { return true; }
#endif

bool Relay::readBuffered(Direction d) {
  Flow& f = flow(d);
  const std::size_t size = options_.buffers->bufferSize();
  if (!f.buffer) f.buffer = options_.buffers->take();
  long n = sock::tryRecv(io_->sourceOf(d), f.buffer.get(), size);
  if (n > 0) {
    noteMoved();
    f.pending = f.buffer.get();
    f.pendingSize = static_cast<std::size_t>(n);
    const bool full = static_cast<std::size_t>(n) == size;
    // A short read usually means the source is empty now and new data will bring an edge;
    // where it cannot prove that, the next read finds out.
    f.sourceDrained = !full && io_->shortReadDrains(d);
    f.fullReads = full ? f.fullReads + 1 : 0;
    if (f.fullReads >= kFullReadsBeforeSplice && options_.allowSplice && PipePool::available()) {
      f.spliceMode = true;
    }
    return chargeLimiter(d, static_cast<std::size_t>(n));
  }
  const int error = n < 0 ? sock::lastError() : 0;
  if (n < 0 && sock::interrupted(error)) return true;
  releaseBuffer(f);
  if (noteNoData(d, n, error)) return true;
  finish(d, CopyEnd::ReadError);
  return false;
}

// A read that brought nothing: the end of stream, or EAGAIN, after which the next read
// waits for an edge. False for a real error.
bool Relay::noteNoData(Direction d, long n, int error) {
  Flow& f = flow(d);
  if (n == 0) {
    f.sourceEnded = true;
    return true;
  }
  if (!sock::wouldBlock(error)) return false;
  io_->markDrained(d);
  f.sourceDrained = true;
  f.fullReads = 0;
  return true;
}

#ifdef __linux__
// Only an empty pipe is filled and it is always drained before the next fill, so EAGAIN
// here means the source is empty.
bool Relay::readSpliced(Direction d) {
  Flow& f = flow(d);
  releaseBuffer(f);
  if (!f.hasPipe) {
    auto pipe = PipePool::take();
    if (!pipe) return readBuffered(d);
    f.pipe = *pipe;
    f.hasPipe = true;
  }
  // Under a limiter a step moves no more than a buffered read would: a whole pipe charged at
  // once would leave the flow silent for seconds, then let it burst, and hold up every relay
  // that shares the limiter meanwhile.
  const std::size_t chunk = options_.limiter ? options_.buffers->bufferSize() : PipePool::kPipeSize;
  ssize_t n = ::splice(io_->sourceOf(d), nullptr, f.pipe.writeFd, nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    noteMoved();
    f.pipePending = static_cast<std::size_t>(n);
    return chargeLimiter(d, static_cast<std::size_t>(n));
  }
  const int error = errno;
  if (n < 0 && error == EINTR) return true;
  PipePool::giveBack(f.pipe);
  f.hasPipe = false;
  if (noteNoData(d, n, error)) return true;
  if (error == EINVAL || error == ENOSYS) {
    PipePool::markUnavailable();
    f.spliceMode = false;
    return true;
  }
  finish(d, CopyEnd::ReadError);
  return false;
}

#else
bool Relay::readSpliced(Direction d) { return readBuffered(d); }
#endif

// Pays the task's rate limiter for n bytes just read; false when they must wait.
bool Relay::chargeLimiter(Direction d, std::size_t n) {
  if (!options_.limiter) return true;
  auto wake = options_.limiter->reserveDelay(static_cast<std::int64_t>(n));
  if (!wake) return true;
  flow(d).limiterWait = true;
  io_->armTimer(d, std::chrono::duration_cast<Duration>(*wake - SteadyTime::clock::now()));
  return false;
}

// An idle direction holds no buffer and no pipe: only a small read into its landing area.
void Relay::waitForData(Direction d) {
  Flow& f = flow(d);
  releaseBuffer(f);
  if (f.hasPipe) {
    PipePool::giveBack(f.pipe);
    f.hasPipe = false;
  }
  f.sourceDrained = false;
  if (options_.readTimeout > Duration::zero()) io_->armTimer(d, options_.readTimeout);
  f.reading = true;
  io_->read(d, f.landing.data(), f.landing.size());
}

void Relay::timerFired(Direction d) {
  Flow& f = flow(d);
  if (f.ended) return;
  if (f.limiterWait) {
    f.limiterWait = false;
    pump(d);
    return;
  }
  if (!f.reading) return;
  // A relay is idle only while neither direction moves: an upload under way keeps the
  // answer's wait alive, and the reverse.
  const auto idle = std::chrono::steady_clock::now() - lastMoved_;
  if (idle < options_.readTimeout) {
    io_->armTimer(d, std::chrono::duration_cast<Duration>(options_.readTimeout - idle));
    return;
  }
  timeOut();
}

void Relay::noteMoved() {
  if (options_.readTimeout > Duration::zero()) lastMoved_ = std::chrono::steady_clock::now();
}

// Ends both directions of an idle relay, whatever each waits for. A client whose answer was
// not ended by the target gets a reset: a clean end would tell it the answer is complete.
void Relay::timeOut() {
  resetClientAtEnd_ = !flow(Direction::ToClient).ended;
  for (Direction d : kBoth) finish(d, CopyEnd::TimedOut);
}

void Relay::sourceFailed(Direction d) {
  // A relay whose both directions have ended is over already; its end is on its way.
  if (flows_[0].ended && flows_[1].ended) return;
  // The other side may wait for the gone peer for good (a target that does not read, a
  // client that does not read): the whole relay ends, and the client is reset where the
  // target went away.
  abort(d == Direction::ToClient);
}

void Relay::landed(Direction d, long n, int, bool drained, bool endFollows) {
  Flow& f = flow(d);
  if (f.ended) return;
  f.reading = false;
  if (options_.readTimeout > Duration::zero()) io_->cancelTimer(d);
  if (n <= 0) {
    finish(d, n == 0 ? CopyEnd::EndOfStream : CopyEnd::ReadError);
    return;
  }
  // A short read that proved the source drained has been noted already; one that proved the
  // end next needs no read to find it; any other read is followed by another at once (which
  // finds more data, EAGAIN or the end).
  takeLanded(d, static_cast<std::size_t>(n), drained, endFollows);
}

void Relay::releaseBuffer(Flow& f) {
  if (f.buffer) options_.buffers->put(std::move(f.buffer));
}

void Relay::finish(Direction d, CopyEnd how) {
  Flow& f = flow(d);
  if (f.ended) return;
  f.ended = true;
  f.pendingSize = 0;
  releaseBuffer(f);
  if (f.hasPipe) {
    // A pipe that may still hold data is never reused.
    if (f.pipePending > 0) {
      PipePool::discard(f.pipe);
    } else {
      PipePool::giveBack(f.pipe);
    }
    f.hasPipe = false;
    f.pipePending = 0;
  }
  io_->cancelTimer(d);
  if (f.reading) {
    f.reading = false;
    io_->cancelRead(d);
  }
  // A hard error on either side ends the whole relay: the other direction may be blocked on
  // a peer that is itself waiting for this one (a client that writes without reading, and a
  // target that echoes), and nothing else would ever wake it. An error on the target's side
  // resets the client; the client's own error has broken its side already.
  if (how == CopyEnd::ReadError || how == CopyEnd::WriteError) {
    const bool targetSide = (d == Direction::ToUpstream) == (how == CopyEnd::WriteError);
    abort(targetSide);
  }
  // Once the other direction has ended too, closing the relay sends the end of stream anyway.
  if (how == CopyEnd::EndOfStream && f.halfCloseOnEnd && !flow(other(d)).ended) io_->shutdownWrite(d);
  if (!flows_[0].ended || !flows_[1].ended || !onEnd_ || endQueued_) return;
  endQueued_ = true;
  // The handler may drop the last hold on this relay: it runs after the caller is done with it.
  io_->defer([self = shared_from_this()] {
    EndHandler onEnd = self->onEnd_;
    self->onEnd_ = nullptr;
    auto context = std::move(self->endContext_);
    if (onEnd) onEnd(context, *self);
  });
}

}  // namespace pf
