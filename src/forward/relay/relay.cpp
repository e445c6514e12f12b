#include "forward/relay/relay.h"

#include <cerrno>

#include "forward/rate_limiter.h"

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
    if (f.pipe) PipePool::discard(*f.pipe);
  }
}

void Relay::start(const RelayOptions& options, std::atomic<std::int64_t>& toUpstreamCounter,
                  std::atomic<std::int64_t>& toClientCounter, EndHandler onEnd, std::shared_ptr<void> context) {
  options_ = options;
  noteMoved();
  onEnd_ = onEnd;
  endContext_ = std::move(context);
  Flow& up = flow(Direction::ToUpstream);
  up.counter = &toUpstreamCounter;
  up.halfCloseOnEnd = options.upstream != UpstreamOrigin::PooledReusable;
  // A pooled upstream may still have a small segment of its last use in flight.
  if (!options.upstreamNoDelay) up.writesBeforeNoDelay = options.upstream == UpstreamOrigin::Dialled ? 1 : 0;
  flow(Direction::ToClient).counter = &toClientCounter;
  io_->bind(*this, weak_from_this());
  // The client's first bytes are usually there already: the transport reads them at once
  // where it can tell. A dialled upstream cannot have sent anything yet.
  waitForData(Direction::ToUpstream);
  if (!ended(Direction::ToClient)) waitForData(Direction::ToClient);
}

// Moves on with n bytes that landed; `drained`: the read proved the source empty; `ended`:
// only the end of stream is left behind them.
void Relay::takeLanded(Direction d, std::size_t n, bool drained, bool ended) {
  noteMoved();
  Flow& f = flow(d);
  f.state = FlowState::Moving;
  f.source = ended ? SourceMark::Ended : drained ? SourceMark::Empty : SourceMark::MayHaveMore;
  f.pending = f.landing.data();
  f.pendingSize = n;
  f.fullReads = 0;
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
  if (f.state != FlowState::Moving) return;
  if (!io_->open()) {
    finish(d, CopyEnd::ReadError);
    return;
  }
  for (int reads = 0;; ++reads) {
    if (f.pendingSize > 0 && !flushBuffer(d)) return;
    if (f.pipePending > 0 && !flushPipe(d)) return;
    if (f.source == SourceMark::Ended) {
      finish(d, CopyEnd::EndOfStream);
      return;
    }
    if (f.source == SourceMark::Empty) {
      waitForData(d);
      return;
    }
    if (reads == kReadsPerTurn) {
      io_->defer([self = shared_from_this(), d] { self->pump(d); });
      return;
    }
    if (!(f.spliced ? readSpliced(d) : readBuffered(d))) return;
  }
}

// Nagle's algorithm never holds back a connection's first write, as nothing is in flight
// before it; so the upstream is switched to no-delay just before its second write, and a
// single request, the usual case for short connections, costs no system call for it.
void Relay::beforeWrite(Direction d) {
  Flow& f = flow(d);
  if (!f.writesBeforeNoDelay) return;
  if (*f.writesBeforeNoDelay > 0) {
    --*f.writesBeforeNoDelay;
    return;
  }
  f.writesBeforeNoDelay.reset();
  io_->setNoDelay(d);
}

bool Relay::flushBuffer(Direction d) {
  Flow& f = flow(d);
  // The last bytes before a half-close wait for the shutdown that follows at once and leave
  // with the end of stream in one segment: a short answer then costs the client one segment
  // (and one acknowledgement) less.
  const bool endFollows = f.source == SourceMark::Ended && f.halfCloseOnEnd && !ended(other(d));
  while (f.pendingSize > 0) {
    beforeWrite(d);
    const WriteResult result = io_->write(d, f.pending, f.pendingSize, endFollows);
    if (result.kind == WriteResult::Kind::Pending) return false;
    if (result.kind == WriteResult::Kind::Error) {
      finish(d, CopyEnd::WriteError);
      return false;
    }
    f.counter->fetch_add(static_cast<std::int64_t>(result.bytes), std::memory_order_relaxed);
    f.pending += result.bytes;
    f.pendingSize -= result.bytes;
  }
  return true;
}

