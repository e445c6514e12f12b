#pragma once
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/panel_tls.h"
#include "common/failure.h"
#include "settings/settings.h"

namespace pf {

// Where and how the panel listens. Checked once at start-up; every port move keeps it.
struct PanelListen {
  // PORT_FWD_WEB_BIND; every IPv4 address when it is not set, as the panel always did.
  boost::asio::ip::address address = boost::asio::ip::address_v4::any();
  // Set when the panel serves HTTPS.
  std::shared_ptr<PanelTls> tls;
  // SHA-256 of the served certificate, colon-separated upper-case hex; empty without TLS.
  std::string fingerprint;

  bool secure() const { return tls != nullptr; }
  // "https" or "http".
  std::string scheme() const { return secure() ? "https" : "http"; }
  // The host part of the local address the operator opens: "localhost" on every address,
  // otherwise the bound address itself ("127.0.0.1", "[::1]").
  std::string localHost() const;
  // Whether an outside address is worth showing: not when only loopback is listened on.
  bool reachableFromOutside() const { return !address.is_loopback(); }
  // "0.0.0.0:9999", "[::1]:9999": the listener as error lines name it.
  std::string endpointText(const std::string& port) const;
};

struct ListenSetup {
  PanelListen listen;
  // Activity lines to write once at start.
  std::vector<std::string> notes;
  // Why the panel cannot start, naming the setting or file and the reason.
  Failure error;
};

// Reads PORT_FWD_WEB_BIND and the TLS settings; `dir` is the working directory of tasks.json.
ListenSetup loadPanelListen(const Settings& settings, const std::filesystem::path& dir);

}  // namespace pf
