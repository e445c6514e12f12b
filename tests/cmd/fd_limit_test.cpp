#include "cmd/fd_limit.h"

#include <gtest/gtest.h>

#include <limits>

namespace pf {
namespace {

// Catches a limit that lets relays (with their splice pipes) run out of descriptors, one that
// lowers a limit the descriptors allow, an unlimited setting left unlimited, or a tiny budget
// read as 0 (unlimited).
TEST(FdLimit, DescriptorBudget) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::uint64_t openFiles;
    std::uint64_t reserve;
    std::int64_t configured;
    std::int64_t inForce;
    std::uint64_t pipes;
  };
  const Case cases[] = {
      {"default setting above what 1024 allow", 1024, 640, 100000, 168, 24},
      {"unlimited (0) becomes what the descriptors allow", 1024, 640, 0, 168, 24},
      {"unlimited (negative) likewise", 1024, 640, -5, 168, 24},
      {"just above the figure", 1024, 640, 169, 168, 24},
      {"exactly the figure", 1024, 640, 168, 168, 24},
      {"below the figure is kept, its spare descriptors go to pipes", 1024, 640, 100, 100, 92},
      {"an odd descriptor is not half a relay", 1025, 640, 100000, 168, 24},
      {"ulimit -n 1000: relays and pipes together within it", 1000, 640, 100000, 158, 22},
      {"a hard limit of 20000 carries 8000 relays", 20000, 640, 100000, 8470, 1210},
      {"a large limit keeps the setting", 1048576, 640, 100000, 100000, 4096},
      {"a large limit still bounds unlimited", 1048576, 640, 0, 519872, 4096},
      {"a budget below the reserve still allows one", 600, 640, 100000, 1, 0},
      {"a budget of one descriptor beyond the reserve allows one", 641, 640, 0, 1, 0},
      {"no reserve", 20000, 0, 0, 8750, 1250},
      {"the largest limit does not overflow", std::numeric_limits<std::uint64_t>::max(), 0, 0, kMax - 4096, 4096},
  };
  for (const auto& c : cases) {
    const DescriptorBudget budget = descriptorBudget(c.openFiles, c.reserve, c.configured);
    EXPECT_EQ(budget.connections, c.inForce) << c.what;
    EXPECT_EQ(budget.pipes, c.pipes) << c.what;
    // Relays at the limit and every pipe the pool may open still leave the reserve alone.
    if (c.openFiles < (1u << 30) && c.openFiles >= c.reserve + 2) {
      EXPECT_LE(2 * static_cast<std::uint64_t>(budget.connections) + 2 * budget.pipes, c.openFiles - c.reserve)
          << c.what;
    }
  }
}

}  // namespace
}  // namespace pf
