#pragma once

#include <optional>
#include <string>

#include "common/failure.h"

namespace pf {

// Starts the platform's URL opener on `url` without waiting for it. Returns why it could not be
// started, or nullopt once it runs. Without a display (Linux) nothing is started.
Failure launchBrowser(const std::string& url);

}  // namespace pf
