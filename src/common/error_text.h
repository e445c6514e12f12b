#pragma once
#include <boost/system/error_code.hpp>
#include <string>

namespace pf {

// A system error as the operator reads it in refusals and log lines: starting in lower case,
// and worded the same on every system ("address already in use", "connection refused"), so
// that a Windows gateway answers with the texts its Linux twin gives.
std::string errorText(const boost::system::error_code& ec);

}  // namespace pf
