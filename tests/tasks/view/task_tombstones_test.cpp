#include "tasks/view/task_tombstones.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

// Catches removals after `since` left out or given twice, and a caller older than a dropped
// removal answered as if nothing were missing (it would keep a deleted task forever).
TEST(TaskTombstones, RemovedSinceTable) {
  TaskTombstones tombstones(3);
  tombstones.record("a", 10);
  tombstones.record("b", 20);
  tombstones.record("c", 30);
  const struct {
    std::uint64_t since;
    std::optional<std::vector<std::string>> removed;
  } before[] = {{0, std::vector<std::string>{"a", "b", "c"}},
                {10, std::vector<std::string>{"b", "c"}},
                {29, std::vector<std::string>{"c"}},
                {30, std::vector<std::string>{}},
                {99, std::vector<std::string>{}}};
  for (const auto& row : before)
    EXPECT_EQ(tombstones.removedSince(row.since), row.removed) << row.since;

  tombstones.record("d", 40);
  const struct {
    std::uint64_t since;
    std::optional<std::vector<std::string>> removed;
  } after[] = {{0, std::nullopt},
               {9, std::nullopt},
               {10, std::vector<std::string>{"b", "c", "d"}},
               {35, std::vector<std::string>{"d"}}};
  for (const auto& row : after)
    EXPECT_EQ(tombstones.removedSince(row.since), row.removed) << row.since;
}

}  // namespace
}  // namespace pf
