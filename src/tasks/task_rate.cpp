#include "tasks/task_rate.h"

#include <string>

namespace pf {

Failure checkTaskRate(std::int64_t rate) {
  if (rate < 0) return std::string("速率限制无效");
  return std::nullopt;
}

}  // namespace pf
