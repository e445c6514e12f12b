#pragma once
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#ifdef __linux__
#include "forward/loop/event_loop.h"
#endif

namespace pf {

// The data path's event loops: one per core, each run by one thread. A relay or UDP session
// lives wholly on one of them. On Linux the data path (accepts, dials, relays, UDP sessions,
// health probes) runs on the project's own epoll loops, and one Asio io_context serves what is
// not hot: name look-ups and the panel's timers. Elsewhere everything runs on Asio's
// io_contexts, one per core.
class Workers {
 public:
  explicit Workers(std::size_t count = defaultCount());
#ifdef __linux__
  // `ringUse` Never: the loops run on epoll alone, as on a kernel that refuses io_uring.
  Workers(std::size_t count, EventLoop::RingUse ringUse);
#endif
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // How many loops carry the data path.
  std::size_t size() const { return count_; }
  // Asio's context for index `i`; on Linux the one context serves every index.
  boost::asio::io_context& at(std::size_t i) { return *contexts_[i % contexts_.size()]; }
  // Round-robin over Asio's contexts, for work that may live anywhere.
  boost::asio::io_context& next();

  static std::size_t defaultCount();

#ifdef __linux__
  EventLoop& loopAt(std::size_t i) { return *loops_[i]; }
  // Round-robin over the own loops, for work that may live on any of them.
  EventLoop& nextLoop() { return *loops_[nextLoop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
#endif

  // Ends every loop and joins its thread; idempotent. Handlers still queued are destroyed
  // only with the loops, so objects bound to a loop may be released in between.
  void stop();

 private:
  // An io_context whose queued handlers can be destroyed before any loop is: a handler of
  // one loop may own objects bound to another.
  class Loop : public boost::asio::io_context {
   public:
    using execution_context::shutdown;
    using io_context::io_context;
  };
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::size_t count_;
  std::vector<std::unique_ptr<Loop>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
#ifdef __linux__
  std::atomic<std::size_t> nextLoop_{0};
  // Declared last, destroyed first: closing their sockets may release objects that post to
  // the io_contexts, which are shut down by then and drop such work.
  std::vector<std::unique_ptr<EventLoop>> loops_;
#endif
};

}  // namespace pf
