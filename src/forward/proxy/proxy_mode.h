#pragma once
#include <atomic>
#include <cstdint>

namespace pf {

// A task's choice of PROXY protocol header; Follow leaves it to PORT_FWD_PROXY_PROTOCOL.
enum class ProxyMode : std::uint8_t { Follow, Off, V1, V2 };

// What one new relay or UDP session sends its target ahead of the client's bytes.
enum class ProxyHeader : std::uint8_t { None, V1, V2 };

// The task's choice, shared by the task and its runs for the task's whole life: an edit stores
// a new one, and every new client reads it once.
class ProxySetting {
 public:
  explicit ProxySetting(ProxyMode mode = ProxyMode::Follow) : mode_(mode) {}
  ProxyMode mode() const { return mode_.load(std::memory_order_relaxed); }
  void set(ProxyMode mode) { mode_.store(mode, std::memory_order_relaxed); }

 private:
  std::atomic<ProxyMode> mode_;
};

// A TCP relay follows the process-wide v1 switch unless the task chose.
inline ProxyHeader tcpProxyHeader(ProxyMode mode, bool processWideV1) {
  switch (mode) {
    case ProxyMode::V1:
      return ProxyHeader::V1;
    case ProxyMode::V2:
      return ProxyHeader::V2;
    case ProxyMode::Off:
      return ProxyHeader::None;
    case ProxyMode::Follow:
      break;
  }
  return processWideV1 ? ProxyHeader::V1 : ProxyHeader::None;
}

// Datagrams get v2 only: v1 has no form for them.
inline ProxyHeader udpProxyHeader(ProxyMode mode) {
  return mode == ProxyMode::V2 ? ProxyHeader::V2 : ProxyHeader::None;
}

}  // namespace pf
