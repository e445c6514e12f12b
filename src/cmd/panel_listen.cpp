#include "cmd/panel_listen.h"

#include <fmt/format.h>

namespace pf {

std::string PanelListen::localHost() const {
  if (address.is_unspecified()) return "localhost";
  if (address.is_v6()) return fmt::format("[{}]", address.to_string());
  return address.to_string();
}

std::string PanelListen::endpointText(const std::string& port) const {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return address.to_string() + ":" + port;
}

ListenSetup loadPanelListen(const Settings& settings, const std::filesystem::path& dir) {
  ListenSetup setup;
  if (!settings.webBind.empty()) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(settings.webBind, ec);
    if (ec) {
      setup.error = fmt::format("PORT_FWD_WEB_BIND=\"{}\": 不是IPv4或IPv6地址 (例如 127.0.0.1 或 ::1)",
                                settings.webBind);
      return setup;
    }
    setup.listen.address = address;
  }
  TlsSetup tls = loadPanelTls(settings, dir);
  if (tls.error) {
    setup.error = std::move(tls.error);
    return setup;
  }
  setup.listen.tls = std::move(tls.tls);
  setup.listen.fingerprint = std::move(tls.fingerprint);
  setup.notes = std::move(tls.notes);
  return setup;
}

}  // namespace pf
