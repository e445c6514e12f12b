#include "cmd/panel_tls.h"

namespace pf {

TlsSetup loadPanelTls(const Settings& settings, const std::filesystem::path&) {
  TlsSetup setup;
  // Without OpenSSL the Windows build has no TLS of its own; starting in clear text instead
  // would hand the password to the network, so the settings stop the start.
  for (const auto& [name, value] : {std::pair{"PORT_FWD_TLS", &settings.tlsMode},
                                    std::pair{"PORT_FWD_TLS_CERT", &settings.tlsCert},
                                    std::pair{"PORT_FWD_TLS_KEY", &settings.tlsKey}}) {
    if (!value->empty()) {
      setup.error = std::string(name) +
                    ": Windows版本不支持HTTPS; 请让反向代理或SSH隧道提供HTTPS (见README \"Running the panel safely\")";
      return setup;
    }
  }
  return setup;
}

}  // namespace pf
