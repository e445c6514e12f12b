#pragma once
#include "api/router.h"
#include "cmd/server_loop.h"
#include "tasks/task_manager.h"

namespace pf {

// The panel's route table, in registration order.
void registerRoutes(Router& router, TaskManager& manager, RestartChannel& restartChannel);

}  // namespace pf
