#pragma once
// A relay's sockets on the data path's own event loop (Linux).
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "forward/loop/event_loop.h"
#include "forward/upstream/loop_connector.h"
#include "forward/relay/relay_io.h"

namespace pf {

// Both sockets of one relay, each registered with the loop once for its whole life. What the
// loop reports (readable, writable, the peer's close) is kept in the sockets' watches, so a
// wait whose socket became ready meanwhile completes at once and any other waits for an edge
// without a system call.
//
// Where the loop has an io_uring, the sockets are not registered at all: every read, write and
// wait goes through the ring (writes come back Pending), so that a turn's reads and writes of
// all relays reach the kernel together; closes go the same way.
//
// The upstream can be connected here too, so that the socket the dial registers is the one
// the relay uses.
class LoopRelayIo final : public RelayIo, public LoopConnector {
 public:
  // Takes over the client's socket (non-blocking) and registers it; registered() tells.
  LoopRelayIo(EventLoop& loop, int clientFd);
  ~LoopRelayIo() override;
  LoopRelayIo(const LoopRelayIo&) = delete;
  LoopRelayIo& operator=(const LoopRelayIo&) = delete;

  // Whether the client's socket is registered; otherwise it has been closed.
  bool registered() const override { return sockets_[0].watch.fd >= 0; }
  sock::Handle clientHandle() const { return sockets_[0].watch.fd; }
  sock::Handle upstreamHandle() const { return sockets_[1].watch.fd; }

  // Takes over an open, connected, non-blocking upstream socket and registers it; the errno
  // of a refusal (the socket is closed then), 0 otherwise.
  int adoptUpstream(int fd);
  // The upstream, connected on the loop (see LoopConnector); closeAll() ends a wait with ECANCELED.
  int connectUpstream(const sockaddr* address, socklen_t length) override;
  void waitConnected(Duration timeout, std::function<void(int error)> done) override;
  // Closes the upstream, e.g. after a failed connect, so that another can be tried.
  void closeUpstream();

  void bind(Listener& listener, std::weak_ptr<void> keepAlive) override;
  void read(Direction d, void* data, std::size_t size) override;
  void cancelRead(Direction d) override;
  ReadResult readNow(Direction d, void* data, std::size_t size) override;
  WriteResult write(Direction d, const void* data, std::size_t size, bool endFollows) override;
  ReadResult spliceIn(Direction d, int pipeWriteEnd, std::size_t most) override;
  WriteResult spliceOut(Direction d, int pipeReadEnd, std::size_t size) override;
  void armTimer(Direction d, Duration after) override;
  void cancelTimer(Direction d) override;
  void defer(std::function<void()> task) override;
  void post(std::function<void()> task) override;
  void setNoDelay(Direction d) override;
  void shutdownWrite(Direction d) override;
  void closeAll(bool resetClient) override;
  bool open() const override;
  sock::Handle releaseUpstream() override;

 private:
  struct Socket final : EventLoop::Handler {
    LoopRelayIo* io = nullptr;
    int index = 0;
    EventLoop::Watch watch;
    void onReady(std::uint32_t) override { io->onReady(index); }
    void onLoopClosed() override { io->dropHolds(); }
    void onSweep() override { io->sweep(index); }
    // On the ring: the last sweep found no operation on this socket.
    bool unwatchedAtSweep = false;
  };
  // What one direction waits for.
  struct Waits {
    void* readData = nullptr;
    std::size_t readSize = 0;
    const void* writeData = nullptr;
    std::size_t writeSize = 0;
    bool reading = false;
    bool writing = false;
    bool waitingWritable = false;
    // On the ring, a read that came back short with more behind it reads on before it lands
    // (see readCompleted): the bytes it has so far.
    std::uint32_t readSoFar = 0;
    EventLoop::TimerId timer = 0;
  };

  // A read, a write or a wait for room handed to the ring. The relay's buffers are filled or
  // drained by the kernel while one is in flight: the relay is held until the last completes.
  // Four per relay, kept small: an idle relay's memory is mostly these and its buffers.
  struct RingOp final : Ring::Op {
    enum class Kind : std::uint8_t { Read, Write, Writable };
    Kind kind = Kind::Read;
    std::uint8_t direction = 0;
    bool cancelled = false;
    // A read's: the source was last found empty, so the next read waits before it tries.
    bool sourceEmpty = false;
    LoopRelayIo* io = nullptr;
    void complete(int result, unsigned flags) override;
    void abandon() override;
  };
  class ConnectWait;

  // Socket 0 is the client, socket 1 the upstream.
  static int sourceIndex(Direction d) { return d == Direction::ToUpstream ? 0 : 1; }
  static int sinkIndex(Direction d) { return d == Direction::ToUpstream ? 1 : 0; }
  int sourceOf(Direction d) const { return sockets_[sourceIndex(d)].watch.fd; }
  int sinkOf(Direction d) const { return sockets_[sinkIndex(d)].watch.fd; }
  // A read of d's source found it empty: the next read needs new data (an edge) first.
  void noteEmpty(Direction d);
  // After a short read of d's source: whether that proves the source empty, in which case it
  // counts as such. Otherwise the end of stream may wait behind the data, and only another
  // read can tell.
  bool shortReadDrains(Direction d);
  void waitWritable(Direction d);
  bool readFirstBytes(Direction d);

  void onReady(int which);
  void sweep(int which);
  void reportFailure(int which);
  void ringCompleted(RingOp& op, int result, unsigned flags);
  void readCompleted(RingOp& op, int result, unsigned flags);
  void ringStarted();
  std::shared_ptr<void> ringEnded();
  // `now`: over before this returns (see Ring::cancelNow).
  void cancelOn(RingOp& op, bool now);
  void cancelSocket(int which, bool now);
  void connectPolled(unsigned events);
  void tryRead(Direction d);
  void tryWrite(Direction d);
  void finishConnect();
  void endConnect(int error);
  void dropHolds();
  Waits& waits(Direction d) { return waits_[indexOf(d)]; }

  EventLoop& loop_;
  // The loop's ring when it had one at the start; then nothing of these sockets is in epoll.
  Ring* ring_ = nullptr;
  std::array<RingOp, 2> readOps_;
  std::array<RingOp, 2> writeOps_;
  ConnectWait* connectWait_ = nullptr;
  // Nothing has read the client yet: its first bytes are usually there already, so the first
  // read tries at once rather than wait for the loop's report.
  bool clientUntried_ = true;
  // The dialled upstream holds back the handshake's last acknowledgement for the client's
  // first bytes, which the first read of the client then tries at once.
  bool upstreamAckHeld_ = false;
  int ringOpsInFlight_ = 0;
  std::shared_ptr<void> ringHold_;
  std::array<Socket, 2> sockets_;
  std::array<Waits, 2> waits_;
  Listener* listener_ = nullptr;
  std::weak_ptr<void> keepAlive_;
  // The relay, held while its sockets are registered: the loop's events reach it through
  // plain pointers. Let go once the relay is closed, or when the loop goes away first.
  std::shared_ptr<void> hold_;
  std::function<void(int)> connected_;
  EventLoop::TimerId connectTimer_ = 0;
};

}  // namespace pf
