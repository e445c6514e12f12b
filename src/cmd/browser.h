#pragma once

#include <optional>
#include <string>

#include "common/failure.h"

namespace pf {

// Starts the platform's URL opener on `url` without waiting for it. Returns why it could not be
// started, or nullopt once it runs. On Linux nothing is started without a display, nor in a
// systemd service whose output goes to the journal.
Failure launchBrowser(const std::string& url);

}  // namespace pf
