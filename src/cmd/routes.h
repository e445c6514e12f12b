#pragma once
#include "api/api_context.h"
#include "api/router.h"

namespace pf {

// The panel's route table, in registration order.
void registerRoutes(Router& router, ApiContext& api);

}  // namespace pf
