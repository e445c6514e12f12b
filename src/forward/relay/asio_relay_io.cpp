/*
 * Performs a relay's socket work on Asio and reports the outcomes to the bound Listener. Socket 0
 * is the client and socket 1 the upstream, and a direction picks one as source and the other as
 * sink. Writes and splices try the socket at once and fall back to a pending operation when the
 * sink has no room; reads other than the client's first go straight to a pending one. Each handler
 * holds the locked keepAlive_, and reports nothing once closed_ is set or while there is no
 * listener, so bind() comes first.
 */
#include "forward/relay/asio_relay_io.h"

#include <boost/asio/post.hpp>

#include "forward/loop/socket_calls.h"
#include "forward/relay/transfers.h"

#include <cerrno>

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

int errorOf(const error_code& ec) { return ec ? ec.value() : 0; }

}  // namespace

// The upstream starts closed on the client's executor, which the timers and posted tasks use as
// well.
AsioRelayIo::AsioRelayIo(tcp::socket client)
    : sockets_{tcp::socket(client.get_executor()), tcp::socket(client.get_executor())} {
  sockets_[0] = std::move(client);
}

AsioRelayIo::~AsioRelayIo() = default;

// Only a weak reference is kept, so the object does not keep its own owner alive; each pending
// operation locks it until its handler is gone.
void AsioRelayIo::bind(Listener& listener, std::weak_ptr<void> keepAlive) {
  listener_ = &listener;
  keepAlive_ = std::move(keepAlive);
  // The relay reads and writes without waiting first, which needs non-blocking sockets.
  error_code ignored;
  for (tcp::socket& socket : sockets_) {
    if (socket.is_open() && !socket.native_non_blocking()) socket.native_non_blocking(true, ignored);
  }
}

void AsioRelayIo::read(Direction d, void* data, std::size_t size) {
  // The flag is cleared before the attempt because landed() runs inside this call and may ask for
  // another read. An end or error is reported here too; only Empty goes on to the pending read.
  if (d == Direction::ToUpstream && clientUntried_) {
    clientUntried_ = false;
    const ReadResult now = transfers::receive(sourceOf(d), data, size);
    if (now.kind != ReadResult::Kind::Empty) {
      if (listener_) listener_->landed(d, now);
      return;
    }
  }
  // The round ties a completion to its read. The first pending read gets round 1; if cancelRead()
  // makes it 2, the completion still carrying 1 is dropped.
  const unsigned round = ++readRound_[indexOf(d)];
  reading_[sourceIndex(d)] = true;
  sockets_[sourceIndex(d)].async_read_some(
      asio::buffer(data, size), [this, d, round, hold = keepAlive_.lock()](const error_code& ec, std::size_t n) {
        if (closed_ || readRound_[indexOf(d)] != round || !listener_) return;
        ++readRound_[indexOf(d)];
        reading_[sourceIndex(d)] = false;
        keepWatching();
        if (ec == asio::error::eof) {
          listener_->landed(d, ReadResult{ReadResult::Kind::End});
        } else if (ec) {
          listener_->landed(d, ReadResult{ReadResult::Kind::Error, 0, errorOf(ec)});
        } else {
          listener_->landed(d, ReadResult{ReadResult::Kind::Bytes, n});
        }
      });
}

// A pending read cannot be withdrawn without cancelling the socket's other operations, so it
// stays pending and its completion is dropped; only the deadline uses this, and the relay
// ends the direction then. Its socket counts as one nothing reads from then on.
void AsioRelayIo::cancelRead(Direction d) {
  // The dropped read can still fill its buffer, so that memory has to stay valid until the
  // operation completes.
  ++readRound_[indexOf(d)];
  reading_[sourceIndex(d)] = false;
  keepWatching();
}

ReadResult AsioRelayIo::readNow(Direction d, void* data, std::size_t size) {
  return transfers::receive(sourceOf(d), data, size);
}

WriteResult AsioRelayIo::write(Direction d, const void* data, std::size_t size, bool endFollows) {
  WriteResult result = transfers::send(sinkOf(d), data, size, endFollows);
  // The caller sees Pending as well and must leave the data in place until written() reports.
  if (result.kind == WriteResult::Kind::Pending) writeLater(d, data, size);
  return result;
}

#ifdef __linux__
ReadResult AsioRelayIo::spliceIn(Direction d, int pipeWriteEnd, std::size_t most) {
  return transfers::spliceIn(sourceOf(d), pipeWriteEnd, most);
}

WriteResult AsioRelayIo::spliceOut(Direction d, int pipeReadEnd, std::size_t size) {
  WriteResult result = transfers::spliceOut(pipeReadEnd, sinkOf(d), size);
  if (result.kind == WriteResult::Kind::Pending) waitWritable(d);
  return result;
}
#else
// No splice(2) here; the relay never gets this far, as no pipes are made.
ReadResult AsioRelayIo::spliceIn(Direction, int, std::size_t) { return ReadResult{ReadResult::Kind::Error, 0, ENOSYS}; }
WriteResult AsioRelayIo::spliceOut(Direction, int, std::size_t) {
  return WriteResult{WriteResult::Kind::Error, 0, ENOSYS};
}
#endif

