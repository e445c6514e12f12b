#include "forward/relay.h"

#ifdef __linux__
#include <fcntl.h>
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>

#include "forward/rate_limiter.h"
#include "forward/socket_calls.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Enough full reads in a row mark a bulk flow; small interactive flows stay on plain reads.
constexpr int kFullReadsBeforeSplice = 4;
// Reads one direction may do before it lets the worker serve other relays.
constexpr int kReadsPerTurn = 16;

using sock::wouldBlock;

}  // namespace

// The read deadline of one direction: armed for each wait, it cancels that wait's read.
struct Relay::Deadline {
  explicit Deadline(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  unsigned wait = 0;  // which wait the timer belongs to
  bool waiting = false;
  bool fired = false;
};

Relay::Relay(tcp::socket clientSocket)
    : client(std::move(clientSocket)), upstream(client.get_executor()) {}

Relay::~Relay() = default;

void Relay::start(const CopyOptions& options, std::atomic<std::int64_t>& toUpstreamCounter,
                  std::atomic<std::int64_t>& toClientCounter, EndHandler onEnd,
                  std::shared_ptr<void> context) {
  options_ = options;
  onEnd_ = onEnd;
  endContext_ = std::move(context);
  Direction& up = directions_[0];
  up.from = &client;
  up.to = &upstream;
  up.counter = &toUpstreamCounter;
  up.halfCloseOnEnd = !upstreamReusable;
  // A pooled upstream may still have a small segment of its last use in flight.
  up.writesBeforeNoDelay = upstreamNoDelay ? -1 : upstreamFromPool ? 0 : 1;
  Direction& down = directions_[1];
  down.from = &upstream;
  down.to = &client;
  down.counter = &toClientCounter;
  for (int d = 0; d < 2; ++d) {
    directions_[d].relay = this;
    directions_[d].index = d;
  }
  // splice(2) follows the descriptors' own blocking mode, so both must be non-blocking.
  error_code ignored;
  for (tcp::socket* socket : {&client, &upstream}) {
    if (!socket->native_non_blocking()) socket->native_non_blocking(true, ignored);
    // Lets short reads count as "drained"; a dialled upstream has it from its connect wait.
    edgeWatchPeerClose(*socket);
  }
  // The client's first bytes are usually there already: read them now rather than on the
  // next turn. A dialled upstream cannot have sent anything the reactor has not reported.
  landNow(0);
  copyWithBuffer(1);
}

// One read into the landing area without waiting first, as the reactor's read would do it.
void Relay::landNow(int d) {
  Direction& dir = directions_[d];
  long n;
  int error = 0;
  do {
    n = sock::tryRecv(dir.from->native_handle(), dir.landing.data(), dir.landing.size());
    error = n < 0 ? sock::lastError() : 0;
  } while (n < 0 && sock::interrupted(error));
  if (n > 0) {
    const auto size = static_cast<std::size_t>(n);
    takeLanded(d, size, size < dir.landing.size() && edgeShortReadDrains(*dir.from), false);
  } else if (noteNoData(dir, n, error)) {
    pump(d);  // ends the direction, or waits for data
  } else {
    finish(d, CopyEnd::ReadError);
  }
}

// Moves on with n bytes that landed; `drained`: the read proved the socket empty; `ended`:
// only the end of stream is left behind them.
void Relay::takeLanded(int d, std::size_t n, bool drained, bool ended) {
  Direction& dir = directions_[d];
  dir.sourceEnded = ended;
  dir.pending = dir.landing.data();
  dir.pendingSize = n;
  dir.fullReads = 0;
  dir.sourceDrained = drained;
  if (chargeLimiter(d, n)) pump(d);
}

void Relay::close() { abort(true); }

// Ends both directions at once, whatever each is waiting for: a read, a write the peer is
// not taking, the limiter. A reset (SO_LINGER 0) discards what the client has not taken
// yet and tells it the answer is incomplete.
void Relay::abort(bool resetClient) {
  if (aborted_) return;
  aborted_ = true;
  error_code ignored;
  if (resetClient && client.is_open()) client.set_option(asio::socket_base::linger(true, 0), ignored);
#ifdef _WIN32
  // Closing a socket does not complete its pending overlapped operations everywhere (Wine
  // keeps a send to a peer that takes nothing pending for good); cancelling them first does.
  client.cancel(ignored);
  upstream.cancel(ignored);
#endif
  client.close(ignored);
  upstream.close(ignored);
  for (Direction& dir : directions_) {
    if (dir.limiterTimer) dir.limiterTimer->cancel();
    if (dir.deadline) dir.deadline->timer.cancel();
  }
}

void Relay::copyWithBuffer(int d) { waitForData(d); }

// Moves data until the direction must wait (for data, room, the limiter) or ends.
void Relay::pump(int d) {
  Direction& dir = directions_[d];
  if (dir.ended) return;
  if (!dir.from->is_open() || !dir.to->is_open()) {
    finish(d, CopyEnd::ReadError);
    return;
  }
  for (int reads = 0;; ++reads) {
    if (dir.pendingSize > 0 && !flushBuffer(d)) return;
    if (dir.pipePending > 0 && !flushPipe(d)) return;
    if (dir.sourceEnded) {
      finish(d, CopyEnd::EndOfStream);
      return;
    }
    if (dir.sourceDrained) {
      waitForData(d);
      return;
    }
    if (reads == kReadsPerTurn) {
      asio::post(client.get_executor(), [self = shared_from_this(), d] { self->pump(d); });
      return;
    }
    if (!(dir.spliceMode ? readSpliced(d) : readBuffered(d))) return;
  }
}

// Nagle's algorithm never holds back a connection's first write, as nothing is in flight
// before it; so the upstream is switched to no-delay just before its second write, and a
// single request, the usual case for short connections, costs no system call for it.
void Relay::beforeWrite(Direction& dir) {
  if (dir.writesBeforeNoDelay < 0) return;
  if (dir.writesBeforeNoDelay > 0) {
    --dir.writesBeforeNoDelay;
    return;
  }
  dir.writesBeforeNoDelay = -1;
  error_code ignored;
  dir.to->set_option(tcp::no_delay(true), ignored);
}

bool Relay::flushBuffer(int d) {
  Direction& dir = directions_[d];
  while (dir.pendingSize > 0) {
    beforeWrite(dir);
    long n = sock::trySend(dir.to->native_handle(), dir.pending, dir.pendingSize);
    if (n < 0) {
      const int error = sock::lastError();
      if (sock::interrupted(error)) continue;
      if (!wouldBlock(error)) {
        finish(d, CopyEnd::WriteError);
        return false;
      }
      // A pending write (unlike a readiness wait) costs Asio no extra system call.
      beforeWrite(dir);
      dir.to->async_write_some(
          asio::buffer(dir.pending, dir.pendingSize),
          [self = shared_from_this(), d](const error_code& ec, std::size_t written) {
            self->onWritten(d, ec, written);
          });
      return false;
    }
    dir.counter->fetch_add(n, std::memory_order_relaxed);
    dir.pending += n;
    dir.pendingSize -= static_cast<std::size_t>(n);
  }
  return true;
}

void Relay::onWritten(int d, const error_code& ec, std::size_t n) {
  Direction& dir = directions_[d];
  if (dir.ended) return;
  if (ec) {
    finish(d, CopyEnd::WriteError);
    return;
  }
  dir.counter->fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  dir.pending += n;
  dir.pendingSize -= n;
  pump(d);
}

#ifdef __linux__
bool Relay::flushPipe(int d) {
  Direction& dir = directions_[d];
  while (dir.pipePending > 0) {
    beforeWrite(dir);
    ssize_t n = ::splice(dir.pipe.readFd, nullptr, dir.to->native_handle(), nullptr,
                         dir.pipePending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) {
        finish(d, CopyEnd::WriteError);
        return false;
      }
      dir.to->async_wait(tcp::socket::wait_write,
                         [self = shared_from_this(), d](const error_code& ec) {
                           if (self->directions_[d].ended) return;
                           if (ec) {
                             self->finish(d, CopyEnd::WriteError);
                           } else {
                             self->pump(d);
                           }
                         });
      return false;
    }
    dir.counter->fetch_add(n, std::memory_order_relaxed);
    dir.pipePending -= static_cast<std::size_t>(n);
  }
  return true;
}

