#pragma once
#include <cstddef>
#include <functional>
#include <memory>

#include "common/time_text.h"
#include "forward/loop/socket_calls.h"

namespace pf {

// The two ways through a relay. A direction reads from its source and writes to its sink:
// towards the upstream it reads the client, towards the client it reads the upstream.
enum class Direction { ToUpstream = 0, ToClient = 1 };

inline int indexOf(Direction d) { return static_cast<int>(d); }

// What a relay needs of its two sockets and of the event loop they live on, so that the
// relay's logic is written once for every loop that can carry it: the project's own epoll
// loop on Linux and Asio's completion port elsewhere.
//
// The relay reads and writes itself, without waiting, through the sockets' handles; only when
// a socket is empty or full does it ask for one of the waits below. Each wait completes at most
// once, on the loop's thread, through the Listener; closeAll() ends the waits in hand without a
// completion. Everything but post() runs on the loop's thread.
class RelayIo {
 public:
  class Listener {
   public:
    // A read into the relay's landing area: n > 0 bytes, 0 at the end of stream, or n < 0 with
    // the socket's error. `drained`: the read came back short and proved the source empty;
    // `endFollows`: it came back short while the peer's end of stream had been seen, so only
    // the end is left.
    virtual void landed(Direction d, long n, int error, bool drained, bool endFollows) = 0;
    // A write of the sink: n >= 0 bytes taken, or n < 0 with the socket's error.
    virtual void written(Direction d, long n, int error) = 0;
    // The sink has room again (error 0), or failed.
    virtual void writable(Direction d, int error) = 0;
    // The direction's timer ran out.
    virtual void timerFired(Direction d) = 0;
    // d's source reported an error (a reset) while no read of it was pending: a peer gone while
    // the relay waits on the other side. Loops that cannot tell never call it.
    virtual void sourceFailed(Direction d) = 0;

   protected:
    ~Listener() = default;
  };

  virtual ~RelayIo() = default;

  // Where completions go; `keepAlive` (the relay) is held while a timer or a post is pending,
  // and, on loops that complete operations after a close, while one is in flight.
  virtual void bind(Listener& listener, std::weak_ptr<void> keepAlive) = 0;

  virtual sock::Handle sourceOf(Direction d) const = 0;
  virtual sock::Handle sinkOf(Direction d) const = 0;

  // After a read of d's source found it empty (EAGAIN): the next wait needs a new edge.
  virtual void markDrained(Direction d) = 0;
  // After a short read of d's source: whether that proves the source empty, in which case it
  // counts as drained. Otherwise the end of stream may wait behind the data, and only another
  // read can tell.
  virtual bool shortReadDrains(Direction d) = 0;

  // Reads at most `size` bytes of d's source into `data` once there are some (or the end, or an
  // error). `data` must stay valid until the completion or closeAll().
  virtual void read(Direction d, void* data, std::size_t size) = 0;
  // Ends a pending read of d without a completion; the read may not land afterwards.
  virtual void cancelRead(Direction d) = 0;
  // Writes some of `data` to d's sink once it has room; called after a write found it full, or
  // for every write where queuesIo(). `endFollows`: the sink's shutdown follows these bytes.
  virtual void write(Direction d, const void* data, std::size_t size, bool endFollows) = 0;
  // Whether the relay hands every write to write(), and its first read to read(), rather than
  // trying the socket itself: on a loop that sends a whole turn's reads and writes to the
  // kernel at once, where a try of its own would only add a system call.
  virtual bool queuesIo() const { return false; }
  // Completes once d's sink has room again; called after a write found it full.
  virtual void waitWritable(Direction d) = 0;

  // One timer per direction: arming replaces the earlier one.
  virtual void armTimer(Direction d, Duration after) = 0;
  virtual void cancelTimer(Direction d) = 0;

  // Runs `task` on the loop after the events in hand (a turn for other sockets).
  virtual void defer(std::function<void()> task) = 0;
  // Runs `task` on the loop; from any thread.
  virtual void post(std::function<void()> task) = 0;

  virtual void setNoDelay(Direction d) = 0;  // on d's sink
  virtual void shutdownWrite(Direction d) = 0;  // of d's sink
  // Closes both sockets; `resetClient` makes the client's a reset (SO_LINGER 0), which tells a
  // client cut off mid-answer that the answer is incomplete. Pending waits end without completion.
  virtual void closeAll(bool resetClient) = 0;
  virtual bool open() const = 0;
  // Takes the upstream's socket out of the relay, still open (the caller owns it), or kNoHandle.
  virtual sock::Handle releaseUpstream() = 0;
};

}  // namespace pf
