#include "forward/slots.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

// Catches refusals at a connection limit that the metrics never see, or admissions counted as
// refusals: each refused take counts once, whichever limit refused it.
TEST(Slots, RefusalsAreCountedOncePerRefusedTake) {
  const struct {
    const char* what;
    std::int32_t taskLimit;
    std::int64_t processLimit;
    int takes;
    int admitted;
  } cases[] = {
      {"no limit", 0, 0, 5, 5},
      {"task limit", 2, 0, 5, 2},
      {"process limit", 0, 3, 5, 3},
      {"both, the task's lower", 1, 3, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TaskTraffic task;
    GlobalConnections global;
    global.limit = c.processLimit;
    int admitted = 0;
    for (int i = 0; i < c.takes; ++i)
      admitted += tryAcquireSlot(task, c.taskLimit, global, i % 2 == 0);
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(task.limitRefusals.load(), static_cast<std::uint64_t>(c.takes - c.admitted));
  }
}

}  // namespace
}  // namespace pf
