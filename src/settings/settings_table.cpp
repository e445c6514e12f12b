/*
 * Keeps the operator's description of each setting as constant text and hands it out as a
 * read-only view. The defaults are written here a second time, as text, and nothing in the code
 * ties them to the initialisers in Settings or to the names loadSettings() reads. A changed
 * default or a new variable therefore has to be entered in both places.
 */
#include "settings/settings_table.h"

#include <array>

namespace pf {
namespace {

using namespace std::string_view_literals;

// The count must match the rows: one row too many fails to compile, while one too few compiles and
// leaves a blank row at the end of the table.
constexpr std::array<SettingDoc, 23> kSettings{{
    {"ENABLE_HEALTH_CHECK"sv, "true"sv, "probe targets of running tasks"sv},
    {"HEALTH_CHECK_INTERVAL"sv, "10s"sv, "probe period"sv},
    {"PORT_FWD_TCP_BUFFER"sv, "32768"sv, "bytes per pooled TCP relay buffer"sv},
    {"PORT_FWD_UDP_BUFFER"sv, "2048"sv, "bytes per pooled UDP buffer"sv},
    {"PORT_FWD_TCP_DIAL_TIMEOUT"sv, "10s"sv, "time-out for connecting to a target"sv},
    {"PORT_FWD_TCP_READ_TIMEOUT"sv, "0"sv, "read deadline of the TCP relay (0: none)"sv},
    {"PORT_FWD_UDP_READ_TIMEOUT"sv, "30s"sv,
     "UDP reply deadline; twice this is the session idle time"sv},
    {"PORT_FWD_SHUTDOWN_TIMEOUT"sv, "10s"sv, "how long graceful shutdown waits"sv},
    {"PORT_FWD_MAX_CONNS_PER_TASK"sv, "10000"sv,
     "connection limit given to each task (below 1: unlimited)"sv},
    {"PORT_FWD_GLOBAL_MAX_CONNS"sv, "100000"sv, "process-wide limit (below 1: unlimited)"sv},
    {"PORT_FWD_CONN_POOL_ENABLED"sv, "false"sv,
     "upstream connection pool for single-target tasks (see below: stateless targets only)"sv},
    {"PORT_FWD_CONN_POOL_SIZE"sv, "10"sv, "pool capacity"sv},
    {"PORT_FWD_RATE_LIMIT"sv, "0"sv, "global byte-rate limit in bytes/s (0: none)"sv},
    {"PORT_FWD_MAX_LOG_LINES"sv, "1000"sv, "lines kept by the in-memory activity log"sv},
    {"PORT_FWD_SSE_ENABLED"sv, "true"sv, "live push of events to the panel"sv},
    {"PORT_FWD_SSE_RETRY"sv, "3000"sv, "reconnect delay (ms) told to browsers"sv},
    {"PORT_FWD_SSE_PING_INTERVAL"sv, "30s"sv, "keep-alive period of the event stream"sv},
    {"PORT_FWD_PROXY_PROTOCOL"sv, "false"sv,
     "send a PROXY v1 line to every TCP target of a task without a PROXY choice of its own"sv},
    {"PORT_FWD_WEB_BIND"sv, "(every IPv4 address)"sv,
     "the address the panel listens on, an IPv4 or IPv6 literal (`127.0.0.1`, `::1`)"sv},
    {"PORT_FWD_TLS"sv, "(off)"sv,
     "`auto`: serve the panel over HTTPS with a self-signed certificate kept in `panel-tls.pem`"sv},
    {"PORT_FWD_TLS_CERT"sv, "(none)"sv,
     "PEM certificate file of the panel (a chain in it is served whole); HTTPS with `PORT_FWD_TLS_KEY`"sv},
    {"PORT_FWD_TLS_KEY"sv, "(none)"sv, "PEM private key file (unencrypted) of that certificate"sv},
    {"PORT_FWD_TLS_HSTS"sv, "false"sv,
     "under HTTPS, send `Strict-Transport-Security` (only with a certificate browsers trust)"sv},
}};

}  // namespace

// The opening parenthesis alone marks a default that is no value: "(off)" gives an empty view,
// while "10s" and "0" come back unchanged. A real default must therefore not begin with one.
std::string_view SettingDoc::assignedDefault() const {
  return shownDefault.starts_with('(') ? std::string_view() : shownDefault;
}

// The span points into the static array, so it and the views in its rows stay valid until the
// program ends.
std::span<const SettingDoc> settingTable() { return kSettings; }

}  // namespace pf
