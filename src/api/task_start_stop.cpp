#include "api/task_start_stop.h"

namespace pf {

void stopTaskInternal(ForwardTask& task) { task.Status = kStatusStopped; }

}  // namespace pf
