#pragma once
// Refusal lines of a run's activity log, at most one a second per kind.
#include <functional>
#include <memory>
#include <string>

#include "forward/refusal_summary.h"
#include "forward/task_runtime.h"

namespace pf {

using RefusalText = std::function<std::string(const RefusalSummary::Line&)>;

// Logs a refusal of `client` through `summary`: at once after a quiet second, else with the
// others of that second when it is over (a timer on the first worker, which keeps the run and
// `keep`, the summary's owner, until then, so a burst's last refusals show even after a stop).
void logRefusal(TaskRuntime& rt, RefusalSummary& summary, std::shared_ptr<const void> keep, std::string client,
                const RefusalText& text);

}  // namespace pf
