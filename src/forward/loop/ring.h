#pragma once
// An event loop's io_uring (Linux): socket reads and writes handed to the kernel in batches.
#include <liburing.h>

#include <cstddef>
#include <memory>

namespace pf {

// One loop's submission and completion queues. Operations queued while the loop handles a
// batch of events go to the kernel in one system call, which is also the loop's wait for the
// next batch; a readiness loop would make one call per read and per write instead. Completions
// run only when the loop asks for them (DEFER_TASKRUN), never in the middle of its work.
//
// Made and used on the loop's thread only.
class Ring {
 public:
  // One operation in flight at a time per Op; it completes exactly once, through complete(),
  // unless the ring goes away first (then abandon() runs instead).
  class Op {
   public:
    // `result`: the operation's return value, or -errno. `flags`: IORING_CQE_F_*.
    virtual void complete(int result, unsigned flags) = 0;
    virtual void abandon() {}
    bool inFlight() const { return inFlight_; }

   protected:
    ~Op() = default;

   private:
    friend class Ring;
    Op* prev_ = nullptr;
    Op* next_ = nullptr;
    // Last: a derived op's small fields fit in the padding after it.
    bool inFlight_ = false;
  };

  // nullptr where the kernel refuses io_uring (too old, or turned off by sysctl or seccomp).
  static std::unique_ptr<Ring> open();
  // Abandons the operations still in flight.
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // `waitFirst`: the socket was just found empty, so the kernel waits for data before it tries
  // the read, rather than trying once in vain first.
  void recv(Op& op, int fd, void* data, std::size_t size, bool waitFirst);
  void send(Op& op, int fd, const void* data, std::size_t size, int flags);
  // Completes with the poll bits once `fd` is ready for `events` (POLLIN, POLLOUT).
  void poll(Op& op, int fd, unsigned events);
  // Like poll(), but stays armed: completes with IORING_CQE_F_MORE set for as long as it does.
  void pollEvery(Op& op, int fd, unsigned events);
  // Reports nothing back. Goes to the kernel with the turn's other work, after what was queued
  // before it; the descriptor's number is free for reuse only then.
  void close(int fd);
  // The operation completes soon, usually with -ECANCELED.
  void cancel(Op& op);
  // The operation is over when this returns (its completion still runs later, with its result):
  // for a socket about to be handed on, which a read left armed on it would rob.
  void cancelNow(Op& op);

  // Hands over what is queued, without waiting.
  void submit();
  // Hands over what is queued and waits until at least `atLeast` completions are in (0: none),
  // then runs every completion that is in.
  void submitAndRun(unsigned atLeast);

 private:
  Ring() = default;
  io_uring_sqe* nextEntry();
  void started(Op& op, io_uring_sqe* sqe);
  void finished(Op& op);

  io_uring ring_{};
  Op* first_ = nullptr;
};

}  // namespace pf
