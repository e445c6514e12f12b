#pragma once
#include <memory>
#include <optional>
#include <string>

#include "common/failure.h"
#include "forward/task_runtime.h"

namespace pf {

// Opens the task's TCP listeners (one per worker, dual-stack where the system has
// IPv6) and starts accepting. Returns the listener's error text, or nullopt.
Failure startTCPForwarder(const std::shared_ptr<TaskRuntime>& runtime);

}  // namespace pf
