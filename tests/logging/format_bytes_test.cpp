#include "logging/format_bytes.h"

#include <gtest/gtest.h>

#include <limits>

namespace pf {
namespace {

// Catches a wrong unit choice at boundaries and wrong rounding of the printed number.
TEST(FormatBytes, Table) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {10485760, "10.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627776, "1.00 TB"},
      {1125899906842624, "1.00 PB"},
      {std::numeric_limits<std::int64_t>::max(), "8.00 EB"},
      {-5, "-5 B"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace pf
