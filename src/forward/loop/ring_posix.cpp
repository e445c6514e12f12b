#include "forward/loop/ring.h"

namespace pf {

namespace {

// Enough for the reads and writes of many relays queued in one turn; a full queue is handed
// over early rather than refused.
constexpr unsigned kEntries = 1024;

}  // namespace

std::unique_ptr<Ring> Ring::open() {
  std::unique_ptr<Ring> ring(new Ring);
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  // The completion queue is twice the submission queue; a burst beyond it waits in the kernel
  // rather than being dropped (kernels since 5.5), and the next turn takes it.
  if (io_uring_queue_init_params(kEntries, &ring->ring_, &params) < 0) return nullptr;
  // Operations the loop relies on; kernels before 6.0 lack some of them.
  io_uring_probe* probe = io_uring_get_probe_ring(&ring->ring_);
  bool complete = probe != nullptr;
  for (int op : {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_POLL_ADD, IORING_OP_ASYNC_CANCEL,
                 IORING_OP_CLOSE}) {
    complete = complete && io_uring_opcode_supported(probe, op);
  }
  if (probe) io_uring_free_probe(probe);
  if (!complete) {
    io_uring_queue_exit(&ring->ring_);
    return nullptr;
  }
  return ring;
}

Ring::~Ring() {
  // Tears down every request still in the kernel; their completions are never read.
  io_uring_queue_exit(&ring_);
  while (first_) {
    Op& op = *first_;
    finished(op);
    op.abandon();
  }
}

io_uring_sqe* Ring::nextEntry() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  while (!sqe) {
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void Ring::started(Op& op, io_uring_sqe* sqe) {
  io_uring_sqe_set_data(sqe, &op);
  op.inFlight_ = true;
  op.prev_ = nullptr;
  op.next_ = first_;
  if (first_) first_->prev_ = &op;
  first_ = &op;
}

void Ring::finished(Op& op) {
  if (op.prev_) op.prev_->next_ = op.next_;
  else first_ = op.next_;
  if (op.next_) op.next_->prev_ = op.prev_;
  op.prev_ = op.next_ = nullptr;
  op.inFlight_ = false;
}

void Ring::recv(Op& op, int fd, void* data, std::size_t size, bool waitFirst) {
  io_uring_sqe* sqe = nextEntry();
  io_uring_prep_recv(sqe, fd, data, size, 0);
  if (waitFirst) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
  started(op, sqe);
}

void Ring::send(Op& op, int fd, const void* data, std::size_t size, int flags) {
  io_uring_sqe* sqe = nextEntry();
  io_uring_prep_send(sqe, fd, data, size, flags | MSG_NOSIGNAL);
  started(op, sqe);
}

void Ring::poll(Op& op, int fd, unsigned events) {
  io_uring_sqe* sqe = nextEntry();
  io_uring_prep_poll_add(sqe, fd, events);
  started(op, sqe);
}

void Ring::pollEvery(Op& op, int fd, unsigned events) {
  io_uring_sqe* sqe = nextEntry();
  io_uring_prep_poll_multishot(sqe, fd, events);
  started(op, sqe);
}

void Ring::close(int fd) {
  io_uring_sqe* sqe = nextEntry();
  io_uring_prep_close(sqe, fd);
  io_uring_sqe_set_data(sqe, nullptr);
}

void Ring::cancel(Op& op) {
  if (!op.inFlight_) return;
  io_uring_sqe* sqe = nextEntry();
  io_uring_prep_cancel(sqe, &op, 0);
  // The cancel's own completion carries no operation.
  io_uring_sqe_set_data(sqe, nullptr);
}

void Ring::cancelNow(Op& op) {
  if (!op.inFlight_) return;
  // A request still queued here is unknown to the kernel until it is handed over.
  io_uring_submit(&ring_);
  io_uring_sync_cancel_reg reg{};
  reg.addr = reinterpret_cast<std::uintptr_t>(&op);
  reg.timeout.tv_sec = -1;
  reg.timeout.tv_nsec = -1;
  io_uring_register_sync_cancel(&ring_, &reg);
}

void Ring::submit() { io_uring_submit(&ring_); }

void Ring::submitAndRun(unsigned atLeast) {
  // Without a wait the kernel must still be asked for what has completed: completions only
  // come in when the loop enters for them, and a loop busy with deferred work would starve.
  // An error (EINTR, a full completion queue) only means fewer completions this turn.
  [[maybe_unused]] const int entered =
      atLeast > 0 ? io_uring_submit_and_wait(&ring_, atLeast) : io_uring_submit_and_get_events(&ring_);
  io_uring_cqe* cqe = nullptr;
  // Completions may queue new operations (and so hand over a full queue): take them one at a time.
  while (io_uring_peek_cqe(&ring_, &cqe) == 0 && cqe) {
    auto* op = static_cast<Op*>(io_uring_cqe_get_data(cqe));
    const int result = cqe->res;
    const unsigned flags = cqe->flags;
    io_uring_cqe_seen(&ring_, cqe);
    if (!op) continue;
    if (!(flags & IORING_CQE_F_MORE)) finished(*op);
    op->complete(result, flags);
  }
}

}  // namespace pf
