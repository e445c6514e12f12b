#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace pf {

// Runs a save on a thread of its own, so that whoever asks for one goes on at once. Requests
// that come while a save runs are folded into one save after it, which takes the state as it
// is by then: a burst of changes costs at most two saves.
class SaveWorker {
 public:
  explicit SaveWorker(std::function<void()> save) : save_(std::move(save)) {}
  // Writes what was asked for, then ends the thread.
  ~SaveWorker();
  SaveWorker(const SaveWorker&) = delete;
  SaveWorker& operator=(const SaveWorker&) = delete;

  // Asks for a save of the state as it is now or later; never waits.
  void request();
  // Waits until every save asked for before this call is written.
  void flush();

 private:
  void run();

  const std::function<void()> save_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_: requests made, requests covered by a save that began, and by one that ended.
  std::uint64_t asked_ = 0;
  std::uint64_t begun_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  // Made at the first request: a manager that never changes its tasks starts no thread.
  std::thread thread_;
};

}  // namespace pf
