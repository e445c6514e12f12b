#pragma once
#include <string>

namespace pf {

// What `--version` prints: the version, then the commit, tool chain, target and event loop this
// binary was built with, one per line.
std::string versionText();

}  // namespace pf
