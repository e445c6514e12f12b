#pragma once
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace pf {

// How errorText words a process (or system) out of descriptors.
inline constexpr std::string_view kNoDescriptorsText = "too many open files";

// A system error as the operator reads it in refusals and log lines: starting in lower case,
// and worded the same on every system ("address already in use", "connection refused"), so
// that a Windows gateway answers with the texts its Linux twin gives.
std::string errorText(const boost::system::error_code& ec);

// A listener that failed at one step: "listen tcp 0.0.0.0:8080: bind: address already in use";
// an empty step leaves that part out.
std::string listenErrorText(std::string_view network, std::string_view address, std::string_view step,
                            const boost::system::error_code& ec);

}  // namespace pf
