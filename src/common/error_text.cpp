#include "common/error_text.h"

#include <boost/asio/error.hpp>
#include <cctype>
#include <fmt/format.h>

namespace pf {
namespace {

// Windows words the common socket errors differently ("Only one usage of each socket address
// ... is normally permitted."); these carry the wording of the Linux build.
const char* commonWording(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec.category() != boost::system::system_category()) return nullptr;
  if (ec == error::address_in_use) return "address already in use";
  if (ec == error::connection_refused) return "connection refused";
  if (ec == error::connection_reset) return "connection reset by peer";
  if (ec == error::connection_aborted) return "software caused connection abort";
  if (ec == error::timed_out) return "connection timed out";
  if (ec == error::access_denied) return "permission denied";
  if (ec == error::address_family_not_supported) return "address family not supported by protocol";
  if (ec == error::network_unreachable) return "network is unreachable";
  if (ec == error::host_unreachable) return "no route to host";
  if (ec == error::no_descriptors) return kNoDescriptorsText.data();
  if (ec == error::no_buffer_space) return "no buffer space available";
  if (ec == error::message_size) return "message too long";
  if (ec == error::broken_pipe) return "broken pipe";
  if (ec == error::not_connected) return "transport endpoint is not connected";
  if (ec == error::operation_aborted) return "operation canceled";
  return nullptr;
}

}  // namespace

std::string errorText(const boost::system::error_code& ec) {
  if (const char* wording = commonWording(ec)) return wording;
  std::string text = ec.message();
#ifdef _WIN32
  // Windows ends its texts with a full stop and a line break.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
#endif
  // Only the first character changes: "No such device" becomes "no such device". The inner cast
  // matters because tolower is undefined for negative values other than EOF, which a plain char
  // can hold.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string listenErrorText(std::string_view network, std::string_view address, std::string_view step,
                            const boost::system::error_code& ec) {
  // Without this branch an empty step would leave two separators in a row.
  if (step.empty()) return fmt::format("listen {} {}: {}", network, address, errorText(ec));
  return fmt::format("listen {} {}: {}: {}", network, address, step, errorText(ec));
}

}  // namespace pf
