#pragma once

#include "version_number.h"

namespace pf {

// The gateway's version, as the statistics and the metrics give it.
inline constexpr const char* kVersion = PORTFWD_VERSION;

}  // namespace pf
