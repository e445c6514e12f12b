/*
 * Moves bytes from one socket to another in a coroutine that tries a non-blocking call first and
 * suspends when the source is empty, the sink is full or the limiter holds it. copyWithBuffer
 * begins with pooled buffers and writeAll, then hands a run of full reads to spliceAvailable,
 * which returns when the source runs dry so that the pipe can go back before the wait. Both paths
 * charge the limiter between read and write, and count bytes once the sink has taken them.
 */
#include "forward/relay_copy.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <tuple>

#include "forward/buffer_pool.h"
#include "forward/pipe_pool.h"
#include "forward/rate_limiter.h"
#include "forward/socket_wait.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Enough full reads in a row mark a bulk flow; small interactive flows stay on plain reads.
constexpr int kFullReadsBeforeSplice = 4;

// POSIX lets EAGAIN and EWOULDBLOCK differ, so both are tested.
bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Gives false on the first hard error. `data` must stay valid across suspensions, since only the
// pointer is kept. If the sink takes 10000 of 16384 bytes, the next round offers the remaining
// 6384.
asio::awaitable<bool> writeAll(tcp::socket& to, const std::byte* data, std::size_t size,
                               std::atomic<std::int64_t>& counter) {
  while (size > 0) {
    error_code ec;
    std::size_t n = to.write_some(asio::buffer(data, size), ec);
    if (wouldBlock(ec)) {
      auto [wec] = co_await to.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return false;
      continue;
    }
    if (ec) co_return false;
    // Counting each partial write keeps the total right even if a later one fails. Relaxed order
    // is enough for a plain sum that publishes no other data.
    counter.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    data += n;
    size -= n;
  }
  co_return true;
}

enum class SpliceResult { SourceEmpty, EndOfStream, ReadError, WriteError, Unsupported };

// Moves everything the source holds now through the pipe. The pipe is only filled when
// empty and always drained, so EAGAIN on the read side means the socket is empty.
asio::awaitable<SpliceResult> spliceAvailable(tcp::socket& to, tcp::socket& from, Pipe& pipe,
                                              std::atomic<std::int64_t>& counter, RateLimiter* limiter) {
  for (;;) {
    // The flag covers the pipe's side only; the sockets must be non-blocking themselves, or this
    // call could stall the thread.
    ssize_t n = ::splice(from.native_handle(), nullptr, pipe.writeFd, nullptr, PipePool::kPipeSize,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) co_return SpliceResult::SourceEmpty;
      // The pipe is still empty here, so the caller can fall back to buffers without losing bytes.
      if (errno == EINVAL || errno == ENOSYS) co_return SpliceResult::Unsupported;
      co_return SpliceResult::ReadError;
    }
    if (n == 0) co_return SpliceResult::EndOfStream;
    if (limiter) co_await limiter->wait(n);
    std::size_t pending = static_cast<std::size_t>(n);
    // The pipe holds `pending` bytes, so EAGAIN in this loop means a full sink, and the wait is
    // for room to write.
    while (pending > 0) {
      ssize_t m = ::splice(pipe.readFd, nullptr, to.native_handle(), nullptr, pending,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          auto [wec] = co_await to.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
          if (wec) co_return SpliceResult::WriteError;
          continue;
        }
        co_return SpliceResult::WriteError;
      }
      pending -= static_cast<std::size_t>(m);
      counter.fetch_add(m, std::memory_order_relaxed);
    }
  }
}

}  // namespace

asio::awaitable<CopyEnd> copyWithBuffer(tcp::socket& to, tcp::socket& from, std::atomic<std::int64_t>& counter,
                                        CopyOptions options) {
  const std::size_t bufferSize = options.buffers->bufferSize();
  bool useSplice = options.allowSplice && PipePool::available();
  int fullReads = 0;
  CopyEnd end = CopyEnd::EndOfStream;
  for (;;) {
    // After four full buffered reads the fifth round tries a pipe. The count is not reset after a
    // splice, so the flow stays spliced; when no pipe is to be had, the round falls through to a
    // buffered read.
    if (useSplice && fullReads >= kFullReadsBeforeSplice) {
      auto pipe = PipePool::take();
      if (pipe) {
        SpliceResult r = co_await spliceAvailable(to, from, *pipe, counter, options.limiter);
        if (r == SpliceResult::SourceEmpty) {
          PipePool::giveBack(*pipe);
          error_code ec;
          if (options.readTimeout > Duration::zero()) {
            // Waiting inline (no nested coroutine) keeps an idle relay small.
      if (options.readTimeout > Duration::zero()) {
        ec = co_await waitReady(from, tcp::socket::wait_read, options.readTimeout);
      } else {
        std::tie(ec) = co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      }
          } else {
            std::tie(ec) = co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
          }
          if (ec) {
            end = ec == asio::error::timed_out ? CopyEnd::TimedOut : CopyEnd::ReadError;
            break;
          }
          continue;
        }
        if (r == SpliceResult::Unsupported) {
          PipePool::giveBack(*pipe);
          PipePool::markUnavailable();
          useSplice = false;
          continue;
        }
        // A pipe that may still hold data is never reused.
        PipePool::discard(*pipe);
        end = r == SpliceResult::EndOfStream ? CopyEnd::EndOfStream
              : r == SpliceResult::ReadError ? CopyEnd::ReadError
                                             : CopyEnd::WriteError;
        break;
      }
    }

    BufferPool::Buffer buffer = options.buffers->take();
    error_code ec;
    std::size_t n = from.read_some(asio::buffer(buffer.get(), bufferSize), ec);
    if (wouldBlock(ec)) {
      // Returned before the wait, so an idle direction holds no buffer. An empty source also
      // breaks the run: three full reads and a pause start again from zero.
      options.buffers->put(std::move(buffer));
      fullReads = 0;
      // Waiting inline (no nested coroutine) keeps an idle relay small.
      if (options.readTimeout > Duration::zero()) {
        ec = co_await waitReady(from, tcp::socket::wait_read, options.readTimeout);
      } else {
        std::tie(ec) = co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      }
      if (ec) {
        end = ec == asio::error::timed_out ? CopyEnd::TimedOut : CopyEnd::ReadError;
        break;
      }
      continue;
    }
    if (ec) {
      options.buffers->put(std::move(buffer));
      // Asio reports the end of stream as the error eof, not as a read of zero bytes.
      end = ec == asio::error::eof ? CopyEnd::EndOfStream : CopyEnd::ReadError;
      break;
    }
    if (options.limiter) co_await options.limiter->wait(static_cast<std::int64_t>(n));
    bool written = co_await writeAll(to, buffer.get(), n, counter);
    // Put back only after writeAll is done with its memory, and before the result is tested, so
    // that a failed write returns it too.
    options.buffers->put(std::move(buffer));
    if (!written) {
      end = CopyEnd::WriteError;
      break;
    }
    fullReads = n == bufferSize ? fullReads + 1 : 0;
  }
  // After an error or a time-out the sink gets no shutdown here, so its peer is not told that the
  // data was complete.
  if (end == CopyEnd::EndOfStream && options.halfCloseOnEnd) {
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_return end;
}

}  // namespace pf
