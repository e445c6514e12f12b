#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/failure.h"
#include "settings/settings.h"

#ifndef _WIN32
#include <boost/asio/ssl/context.hpp>
#endif

namespace pf {

#ifndef _WIN32
// The panel's TLS settings in force: certificate, key, protocols and ciphers.
struct PanelTls {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};
#else
// The Windows build has no OpenSSL: it never makes one.
struct PanelTls;
#endif

// The outcome of reading PORT_FWD_TLS, PORT_FWD_TLS_CERT and PORT_FWD_TLS_KEY.
struct TlsSetup {
  // Null when the panel serves plain HTTP (none of the three is set).
  std::shared_ptr<PanelTls> tls;
  // SHA-256 of the served certificate, as browsers show it: "AB:CD:...".
  std::string fingerprint;
  // Activity lines for the operator: which certificate is served, and from where.
  std::vector<std::string> notes;
  // Why the panel cannot start; the process must not fall back to plain HTTP.
  Failure error;
};

// Builds the panel's TLS context from the settings; `dir` is where the `auto` certificate is
// kept (beside tasks.json).
TlsSetup loadPanelTls(const Settings& settings, const std::filesystem::path& dir);

// The file beside tasks.json that holds the `auto` certificate and its key.
inline constexpr const char* kAutoCertificateFile = "panel-tls.pem";

}  // namespace pf