void Relay::written(Direction d, WriteResult result) {
  Flow& f = flow(d);
  if (f.state == FlowState::Ended) return;
  if (result.kind != WriteResult::Kind::Bytes) {
    finish(d, CopyEnd::WriteError);
    return;
  }
  f.counter->fetch_add(static_cast<std::int64_t>(result.bytes), std::memory_order_relaxed);
  f.pending += result.bytes;
  f.pendingSize -= result.bytes;
  // A sink that takes bytes slowly keeps the relay busy too.
  noteMoved();
  pump(d);
}

void Relay::writable(Direction d, int error) {
  if (ended(d)) return;
  if (error != 0) {
    finish(d, CopyEnd::WriteError);
  } else {
    pump(d);
  }
}

bool Relay::flushPipe(Direction d) {
  Flow& f = flow(d);
  while (f.pipePending > 0) {
    beforeWrite(d);
    const WriteResult result = io_->spliceOut(d, f.pipe->readFd, f.pipePending);
    if (result.kind == WriteResult::Kind::Pending) return false;
    if (result.kind == WriteResult::Kind::Error) {
      finish(d, CopyEnd::WriteError);
      return false;
    }
    f.counter->fetch_add(static_cast<std::int64_t>(result.bytes), std::memory_order_relaxed);
    f.pipePending -= result.bytes;
  }
  return true;
}

bool Relay::readBuffered(Direction d) {
  Flow& f = flow(d);
  const std::size_t size = options_.buffers->bufferSize();
  if (!f.buffer) f.buffer = options_.buffers->take();
  const ReadResult result = io_->readNow(d, f.buffer.get(), size);
  if (result.kind == ReadResult::Kind::Bytes) {
    noteMoved();
    f.pending = f.buffer.get();
    f.pendingSize = result.bytes;
    const bool full = result.bytes == size;
    // A short read usually means the source is empty now and new data will bring an edge;
    // where the transport cannot tell, the next read finds out.
    if (result.drained) f.source = SourceMark::Empty;
    f.fullReads = full ? f.fullReads + 1 : 0;
    if (f.fullReads >= kFullReadsBeforeSplice && options_.allowSplice && PipePool::available()) f.spliced = true;
    return chargeLimiter(d, result.bytes);
  }
  releaseBuffer(f);
  if (noteNoData(d, result)) return true;
  finish(d, CopyEnd::ReadError);
  return false;
}

// A read that brought nothing: the end of stream, or nothing there now, after which the next
// read waits for data. False for an error.
bool Relay::noteNoData(Direction d, const ReadResult& result) {
  Flow& f = flow(d);
  switch (result.kind) {
    case ReadResult::Kind::End:
      f.source = SourceMark::Ended;
      return true;
    case ReadResult::Kind::Empty:
      f.source = SourceMark::Empty;
      f.fullReads = 0;
      return true;
    default:
      return false;
  }
}

// Only an empty pipe is filled and it is always drained before the next fill, so Empty here
// means the source is empty.
bool Relay::readSpliced(Direction d) {
  Flow& f = flow(d);
  releaseBuffer(f);
  if (!f.pipe) {
    f.pipe = PipePool::take();
    if (!f.pipe) return readBuffered(d);
  }
  // Under a limiter a step moves no more than a buffered read would: a whole pipe charged at
  // once would leave the flow silent for seconds, then let it burst, and hold up every relay
  // that shares the limiter meanwhile.
  const std::size_t chunk = activeLimiter(options_.limiter) ? options_.buffers->bufferSize() : PipePool::kPipeSize;
  const ReadResult result = io_->spliceIn(d, f.pipe->writeFd, chunk);
  if (result.kind == ReadResult::Kind::Bytes) {
    noteMoved();
    f.pipePending = result.bytes;
    return chargeLimiter(d, result.bytes);
  }
  releasePipe(f);
  if (noteNoData(d, result)) return true;
  // No splice for this pair of descriptors (or none at all here): plain reads from now on.
  if (result.error == EINVAL || result.error == ENOSYS) {
    PipePool::markUnavailable();
    f.spliced = false;
    return true;
  }
  finish(d, CopyEnd::ReadError);
  return false;
}

