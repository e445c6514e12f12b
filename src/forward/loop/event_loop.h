#pragma once
// The data path's own event loop (Linux): epoll in edge-triggered mode.
#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

#include "common/time_text.h"
#include "forward/loop/ring.h"

namespace pf {

// One worker's loop: epoll edge-triggered, an eventfd for work posted from other threads,
// and a timerfd armed for the earliest timer. Every socket is registered once for its whole
// life, for input, output and the peer's close at the same time, so a socket that idles and
// wakes again costs no system call to re-arm. The loop keeps what it was told about each
// socket: its owner clears `readable` or `writable` when a read or write comes back short
// (the socket is drained until the next edge), and `peerClosed` says that the end of the
// stream has been reported, so a short read cannot hide it.
//
// Everything but post() and stop() runs on the loop's thread.
class EventLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  // Told on the loop's thread what a registered socket became; `events` are epoll bits.
  class Handler {
   public:
    virtual void onReady(std::uint32_t events) = 0;
    // The loop is going away and has closed the socket; called on the thread destroying it.
    virtual void onLoopClosed() {}
    // A look at a socket only tracked (see track()), a few times a second, so that one left
    // without a ring operation can be handed to watchErrors(). May not close any socket.
    virtual void onSweep() {}

   protected:
    ~Handler() = default;
  };

  // One socket's registration. Its owner keeps it alive until it is closed through the loop.
  struct Watch {
    int fd = -1;
    Handler* handler = nullptr;
    bool readable = false;
    bool writable = false;
    bool peerClosed = false;  // EPOLLRDHUP or EPOLLHUP
    bool failed = false;      // EPOLLERR

   private:
    friend class EventLoop;
    bool inEpoll_ = false;
    bool errorsOnly_ = false;
    Watch* prev_ = nullptr;
    Watch* next_ = nullptr;
  };

  // Whether the loop takes an io_uring for its sockets' reads and writes when the kernel has one.
  enum class RingUse { IfAvailable, Never };

  // Throws std::system_error when the kernel refuses epoll, eventfd or timerfd.
  explicit EventLoop(RingUse ringUse = RingUse::IfAvailable);
  // Closes every socket still registered (telling its handler) and drops the work still queued.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Registers `watch.fd` (non-blocking already) for its life. Returns the errno of a refusal, 0 otherwise.
  int add(Watch& watch);
  // Keeps `watch.fd` with the loop's sockets (closed with the loop) without registering it:
  // for a socket whose reads and writes all go through the ring.
  void track(Watch& watch);
  // Registers a listening socket that other loops may watch too, each through its own
  // descriptor: a waiting client then wakes one of them rather than all (EPOLLEXCLUSIVE).
  int addListener(Watch& watch);
  // Has epoll report a tracked socket's error or hang-up (EPOLLERR, EPOLLHUP) and nothing else:
  // for a socket that no ring operation waits on, whose peer could otherwise go unnoticed.
  // Once per socket; costs a system call, and another at its close. Returns the errno or 0.
  int watchErrors(Watch& watch);
  // How often tracked sockets are swept (see Handler::onSweep).
  static constexpr std::chrono::milliseconds kSweepInterval{300};
  // Deregisters and closes the socket. Events of it still in the current batch are dropped.
  // A socket only tracked is closed through the ring, with the turn's other work and after the
  // operations queued on it before: its number cannot go to a new socket while one of them
  // still names it.
  void close(Watch& watch);
  // Deregisters the socket and hands it back open (the caller owns it), or -1 when it was
  // closed. Costs a system call: the kernel drops a registration by itself only on close.
  int release(Watch& watch);

  // Runs `task` on the loop's thread, after what is already queued. Safe from any thread.
  void post(Task task);

  // From the loop's thread: runs `task` after the events in hand, before the loop waits
  // again; costs no system call. For turns that yield to other sockets.
  void defer(Task task);

  // Runs `task` on the loop's thread once `delay` has passed; timers due at the same
  // instant run in the order they were made.
  TimerId after(Duration delay, Task task);
  // A timer cancelled before it ran never runs; cancelling twice or too late does nothing.
  void cancel(TimerId id);

  // Waits for events and runs them until stop().
  void run();
  // Makes run() return after the batch in hand. Safe from any thread.
  void stop();

  // The loop's io_uring, made on the loop's thread once run() begins; nullptr before, where the
  // kernel refuses it, and once run() has returned: only the loop's thread may hand it work, and
  // only while it still waits in it.
  Ring* ring() const { return ringRunning_ ? ring_.get() : nullptr; }

  // For tests: epoll_ctl calls made so far. Sockets registered or tracked now: safe from any
  // thread, where it tells how loaded the loop is.
  std::size_t controlCalls() const { return controlCalls_; }
  std::size_t registered() const { return registered_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Due {
    Clock::time_point at;
    TimerId id;
    bool operator>(const Due& other) const { return at != other.at ? at > other.at : id > other.id; }
  };

  // Wakes the ring's wait whenever epoll has events.
  struct EpollReady final : Ring::Op {
    EventLoop* loop = nullptr;
    void complete(int result, unsigned flags) override;
  };

  int registerFd(Watch& watch, std::uint32_t events);
  void dispatch(const epoll_event* events, int n);
  void runOnEpoll();
  void runOnRing();
  void runPosted();
  void runDeferred();
  void runTimers();
  void armTimer();
  void sweep();
  void link(Watch& watch);
  void unlink(Watch& watch);

  int epollFd_ = -1;
  int wakeFd_ = -1;
  int timerFd_ = -1;
  std::atomic<bool> stopped_{false};
  RingUse ringUse_;
  std::unique_ptr<Ring> ring_;
  bool ringRunning_ = false;
  EpollReady epollReady_;
  bool epollPending_ = false;

  std::mutex postMu_;
  std::vector<Task> posted_;
  std::vector<Task> running_;
  std::vector<Task> deferred_;
  std::vector<Task> deferredRunning_;

  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> dueTimes_;
  std::unordered_map<TimerId, Task> timers_;
  TimerId nextTimer_ = 1;
  Clock::time_point armedAt_ = Clock::time_point::max();

  Watch* first_ = nullptr;
  std::atomic<std::size_t> registered_{0};
  std::size_t controlCalls_ = 0;
  // Closed while a batch is being dispatched: their later events in it are stale.
  std::vector<const Watch*> closedInBatch_;
  bool dispatching_ = false;
};

}  // namespace pf
