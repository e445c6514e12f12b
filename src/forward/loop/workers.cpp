#include "forward/loop/workers.h"

#include <algorithm>

#ifdef __linux__
#include <sched.h>
#endif

namespace pf {

// One loop per core the process may run on. On Linux that is the affinity mask (taskset, a
// cgroup cpuset, a container's CPU set), not every core of the machine: more loops than usable
// cores would only take turns on them and split the relays among threads that cannot all run.
std::size_t Workers::defaultCount() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int usable = CPU_COUNT(&set);
    if (usable > 0) return static_cast<std::size_t>(usable);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

#ifdef __linux__
Workers::Workers(std::size_t count) : Workers(count, EventLoop::RingUse::IfAvailable) {}

Workers::Workers(std::size_t count, EventLoop::RingUse ringUse) : count_(std::max<std::size_t>(count, 1)) {
#else
Workers::Workers(std::size_t count) : count_(std::max<std::size_t>(count, 1)) {
#endif
  count = count_;
#ifdef __linux__
  const std::size_t contexts = 1;
#else
  const std::size_t contexts = count;
#endif
  for (std::size_t i = 0; i < contexts; ++i) {
    contexts_.push_back(std::make_unique<Loop>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  for (auto& ctx : contexts_) threads_.emplace_back([io = ctx.get()] { io->run(); });
#ifdef __linux__
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<EventLoop>(ringUse));
  for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
#endif
}

Workers::~Workers() {
  stop();
  for (auto& ctx : contexts_) ctx->shutdown();
}

void Workers::stop() {
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
#ifdef __linux__
  for (auto& loop : loops_) loop->stop();
#endif
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

boost::asio::io_context& Workers::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace pf