// Pays the task's rate limiter for n bytes just read; false when they must wait.
bool Relay::chargeLimiter(Direction d, std::size_t n) {
  RateLimiter* limiter = activeLimiter(options_.limiter);
  if (!limiter) return true;
  auto wake = limiter->reserveDelay(static_cast<std::int64_t>(n));
  if (!wake) return true;
  flow(d).state = FlowState::Limited;
  io_->armTimer(d, std::chrono::duration_cast<Duration>(*wake - SteadyTime::clock::now()));
  return false;
}

// An idle direction holds no buffer and no pipe: only a read into its landing area.
void Relay::waitForData(Direction d) {
  Flow& f = flow(d);
  releaseBuffer(f);
  releasePipe(f);
  f.source = SourceMark::MayHaveMore;
  f.state = FlowState::Waiting;
  io_->read(d, f.landing.data(), f.landing.size());
  // Armed only for a read that did not land at once (arming may cost the loop a system call).
  if (f.state == FlowState::Waiting && options_.readTimeout > Duration::zero()) {
    io_->armTimer(d, options_.readTimeout);
  }
}

void Relay::timerFired(Direction d) {
  Flow& f = flow(d);
  if (f.state == FlowState::Limited) {
    f.state = FlowState::Moving;
    pump(d);
    return;
  }
  if (f.state != FlowState::Waiting) return;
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
  resetClientAtEnd_ = !ended(Direction::ToClient);
  for (Direction d : kBoth) finish(d, CopyEnd::TimedOut);
}

void Relay::sourceFailed(Direction d) {
  // A relay whose both directions have ended is over already; its end is on its way.
  if (ended(Direction::ToUpstream) && ended(Direction::ToClient)) return;
  // The other side may wait for the gone peer for good (a target that does not read, a
  // client that does not read): the whole relay ends, and the client is reset where the
  // target went away.
  abort(d == Direction::ToClient);
}

void Relay::landed(Direction d, ReadResult result) {
  Flow& f = flow(d);
  if (f.state != FlowState::Waiting) return;
  f.state = FlowState::Moving;
  if (options_.readTimeout > Duration::zero()) io_->cancelTimer(d);
  switch (result.kind) {
    case ReadResult::Kind::Bytes:
      takeLanded(d, result.bytes, result.drained, result.endFollows);
      return;
    case ReadResult::Kind::End:
      finish(d, CopyEnd::EndOfStream);
      return;
    case ReadResult::Kind::Empty:
      waitForData(d);
      return;
    case ReadResult::Kind::Error:
      finish(d, CopyEnd::ReadError);
      return;
  }
}

void Relay::releaseBuffer(Flow& f) {
  if (f.buffer) options_.buffers->put(std::move(f.buffer));
}

void Relay::releasePipe(Flow& f) {
  if (!f.pipe) return;
  // A pipe that may still hold data is never reused.
  if (f.pipePending > 0) {
    PipePool::discard(*f.pipe);
  } else {
    PipePool::giveBack(*f.pipe);
  }
  f.pipe.reset();
  f.pipePending = 0;
}

void Relay::finish(Direction d, CopyEnd how) {
  Flow& f = flow(d);
  if (f.state == FlowState::Ended) return;
  const bool reading = f.state == FlowState::Waiting;
  f.state = FlowState::Ended;
  f.pendingSize = 0;
  releaseBuffer(f);
  releasePipe(f);
  io_->cancelTimer(d);
  if (reading) io_->cancelRead(d);
  // A hard error on either side ends the whole relay: the other direction may be blocked on
  // a peer that is itself waiting for this one (a client that writes without reading, and a
  // target that echoes), and nothing else would ever wake it. An error on the target's side
  // resets the client; the client's own error has broken its side already.
  if (how == CopyEnd::ReadError || how == CopyEnd::WriteError) {
    const bool targetSide = (d == Direction::ToUpstream) == (how == CopyEnd::WriteError);
    abort(targetSide);
  }
  // Once the other direction has ended too, closing the relay sends the end of stream anyway.
  if (how == CopyEnd::EndOfStream && f.halfCloseOnEnd && !ended(other(d))) io_->shutdownWrite(d);
  if (!ended(Direction::ToUpstream) || !ended(Direction::ToClient) || !onEnd_ || endQueued_) return;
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