#else
// No splice(2) here: nothing ever waits in a pipe.
bool Relay::flushPipe(int) { return true; }
#endif

bool Relay::readBuffered(int d) {
  Direction& dir = directions_[d];
  const std::size_t size = options_.buffers->bufferSize();
  if (!dir.buffer) dir.buffer = options_.buffers->take();
  long n = sock::tryRecv(dir.from->native_handle(), dir.buffer.get(), size);
  if (n > 0) {
    dir.pending = dir.buffer.get();
    dir.pendingSize = static_cast<std::size_t>(n);
    const bool full = static_cast<std::size_t>(n) == size;
    // A short read usually means the socket is empty now and new data will wake the wait;
    // where it cannot prove that, the next read finds out.
    dir.sourceDrained = !full && edgeShortReadDrains(*dir.from);
    dir.fullReads = full ? dir.fullReads + 1 : 0;
    if (dir.fullReads >= kFullReadsBeforeSplice && options_.allowSplice && PipePool::available()) {
      dir.spliceMode = true;
    }
    return chargeLimiter(d, static_cast<std::size_t>(n));
  }
  const int error = n < 0 ? sock::lastError() : 0;
  if (n < 0 && sock::interrupted(error)) return true;
  releaseBuffer(dir);
  if (noteNoData(dir, n, error)) return true;
  finish(d, CopyEnd::ReadError);
  return false;
}

