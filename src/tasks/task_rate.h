#pragma once
#include <cstdint>

#include "common/failure.h"

namespace pf {

// The text refusing a task's own rate (bytes per second) below 0, or nullopt; 0 means none.
Failure checkTaskRate(std::int64_t rate);

}  // namespace pf
