#pragma once

namespace pf {

// The gateway's version, as the statistics and the metrics give it.
inline constexpr const char* kVersion = "2.1.0";

}  // namespace pf
