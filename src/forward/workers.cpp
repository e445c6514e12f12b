#include "forward/workers.h"

#include <algorithm>

namespace pf {

std::size_t Workers::defaultCount() { return std::max(1u, std::thread::hardware_concurrency()); }

Workers::Workers(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<Loop>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  for (auto& ctx : contexts_) threads_.emplace_back([io = ctx.get()] { io->run(); });
}

Workers::~Workers() {
  stop();
  for (auto& ctx : contexts_) ctx->shutdown();
#ifdef _WIN32
  // Asio's completion-port loop joins its timer thread again on a second shutdown, which the
  // io_context's destructor would run, and closes once more a handle it has closed already:
  // whatever handle of the process has that value by then (a log file, another loop's thread,
  // so that its join returns early and the thread writes into freed memory). Each loop is shut
  // down once, here, and its object left to the end of the process.
  for (auto& ctx : contexts_) static_cast<void>(ctx.release());
#endif
}

void Workers::stop() {
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

boost::asio::io_context& Workers::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace pf
