/*
 * Finds an address to show for this machine: the public one if getPublicIP yields any, else the
 * first suitable interface address. judgeAnswer grades one service's reply, and decideAnswer picks
 * among the graded replies by list order rather than by speed.
 */
#include "cmd/public_ip.h"

#include <boost/asio/ip/address.hpp>

#include "cmd/public_ip_probe.h"
#include "common/interfaces.h"
#include "common/text.h"

namespace pf {

const std::vector<std::string> kPublicIpServices = {
    "https://api.ipify.org",
    "https://icanhazip.com",
    "https://checkip.amazonaws.com",
    "https://ident.me",
};

namespace {

// Plain dotted-quad or IPv6 text only: no zone index, no other spelling of a number.
bool isAddressText(const std::string& text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return false;
  // "fe80::1%3" parses with scope id 3 and is refused here.
  return !(address.is_v6() && address.to_v6().scope_id() != 0);
}

}  // namespace

ProbeResult judgeAnswer(long status, std::string_view body) {
  std::string trimmed(trimSpace(body));
  if (status == 200 && isAddressText(trimmed)) return {ProbeState::kAnswered, std::move(trimmed)};
  return {ProbeState::kFailed, {}};
}

// Returns nullopt while an earlier service could still win, and an empty string once none can.
// With failed, pending, answered it waits; if final is set, the pending one is skipped and the
// third address wins.
std::optional<std::string> decideAnswer(const std::vector<ProbeResult>& probes, bool final) {
  for (const ProbeResult& probe : probes) {
    if (probe.state == ProbeState::kAnswered) return probe.address;
    if (probe.state == ProbeState::kPending && !final) return std::nullopt;
  }
  return std::string();
}

std::string getInterfaceIP() {
  for (const InterfaceAddress& entry : interfaceAddresses()) {
    if (!entry.hasNetmask) continue;
    boost::asio::ip::address_v4 v4;
    if (entry.address.is_v4()) {
      v4 = entry.address.to_v4();
    } else if (entry.address.to_v6().is_v4_mapped()) {
      v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, entry.address.to_v6());
    } else {
      continue;
    }
    // All of 127.0.0.0/8 is loopback, not only 127.0.0.1.
    if (v4.is_loopback()) continue;
    return v4.to_string();
  }
  return {};
}

std::string getLocalIP() {
  std::string address = getPublicIP();
  if (!address.empty()) return address;
  return getInterfaceIP();
}

}  // namespace pf