// A read that brought nothing: the end of stream, or EAGAIN, after which the next read
// waits for an edge. False for a real error.
bool Relay::noteNoData(Direction& dir, long n, int error) {
  if (n == 0) {
    dir.sourceEnded = true;
    return true;
  }
  if (!wouldBlock(error)) return false;
  edgeMarkDrained(*dir.from);
  dir.sourceDrained = true;
  dir.fullReads = 0;
  return true;
}

#ifdef __linux__
// Only an empty pipe is filled and it is always drained before the next fill, so EAGAIN
// here means the socket is empty.
bool Relay::readSpliced(int d) {
  Direction& dir = directions_[d];
  releaseBuffer(dir);
  if (!dir.hasPipe) {
    auto pipe = PipePool::take();
    if (!pipe) return readBuffered(d);
    dir.pipe = *pipe;
    dir.hasPipe = true;
  }
  // Under a limiter a step moves no more than a buffered read would: a whole pipe charged at
  // once would leave the flow silent for seconds, then let it burst, and hold up every relay
  // that shares the limiter meanwhile.
  const std::size_t chunk = options_.limiter ? options_.buffers->bufferSize() : PipePool::kPipeSize;
  ssize_t n = ::splice(dir.from->native_handle(), nullptr, dir.pipe.writeFd, nullptr, chunk,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    dir.pipePending = static_cast<std::size_t>(n);
    return chargeLimiter(d, static_cast<std::size_t>(n));
  }
  const int error = errno;
  if (n < 0 && error == EINTR) return true;
  PipePool::giveBack(dir.pipe);
  dir.hasPipe = false;
  if (noteNoData(dir, n, error)) return true;
  if (error == EINVAL || error == ENOSYS) {
    PipePool::markUnavailable();
    dir.spliceMode = false;
    return true;
  }
  finish(d, CopyEnd::ReadError);
  return false;
}

#else
bool Relay::readSpliced(int d) { return readBuffered(d); }
#endif

// Pays the task's rate limiter for n bytes just read; false when they must wait.
bool Relay::chargeLimiter(int d, std::size_t n) {
  if (!options_.limiter) return true;
  auto wake = options_.limiter->reserveDelay(static_cast<std::int64_t>(n));
  if (!wake) return true;
  Direction& dir = directions_[d];
  if (!dir.limiterTimer)
    dir.limiterTimer = std::make_unique<asio::steady_timer>(client.get_executor());
  dir.limiterTimer->expires_at(*wake);
  // Cancelled by close(): pump then finds the sockets closed.
  dir.limiterTimer->async_wait(
      [self = shared_from_this(), d](const error_code&) { self->pump(d); });
  return false;
}

