#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "settings/env_readers.h"

namespace pf {

// The process-wide tuning values, read once at start; each member is named after its variable.
struct Settings {
  bool enableHealthCheck = true;                            // ENABLE_HEALTH_CHECK
  Duration healthCheckInterval = std::chrono::seconds{10};  // HEALTH_CHECK_INTERVAL
  std::int64_t tcpBuffer = 32768;                           // PORT_FWD_TCP_BUFFER
  std::int64_t udpBuffer = 2048;                            // PORT_FWD_UDP_BUFFER
  Duration tcpDialTimeout = std::chrono::seconds{10};       // PORT_FWD_TCP_DIAL_TIMEOUT
  Duration tcpReadTimeout = Duration::zero();               // PORT_FWD_TCP_READ_TIMEOUT
  Duration udpReadTimeout = std::chrono::seconds{30};       // PORT_FWD_UDP_READ_TIMEOUT
  Duration shutdownTimeout = std::chrono::seconds{10};      // PORT_FWD_SHUTDOWN_TIMEOUT
  std::int64_t maxConnsPerTask = 10000;                     // PORT_FWD_MAX_CONNS_PER_TASK
  std::int64_t globalMaxConns = 100000;                     // PORT_FWD_GLOBAL_MAX_CONNS
  bool connPoolEnabled = false;                             // PORT_FWD_CONN_POOL_ENABLED
  std::int64_t connPoolSize = 10;                           // PORT_FWD_CONN_POOL_SIZE
  std::int64_t rateLimit = 0;                               // PORT_FWD_RATE_LIMIT
  std::int64_t maxLogLines = 1000;                          // PORT_FWD_MAX_LOG_LINES
  bool sseEnabled = true;                                   // PORT_FWD_SSE_ENABLED
  std::int64_t sseRetry = 3000;                             // PORT_FWD_SSE_RETRY
  Duration ssePingInterval = std::chrono::seconds{30};      // PORT_FWD_SSE_PING_INTERVAL
  bool proxyProtocol = false;                               // PORT_FWD_PROXY_PROTOCOL
  // The panel's own listener. These are checked where the panel starts, not here: a mistyped
  // address or TLS setting must stop the start with a clear error, never fall back to a panel
  // on every address or in clear text.
  std::string webBind;                                      // PORT_FWD_WEB_BIND (empty: every address)
  std::string tlsMode;                                      // PORT_FWD_TLS ("auto", or empty)
  std::string tlsCert;                                      // PORT_FWD_TLS_CERT
  std::string tlsKey;                                       // PORT_FWD_TLS_KEY
  bool tlsHsts = false;                                     // PORT_FWD_TLS_HSTS

  bool operator==(const Settings&) const = default;
};

// Reads all settings from the environment. Zero buffer sizes and zero probe or ping periods
// are unusable, so those four fall back to their defaults.
Settings loadSettings();

}  // namespace pf
