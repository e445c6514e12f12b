#include "cmd/fd_limit.h"

#include <gtest/gtest.h>

#include <limits>

namespace pf {
namespace {

// Catches a limit that lets relays run out of descriptors, one that lowers a limit the
// descriptors allow, an unlimited setting left unlimited, or a tiny budget read as 0 (unlimited).
TEST(FdLimit, ConnectionLimitInForce) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::uint64_t openFiles;
    std::uint64_t reserve;
    std::int64_t configured;
    std::int64_t inForce;
  };
  const Case cases[] = {
      {"default setting above what 1024 allow", 1024, 640, 100000, 192},
      {"unlimited (0) becomes what the descriptors allow", 1024, 640, 0, 192},
      {"unlimited (negative) likewise", 1024, 640, -5, 192},
      {"just above the figure", 1024, 640, 193, 192},
      {"exactly the figure", 1024, 640, 192, 192},
      {"below the figure is kept", 1024, 640, 100, 100},
      {"an odd descriptor is not half a relay", 1025, 640, 100000, 192},
      {"a large limit keeps the setting", 1048576, 640, 100000, 100000},
      {"a large limit still bounds unlimited", 1048576, 640, 0, 523968},
      {"a budget below the reserve still allows one", 600, 640, 100000, 1},
      {"a budget of one descriptor beyond the reserve allows one", 641, 640, 0, 1},
      {"no reserve", 20000, 0, 0, 10000},
      {"the largest limit does not overflow", std::numeric_limits<std::uint64_t>::max(), 0, 0, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionLimitInForce(c.openFiles, c.reserve, c.configured), c.inForce) << c.what;
  }
}

}  // namespace
}  // namespace pf
