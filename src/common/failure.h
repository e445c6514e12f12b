#pragma once
#include <optional>
#include <string>

namespace pf {

// How this code says that something did not happen: the reason, worded as the operator
// reads it in a log line or an API message; empty when it worked. A function that may fail
// and gives nothing else returns a Failure; one that gives a value or a failure returns a
// small struct with the value and a Failure beside it. A `std::optional<std::string>`
// elsewhere is a text that may be absent, never an error.
using Failure = std::optional<std::string>;

}  // namespace pf
