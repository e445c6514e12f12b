#pragma once
#include <string>

namespace pf {

// What `--help` prints, and a refused command line after its complaint: how to start the gateway,
// and every setting with its default and meaning.
std::string usageText();

}  // namespace pf
