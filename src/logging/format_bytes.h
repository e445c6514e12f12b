#pragma once
#include <cstdint>
#include <string>

namespace pf {
// A byte count as short text in powers of 1024: "512 B", "1.50 KB", "8.00 EB".
std::string formatBytes(std::int64_t bytes);
}  // namespace pf