// The sink was full: the rest goes as a pending write, reported through written().
void AsioRelayIo::writeLater(Direction d, const void* data, std::size_t size) {
  ++writing_[sinkIndex(d)];
  // This may write less than size; written() gets the count, and sending the rest is up to the
  // listener.
  sockets_[sinkIndex(d)].async_write_some(
      asio::buffer(data, size), [this, d, hold = keepAlive_.lock()](const error_code& ec, std::size_t n) {
        --writing_[sinkIndex(d)];
        if (closed_ || !listener_) return;
        keepWatching();
        listener_->written(d, ec ? WriteResult{WriteResult::Kind::Error, 0, errorOf(ec)}
                                 : WriteResult{WriteResult::Kind::Bytes, n});
      });
}

// Moves no bytes: they stay in the pipe, and the listener has to splice again after writable(),
// where error 0 means there is room.
void AsioRelayIo::waitWritable(Direction d) {
  ++writing_[sinkIndex(d)];
  sockets_[sinkIndex(d)].async_wait(tcp::socket::wait_write, [this, d, hold = keepAlive_.lock()](const error_code& ec) {
    --writing_[sinkIndex(d)];
    if (closed_ || !listener_) return;
    keepWatching();
    listener_->writable(d, errorOf(ec));
  });
}

void AsioRelayIo::keepWatching() {
  // A running wait is left alone; restarting it on each completion would keep pushing the sweep
  // back on a busy relay.
  if (sweeping_ || closed_) return;
  if (!sweeper_) sweeper_ = std::make_unique<asio::steady_timer>(sockets_[0].get_executor());
  sweeping_ = true;
  sweeper_->expires_after(kSweepInterval);
  sweeper_->async_wait([this, hold = keepAlive_.lock()](const error_code& ec) {
    // Only closeAll() cancels this wait, so sweeping_ may stay set.
    if (ec) return;
    sweeping_ = false;
    sweep();
  });
}

// Looks at each socket that nothing is pending on; the sweeps go on while there is one.
void AsioRelayIo::sweep() {
  if (closed_ || !listener_) return;
  bool unwatched = false;
  for (int i = 0; i < 2; ++i) {
    tcp::socket& socket = sockets_[i];
    // A pending operation would deliver this socket's error itself.
    if (!socket.is_open() || reading_[i] || writing_[i] > 0) continue;
    unwatched = true;
    if (sock::peerFailed(socket.native_handle())) {
      // A socket's failure goes to the direction that reads from it. The listener may close
      // everything in this call, so the sweep stops here.
      listener_->sourceFailed(i == 0 ? Direction::ToUpstream : Direction::ToClient);
      return;
    }
  }
  if (unwatched) keepWatching();
}

void AsioRelayIo::armTimer(Direction d, Duration after) {
  auto& timer = timers_[indexOf(d)];
  if (!timer) timer = std::make_unique<asio::steady_timer>(sockets_[0].get_executor());
  // Setting a new expiry cancels the earlier wait, whose handler then sees an error and returns,
  // so arming again replaces the deadline.
  timer->expires_after(after);
  timer->async_wait([this, d, hold = keepAlive_.lock()](const error_code& ec) {
    if (ec || closed_ || !listener_) return;
    listener_->timerFired(d);
  });
}

void AsioRelayIo::cancelTimer(Direction d) {
  if (auto& timer = timers_[indexOf(d)]) timer->cancel();
}

// The task never runs inside this call, and nothing here keeps the relay alive for it, so the task
// must hold what it uses.
void AsioRelayIo::defer(std::function<void()> task) { asio::post(sockets_[0].get_executor(), std::move(task)); }

void AsioRelayIo::post(std::function<void()> task) { asio::post(sockets_[0].get_executor(), std::move(task)); }

void AsioRelayIo::setNoDelay(Direction d) {
  error_code ignored;
  sockets_[sinkIndex(d)].set_option(tcp::no_delay(true), ignored);
}

void AsioRelayIo::shutdownWrite(Direction d) {
  error_code ignored;
  // Only the sending half closes; the opposite direction can go on reading from this socket.
  sockets_[sinkIndex(d)].shutdown(tcp::socket::shutdown_send, ignored);
}

void AsioRelayIo::closeAll(bool resetClient) {
  // Set first, so that the completions the closes below bring about are dropped.
  closed_ = true;
  error_code ignored;
  // A zero linger makes the close send a reset, so it has to be set before closing.
  if (resetClient && sockets_[0].is_open()) sockets_[0].set_option(asio::socket_base::linger(true, 0), ignored);
  for (tcp::socket& socket : sockets_) {
#ifdef _WIN32
    // Closing a socket does not complete its pending overlapped operations everywhere (Wine
    // keeps a send to a peer that takes nothing pending for good); cancelling them first does.
    socket.cancel(ignored);
#endif
    socket.close(ignored);
  }
  for (auto& timer : timers_) {
    if (timer) timer->cancel();
  }
  if (sweeper_) sweeper_->cancel();
}

bool AsioRelayIo::open() const { return sockets_[0].is_open() && sockets_[1].is_open(); }

sock::Handle AsioRelayIo::releaseUpstream() {
  tcp::socket& upstream = sockets_[1];
  if (!upstream.is_open()) return sock::kNoHandle;
  error_code ec;
  // On success the caller owns the handle and must close it. If the release fails, the socket is
  // closed here and the caller gets kNoHandle, as for one that was not open.
  sock::Handle handle = upstream.release(ec);
  if (ec) {
    upstream.close(ec);
    return sock::kNoHandle;
  }
  return handle;
}

}  // namespace pf
