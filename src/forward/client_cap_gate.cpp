#include "forward/client_cap_gate.h"

#include <fmt/format.h>

#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <optional>

#include "forward/refusal_lines.h"

namespace pf {

namespace {

std::optional<ClientKey> keyOf(const sockaddr* from, std::size_t length) {
  boost::asio::ip::udp::endpoint endpoint;
  if (length > endpoint.capacity()) return std::nullopt;
  std::memcpy(endpoint.data(), from, length);
  endpoint.resize(length);
  return clientKeyOf(endpoint.address());
}

std::string refusalText(const std::string& name, std::int32_t limit, const RefusalSummary::Line& line) {
  return fmt::format("⚠️ [{}] 单客户端连接数已达上限 ({})，拒绝 {} 个连接 (最近: {})", name, limit, line.count,
                     line.last);
}

}  // namespace

bool takeClientPlace(TaskRuntime& rt, const sockaddr* from, std::size_t length, ClientHold& hold) {
  const std::shared_ptr<ClientCap>& cap = rt.config().clientCap;
  auto key = keyOf(from, length);
  if (!key) return true;
  ClientCap::Admission admission = cap->admit(*key);
  if (!admission.refused) {
    hold = std::move(admission.hold);
    return true;
  }
  rt.traffic()->clientCapRefusals.fetch_add(1, std::memory_order_relaxed);
  logRefusal(rt, cap->refusals(), cap, clientKeyText(*key),
             [name = rt.config().name, limit = cap->limit()](const RefusalSummary::Line& line) {
               return refusalText(name, limit, line);
             });
  return false;
}

}  // namespace pf
