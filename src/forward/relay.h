#pragma once
#include <array>
#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/time_text.h"
#include "forward/buffer_pool.h"
#include "forward/edge_io.h"
#include "forward/pipe_pool.h"

namespace pf {

class RateLimiter;

// How one direction of a relay ended.
enum class CopyEnd { EndOfStream, ReadError, WriteError, TimedOut };

struct CopyOptions {
  RateLimiter* limiter = nullptr;
  Duration readTimeout{};  // zero: no read deadline
  BufferPool* buffers = nullptr;
  bool allowSplice = true;
};

// One TCP relay: a client and its upstream on one worker, copied both ways until both
// directions have ended. Each direction is a small state machine driven by completions
// rather than a coroutine, so that an idle relay costs two pending reads and this object.
//
// A waiting direction reads into a small landing area inside the object instead of
// waiting for bare readiness: Asio re-arms epoll with a system call for every readiness
// wait, while a pending read costs nothing; and as the read is an EdgeRead, a short read
// counts as "drained", so a request/answer exchange costs one read and one write per
// direction.
// Larger chunks move through a pooled buffer that is held only while data is in flight,
// and bulk flows switch to splice(2) through a pooled pipe after a few full reads.
//
// Shared by its two directions and by the stop, which closes it from another thread by
// posting close() to its worker.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Bytes a waiting direction can take in without a pooled buffer.
  static constexpr std::size_t kLandingSize = 512;

  explicit Relay(boost::asio::ip::tcp::socket clientSocket);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  boost::asio::ip::tcp::socket client;
  boost::asio::ip::tcp::socket upstream;
  bool upstreamFromPool = false;
  // The upstream goes back to a pool afterwards, so the client's end of stream is not passed
  // on to it.
  bool upstreamReusable = false;
  // Whether the upstream has no-delay set already; otherwise the relay sets it when needed.
  bool upstreamNoDelay = false;

  // Runs on the worker once both directions have ended; the sockets are the handler's then.
  using EndHandler = void (*)(const std::shared_ptr<void>& context, Relay& relay);

  // Copies both ways, each direction through copyWithBuffer. Every chunk is added to its
  // counter as soon as it is written. On end of stream the sending side of the other socket
  // is shut down, except towards an upstream that must stay reusable.
  void start(const CopyOptions& options, std::atomic<std::int64_t>& toUpstreamCounter,
             std::atomic<std::int64_t>& toClientCounter, EndHandler onEnd,
             std::shared_ptr<void> context);

  // Cuts the relay short, as a stop does: the client's side is reset, so that a client cut
  // off mid-answer sees an error rather than a clean end; the upstream is closed. Every
  // pending operation ends at once. Must run on the worker.
  void close();

 private:
  struct Deadline;
  struct Direction {
    Relay* relay = nullptr;
    int index = 0;
    boost::asio::ip::tcp::socket* from = nullptr;
    boost::asio::ip::tcp::socket* to = nullptr;
    std::atomic<std::int64_t>* counter = nullptr;
    BufferPool::Buffer buffer;
    Pipe pipe;
    bool hasPipe = false;
    // Bytes read and not yet written: in the landing area or the buffer, or in the pipe.
    const std::byte* pending = nullptr;
    std::size_t pendingSize = 0;
    std::size_t pipePending = 0;
    bool sourceDrained = false;  // the last read found the socket empty
    bool sourceEnded = false;    // end of stream read, still to be passed on
    bool spliceMode = false;
    bool ended = false;
    bool halfCloseOnEnd = true;
    int fullReads = 0;
    // Writes to make before the receiving socket needs no-delay set; -1: set or not ours.
    int writesBeforeNoDelay = -1;
    CopyEnd end = CopyEnd::EndOfStream;
    std::unique_ptr<Deadline> deadline;
    std::unique_ptr<boost::asio::steady_timer> limiterTimer;
    EdgeRead landingRead;
    std::array<std::byte, kLandingSize> landing;
  };

  void copyWithBuffer(int d);
  void landNow(int d);
  void takeLanded(int d, std::size_t n, bool drained, bool ended);
  void pump(int d);
  void beforeWrite(Direction& dir);
  bool flushBuffer(int d);
  bool flushPipe(int d);
  bool readBuffered(int d);
  bool readSpliced(int d);
  bool noteNoData(Direction& dir, long n, int error);
  bool chargeLimiter(int d, std::size_t n);
  void waitForData(int d);
  static void landed(void* direction, const boost::system::error_code& ec, std::size_t n);
  void onLanded(int d, const boost::system::error_code& ec, std::size_t n);
  void onWritten(int d, const boost::system::error_code& ec, std::size_t n);
  void onDeadline(int d, unsigned wait, const boost::system::error_code& ec);
  void finish(int d, CopyEnd how);
  void releaseBuffer(Direction& dir);
  void abort(bool resetClient);

  CopyOptions options_;
  bool aborted_ = false;
  EndHandler onEnd_ = nullptr;
  std::shared_ptr<void> endContext_;
  std::array<Direction, 2> directions_;
};

}  // namespace pf