// An idle direction holds no buffer and no pipe: only a small read into its landing area.
void Relay::waitForData(int d) {
  Direction& dir = directions_[d];
  releaseBuffer(dir);
  if (dir.hasPipe) {
    PipePool::giveBack(dir.pipe);
    dir.hasPipe = false;
  }
  dir.sourceDrained = false;
  if (options_.readTimeout > Duration::zero()) {
    if (!dir.deadline) dir.deadline = std::make_unique<Deadline>(client.get_executor());
    Deadline& deadline = *dir.deadline;
    deadline.waiting = true;
    deadline.fired = false;
    const unsigned wait = ++deadline.wait;
    deadline.timer.expires_after(options_.readTimeout);
    deadline.timer.async_wait([self = shared_from_this(), d, wait](const error_code& ec) {
      self->onDeadline(d, wait, ec);
    });
  }
  dir.landingRead.read(*dir.from, dir.landing.data(), dir.landing.size(), &Relay::landed, &dir,
                       shared_from_this());
}

void Relay::landed(void* direction, const error_code& ec, std::size_t n) {
  auto* dir = static_cast<Direction*>(direction);
  dir->relay->onLanded(dir->index, ec, n);
}

void Relay::onDeadline(int d, unsigned wait, const error_code& ec) {
  Direction& dir = directions_[d];
  Deadline& deadline = *dir.deadline;
  if (ec || dir.ended || !deadline.waiting || deadline.wait != wait) return;
  deadline.fired = true;
  dir.landingRead.cancel();
}

void Relay::onLanded(int d, const error_code& ec, std::size_t n) {
  Direction& dir = directions_[d];
  if (dir.ended) return;
  if (dir.deadline) {
    dir.deadline->waiting = false;
    if (dir.deadline->fired) {
      finish(d, CopyEnd::TimedOut);
      return;
    }
    dir.deadline->timer.cancel();
  }
  if (ec) {
    finish(d, ec == asio::error::eof ? CopyEnd::EndOfStream : CopyEnd::ReadError);
    return;
  }
  // A short read that proved the socket drained has told the reactor so already; one that
  // proved the end next needs no read to find it; any other read is followed by another at
  // once (which finds more data, EAGAIN or the end).
  takeLanded(d, n, dir.landingRead.drained(), dir.landingRead.endFollows());
}

void Relay::releaseBuffer(Direction& dir) {
  if (dir.buffer) options_.buffers->put(std::move(dir.buffer));
}

void Relay::finish(int d, CopyEnd how) {
  Direction& dir = directions_[d];
  if (dir.ended) return;
  dir.ended = true;
  dir.end = how;
  dir.pendingSize = 0;
  releaseBuffer(dir);
  if (dir.hasPipe) {
    // A pipe that may still hold data is never reused.
    if (dir.pipePending > 0) {
      PipePool::discard(dir.pipe);
    } else {
      PipePool::giveBack(dir.pipe);
    }
    dir.hasPipe = false;
    dir.pipePending = 0;
  }
  if (dir.limiterTimer) dir.limiterTimer->cancel();
  if (dir.deadline) dir.deadline->timer.cancel();
  // A hard error on either side ends the whole relay: the other direction may be blocked on
  // a peer that is itself waiting for this one (a client that writes without reading, and a
  // target that echoes), and nothing else would ever wake it. An error on the target's side
  // resets the client; the client's own error has broken its side already.
  if (how == CopyEnd::ReadError || how == CopyEnd::WriteError) {
    const bool targetSide = (d == 0) == (how == CopyEnd::WriteError);
    abort(targetSide);
  }
  // Once the other direction has ended too, closing the relay sends the end of stream anyway.
  if (how == CopyEnd::EndOfStream && dir.halfCloseOnEnd && !directions_[1 - d].ended) {
    error_code ignored;
    dir.to->shutdown(tcp::socket::shutdown_send, ignored);
  }
  if (!directions_[0].ended || !directions_[1].ended) return;
  EndHandler onEnd = onEnd_;
  onEnd_ = nullptr;
  auto context = std::move(endContext_);
  if (onEnd) onEnd(context, *this);
}

}  // namespace pf
