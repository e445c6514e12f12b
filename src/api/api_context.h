#pragma once
#include <functional>
#include <string>

#include "common/bounded_queue.h"
#include "forward/loop/workers.h"
#include "tasks/task_manager.h"

namespace pf {

// Port texts sent by the port handler; each asks the server loop to move to the new port.
using RestartChannel = BoundedQueue<std::string>;

// What the API handlers work on.
struct ApiContext {
  TaskManager& manager;
  Workers& workers;
  RestartChannel& restartChannel;
  // The panel's outside address, as the settings dialog shows it; "" when not given.
  std::function<std::string()> getLocalIP = nullptr;
};

}  // namespace pf
