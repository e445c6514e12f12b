/*
 * Builds the settings from environment variables in two passes. Each member is first read with the
 * struct's own default as fallback, so a missing, empty, malformed or negative value ends up as
 * that default. The second pass then replaces zero in the four members that cannot work with it.
 */
#include "settings/settings.h"

namespace pf {
namespace {

// Negative numbers already became the default in the reader, so in practice this catches zero.
std::int64_t positiveOr(std::int64_t value, std::int64_t def) { return value > 0 ? value : def; }

Duration positiveOr(Duration value, Duration def) { return value > Duration::zero() ? value : def; }

}  // namespace

Settings loadSettings() {
  // Fallbacks come from the member initialisers in Settings, so a default is changed there and not
  // here.
  const Settings defaults;
  Settings s;
  s.enableHealthCheck = getEnvAsBool("ENABLE_HEALTH_CHECK", defaults.enableHealthCheck);
  s.healthCheckInterval = getEnvAsDuration("HEALTH_CHECK_INTERVAL", defaults.healthCheckInterval);
  s.tcpBuffer = getEnvAsInt("PORT_FWD_TCP_BUFFER", defaults.tcpBuffer);
  s.udpBuffer = getEnvAsInt("PORT_FWD_UDP_BUFFER", defaults.udpBuffer);
  s.tcpDialTimeout = getEnvAsDuration("PORT_FWD_TCP_DIAL_TIMEOUT", defaults.tcpDialTimeout);
  s.tcpReadTimeout = getEnvAsDuration("PORT_FWD_TCP_READ_TIMEOUT", defaults.tcpReadTimeout);
  s.udpReadTimeout = getEnvAsDuration("PORT_FWD_UDP_READ_TIMEOUT", defaults.udpReadTimeout);
  s.shutdownTimeout = getEnvAsDuration("PORT_FWD_SHUTDOWN_TIMEOUT", defaults.shutdownTimeout);
  s.maxConnsPerTask = getEnvAsInt("PORT_FWD_MAX_CONNS_PER_TASK", defaults.maxConnsPerTask);
  // Zero is kept here, unlike for the buffers: the settings table gives a limit below 1 as
  // unlimited.
  s.globalMaxConns = getEnvAsInt("PORT_FWD_GLOBAL_MAX_CONNS", defaults.globalMaxConns);
  s.connPoolEnabled = getEnvAsBool("PORT_FWD_CONN_POOL_ENABLED", defaults.connPoolEnabled);
  s.connPoolSize = getEnvAsInt("PORT_FWD_CONN_POOL_SIZE", defaults.connPoolSize);
  s.rateLimit = getEnvAsInt64("PORT_FWD_RATE_LIMIT", defaults.rateLimit);
  s.maxLogLines = getEnvAsInt("PORT_FWD_MAX_LOG_LINES", defaults.maxLogLines);
  s.sseEnabled = getEnvAsBool("PORT_FWD_SSE_ENABLED", defaults.sseEnabled);
  s.sseRetry = getEnvAsInt("PORT_FWD_SSE_RETRY", defaults.sseRetry);
  s.ssePingInterval = getEnvAsDuration("PORT_FWD_SSE_PING_INTERVAL", defaults.ssePingInterval);
  s.proxyProtocol = getEnvAsBool("PORT_FWD_PROXY_PROTOCOL", defaults.proxyProtocol);
  // The text readers take no fallback; a missing variable gives an empty string, which equals the
  // member's default.
  s.webBind = getEnvAsText("PORT_FWD_WEB_BIND");
  s.tlsMode = getEnvAsText("PORT_FWD_TLS");
  s.tlsCert = getEnvAsText("PORT_FWD_TLS_CERT");
  s.tlsKey = getEnvAsText("PORT_FWD_TLS_KEY");
  s.tlsHsts = getEnvAsBool("PORT_FWD_TLS_HSTS", defaults.tlsHsts);

  // A relay cannot read into an empty buffer and a repeating timer needs a period above zero.
  s.tcpBuffer = positiveOr(s.tcpBuffer, defaults.tcpBuffer);
  // PORT_FWD_UDP_BUFFER=0 parses, so the reader returns 0 and this line turns it into 2048.
  s.udpBuffer = positiveOr(s.udpBuffer, defaults.udpBuffer);
  s.healthCheckInterval = positiveOr(s.healthCheckInterval, defaults.healthCheckInterval);
  s.ssePingInterval = positiveOr(s.ssePingInterval, defaults.ssePingInterval);
  return s;
}

}  // namespace pf
