#include "logging/format_bytes.h"

#include <fmt/format.h>

namespace pf {

std::string formatBytes(std::int64_t bytes) {
  constexpr std::int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  // The unit is chosen on integer quotients, the number printed from the exact division.
  std::int64_t div = kUnit;
  int exp = 0;
  for (std::int64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.2f} {}B", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
}

}  // namespace pf
