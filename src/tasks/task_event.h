#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/bounded_queue.h"
#include "common/time_text.h"
#include "tasks/forward_task.h"

namespace pf {

// One change pushed to live subscribers. Shared read-only once made.
struct TaskEvent {
  std::string Type;
  SysTime Time;
  std::optional<TaskInfo> Task;
  std::string Message;
};
using TaskEventPtr = std::shared_ptr<const TaskEvent>;

nlohmann::ordered_json eventToJson(const TaskEvent& event);

inline constexpr std::size_t kEventQueueCapacity = 100;
inline constexpr std::size_t kSubscriberQueueCapacity = 10;

// One registered live subscriber: a browser's event stream.
struct SSEClient {
  explicit SSEClient(std::string clientId) : id(std::move(clientId)) {}
  const std::string id;
  BoundedQueue<TaskEventPtr> channel{kSubscriberQueueCapacity};
};

}  // namespace pf
