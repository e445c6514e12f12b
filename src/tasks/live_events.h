#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/bounded_queue.h"
#include "common/time_text.h"
#include "tasks/forward_task.h"
#include "tasks/task_event.h"

namespace pf {

// The live events: what producers offer goes through one bounded queue to a dispatcher
// thread, which copies it into every subscriber's own bounded queue. Producers never wait;
// a full queue drops the event (a subscriber's, for that subscriber alone).
class LiveEvents {
 public:
  // When not enabled nothing is made or sent, and no dispatcher runs.
  LiveEvents(bool enabled, std::function<SysTime()> clock);
  ~LiveEvents();
  LiveEvents(const LiveEvents&) = delete;
  LiveEvents& operator=(const LiveEvents&) = delete;

  // An event of `type` carrying the task's event snapshot, or no task when it is null.
  void notifyEvent(std::string type, const std::shared_ptr<ForwardTask>& task, std::string message);
  void addSubscriber(const std::shared_ptr<SSEClient>& client);
  void removeSubscriber(const std::string& id);
  std::size_t subscriberCount() const;
  // Events waiting for the dispatcher.
  std::size_t queuedEvents() const { return eventChannel_.size(); }
  // Ends the dispatcher; events offered afterwards stay queued until the queue is full.
  void stopDispatcher();

 private:
  void dispatchEvents();

  const bool enabled_;
  const std::function<SysTime()> clock_;
  BoundedQueue<TaskEventPtr> eventChannel_{kEventQueueCapacity};
  std::unordered_map<std::string, std::shared_ptr<SSEClient>> subscribers_;
  mutable std::mutex subscribersMu_;
  std::atomic<bool> stopped_{false};
  std::thread dispatcher_;
};

}  // namespace pf
