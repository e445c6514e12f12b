#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/time_text.h"
#include "forward/loop/socket_calls.h"

namespace pf {

// The two ways through a relay. A direction reads from its source and writes to its sink:
// towards the upstream it reads the client, towards the client it reads the upstream.
enum class Direction { ToUpstream = 0, ToClient = 1 };

inline int indexOf(Direction d) { return static_cast<int>(d); }

// What one read of a source came to.
struct ReadResult {
  enum class Kind : std::uint8_t {
    Bytes,  // `bytes` > 0 arrived
    End,    // the peer's end of stream
    Empty,  // nothing there now; the next read waits for data first
    Error,  // `error` is the socket's
  };
  Kind kind = Kind::Empty;
  std::size_t bytes = 0;
  int error = 0;
  // With bytes: the read proved the source empty, so the next read waits for data first.
  bool drained = false;
  // With bytes: only the end of stream is left behind them (the next read would find it).
  bool endFollows = false;
};

// What one write of a sink came to.
struct WriteResult {
  enum class Kind : std::uint8_t {
    Bytes,    // `bytes` (possibly fewer than offered) were taken
    Pending,  // the sink was full: the transport finishes the write itself and reports it
    Error,    // `error` is the socket's
  };
  Kind kind = Kind::Bytes;
  std::size_t bytes = 0;
  int error = 0;
};

// What a relay needs of its two sockets and of the loop they live on, so that the relay's
// logic is written once for every loop that can carry it: the project's own event loop (epoll,
// or its io_uring) on Linux and Asio (completion ports) elsewhere.
//
// The transport makes every system call on the sockets and keeps what it learns of them (which
// socket was found empty, whose peer has closed); the relay sees only results. Every completion
// comes at most once, on the loop's thread, through the Listener; closeAll() ends the ones in
// hand without a call. Everything but post() runs on the loop's thread.
class RelayIo {
 public:
  class Listener {
   public:
    // The read of d's source that read() started has come back.
    virtual void landed(Direction d, ReadResult result) = 0;
    // A write of d's sink that came back Pending is over: Bytes or Error.
    virtual void written(Direction d, WriteResult result) = 0;
    // A splice into d's sink that came back Pending may be tried again (error 0), or the sink
    // failed.
    virtual void writable(Direction d, int error) = 0;
    // The direction's timer ran out.
    virtual void timerFired(Direction d) = 0;
    // d's source failed (a reset) while no read of it was pending: a peer gone while the relay
    // waits on the other side.
    virtual void sourceFailed(Direction d) = 0;

   protected:
    ~Listener() = default;
  };

  virtual ~RelayIo() = default;

  // Where completions go; `keepAlive` (the relay) is held while a timer or a post is pending,
  // and, on loops that complete operations after a close, while one is in flight.
  virtual void bind(Listener& listener, std::weak_ptr<void> keepAlive) = 0;

  // Reads at most `size` bytes of d's source into `data` once there are some (or the end, or an
  // error), and reports through landed(): at once, from inside this call, when the transport
  // can tell the source has something. `data` stays valid until then or closeAll().
  virtual void read(Direction d, void* data, std::size_t size) = 0;
  // Ends a pending read of d without a completion; the read may not land afterwards.
  virtual void cancelRead(Direction d) = 0;
  // One read of d's source now, never waiting: Empty when there is nothing.
  virtual ReadResult readNow(Direction d, void* data, std::size_t size) = 0;
  // Writes some of `data` to d's sink; Pending when the transport keeps the write (the sink is
  // full, or the transport sends a whole turn's writes at once) and reports it through
  // written(). `endFollows`: the sink's shutdown follows these bytes.
  virtual WriteResult write(Direction d, const void* data, std::size_t size, bool endFollows) = 0;
  // splice(2) between d's source or sink and a pipe (Linux): the bytes moved from the source
  // into the pipe (Empty, End, Error as for a read), and from the pipe into the sink (Pending:
  // writable() tells when to try again). Elsewhere both report ENOSYS.
  virtual ReadResult spliceIn(Direction d, int pipeWriteEnd, std::size_t most) = 0;
  virtual WriteResult spliceOut(Direction d, int pipeReadEnd, std::size_t size) = 0;

  virtual void setNoDelay(Direction d) = 0;     // on d's sink
  virtual void shutdownWrite(Direction d) = 0;  // of d's sink
  // Closes both sockets; `resetClient` makes the client's a reset (SO_LINGER 0), which tells a
  // client cut off mid-answer that the answer is incomplete. Pending waits end without completion.
  virtual void closeAll(bool resetClient) = 0;
  virtual bool open() const = 0;
  // Takes the upstream's socket out of the relay, still open (the caller owns it), or kNoHandle.
  virtual sock::Handle releaseUpstream() = 0;

  // The loop's side: one timer per direction (arming replaces the earlier one), work after the
  // events in hand (a turn for other sockets), and work from any thread.
  virtual void armTimer(Direction d, Duration after) = 0;
  virtual void cancelTimer(Direction d) = 0;
  virtual void defer(std::function<void()> task) = 0;
  virtual void post(std::function<void()> task) = 0;
};

}  // namespace pf
