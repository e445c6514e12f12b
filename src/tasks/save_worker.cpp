#include "tasks/save_worker.h"

#include <exception>

namespace pf {

SaveWorker::~SaveWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SaveWorker::request() {
  {
    std::lock_guard lock(mu_);
    ++asked_;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void SaveWorker::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t wanted = asked_;
  changed_.wait(lock, [&] { return written_ >= wanted || !thread_.joinable(); });
}

void SaveWorker::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // What was asked before the stop is still written.
    changed_.wait(lock, [&] { return begun_ < asked_ || stopping_; });
    if (begun_ == asked_) return;
    const std::uint64_t covered = asked_;
    begun_ = covered;
    lock.unlock();
    // The save reports its own failures; none of them may end the thread.
    try {
      save_();
    } catch (const std::exception&) {
    }
    lock.lock();
    written_ = covered;
    changed_.notify_all();
  }
}

}  // namespace pf
