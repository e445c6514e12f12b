#pragma once
#include "forward/upstream/target_loads.h"
#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/time_text.h"
#include "forward/client_cap.h"
#include "forward/relay/buffer_pool.h"
#include "forward/relay/pipe_pool.h"
#include "forward/relay/relay_io.h"

namespace pf {

class RateLimiter;

// How one direction of a relay ended.
enum class CopyEnd { EndOfStream, ReadError, WriteError, TimedOut };

// Where a relay's upstream came from, which decides how the relay treats it.
enum class UpstreamOrigin : std::uint8_t {
  Dialled,
  // From the pool, and closed after this client (a PROXY line spoke for it).
  Pooled,
  // From the pool, and back to it afterwards: the client's end of stream is not passed on.
  PooledReusable,
};

struct RelayOptions {
  RateLimiter* limiter = nullptr;
  Duration readTimeout{};  // zero: no read deadline
  BufferPool* buffers = nullptr;
  bool allowSplice = true;
  UpstreamOrigin upstream = UpstreamOrigin::Dialled;
  // Whether the upstream has no-delay set already; otherwise the relay sets it when needed.
  bool upstreamNoDelay = false;
};

// One TCP relay: a client and its upstream on one loop, copied both ways until both
// directions have ended. Each direction is a small state machine driven by completions,
// so that an idle relay costs this object and two pending reads.
//
// A waiting direction reads into its landing area (a small array inside the object) instead of
// waiting for bare readiness, and a short read that proves the source empty makes the next read
// wait for data: a request/answer exchange costs one read and one write per direction. Larger
// chunks move through a pooled buffer that is held only while data is in flight, and bulk flows
// switch to splice(2) through a pooled pipe after a few full reads.
//
// The sockets and the loop are reached through RelayIo, so that the same logic runs on every
// loop. Shared by its pending waits and by the stop, which closes it from another thread
// through closeSoon().
class Relay : public std::enable_shared_from_this<Relay>, private RelayIo::Listener {
 public:
  // Bytes a waiting direction can take in without a pooled buffer.
  static constexpr std::size_t kLandingSize = 512;

  explicit Relay(std::unique_ptr<RelayIo> io);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  RelayIo& io() { return *io_; }

  // Runs on the loop once both directions have ended (never inside start() or close()); the
  // sockets are the handler's then.
  using EndHandler = void (*)(const std::shared_ptr<void>& context, Relay& relay);

  // Copies both ways. Every chunk is added to its counter as soon as it is written. On end of
  // stream the sending side of the other socket is shut down, except towards an upstream that
  // goes back to the pool. The options come with the start: the relay exists before its
  // upstream does (the stop must be able to close it while it dials).
  void start(const RelayOptions& options, std::atomic<std::int64_t>& toUpstreamCounter,
             std::atomic<std::int64_t>& toClientCounter, EndHandler onEnd, std::shared_ptr<void> context);

  // Cuts the relay short, as a stop does: the client's side is reset, so that a client cut
  // off mid-answer sees an error rather than a clean end; the upstream is closed. Every
  // pending wait ends at once. Must run on the loop.
  void close();
  // close() from any thread.
  void closeSoon();
  // Whether close() or a hard error has cut the relay short.
  bool aborted() const { return aborted_; }
  // Whether the client's socket is to be reset when the relay's sockets close: the relay
  // ended without passing the target's end of stream on (the read time-out), so a clean end
  // would pass for the whole answer.
  bool resetsClientAtEnd() const { return resetClientAtEnd_; }
  // Where the upstream came from, as start() was told.
  UpstreamOrigin upstreamOrigin() const { return options_.upstream; }
  // The client's place under the task's per-client cap, given back when the relay is finished.
  ClientHold& clientHold() { return clientHold_; }
  // The upstream's share of its target's open connections, held until the relay finishes.
  void holdTargetLoad(TargetLoad load) { targetLoad_ = std::move(load); }
  void dropTargetLoad() { targetLoad_.release(); }

 private:
  // Where a direction stands.
  enum class FlowState : std::uint8_t {
    Moving,   // bytes in hand or on their way; a write of the transport's may be pending
    Waiting,  // idle: a read into the landing area is pending
    Limited,  // the rate limiter holds it until the direction's timer fires
    Ended,
  };
  // What the direction's source said last.
  enum class SourceMark : std::uint8_t {
    MayHaveMore,
    Empty,  // the next read waits for data
    Ended,  // the end of stream, still to be passed on
  };

  struct Flow {
    FlowState state = FlowState::Moving;
    SourceMark source = SourceMark::MayHaveMore;
    bool spliced = false;  // bulk: moved through a pipe rather than the buffer
    bool halfCloseOnEnd = true;
    int fullReads = 0;
    // Writes to make before the sink needs no-delay set; none: set already, or not ours.
    std::optional<int> writesBeforeNoDelay;
    std::atomic<std::int64_t>* counter = nullptr;
    BufferPool::Buffer buffer;
    std::optional<Pipe> pipe;
    // Bytes read and not yet written: in the landing area or the buffer, or in the pipe.
    const std::byte* pending = nullptr;
    std::size_t pendingSize = 0;
    std::size_t pipePending = 0;
    std::array<std::byte, kLandingSize> landing;
  };

  Flow& flow(Direction d) { return flows_[indexOf(d)]; }
  bool ended(Direction d) const { return flows_[indexOf(d)].state == FlowState::Ended; }

  void takeLanded(Direction d, std::size_t n, bool drained, bool ended);
  void pump(Direction d);
  void beforeWrite(Direction d);
  bool flushBuffer(Direction d);
  bool flushPipe(Direction d);
  bool readBuffered(Direction d);
  bool readSpliced(Direction d);
  bool noteNoData(Direction d, const ReadResult& result);
  bool chargeLimiter(Direction d, std::size_t n);
  void waitForData(Direction d);
  void finish(Direction d, CopyEnd how);
  void releaseBuffer(Flow& f);
  void releasePipe(Flow& f);
  void abort(bool resetClient);
  void noteMoved();
  void timeOut();

  void landed(Direction d, ReadResult result) override;
  void written(Direction d, WriteResult result) override;
  void writable(Direction d, int error) override;
  void timerFired(Direction d) override;
  void sourceFailed(Direction d) override;

  std::unique_ptr<RelayIo> io_;
  RelayOptions options_;
  bool aborted_ = false;
  bool resetClientAtEnd_ = false;
  bool endQueued_ = false;
  // When either direction last moved bytes; kept only under a read time-out.
  std::chrono::steady_clock::time_point lastMoved_{};
  EndHandler onEnd_ = nullptr;
  std::shared_ptr<void> endContext_;
  ClientHold clientHold_;
  std::array<Flow, 2> flows_;
  TargetLoad targetLoad_;
};

}  // namespace pf
