#include "forward/client_cap_gate.h"

#include <fmt/format.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <optional>

namespace pf {

namespace {

std::optional<ClientKey> keyOf(const sockaddr* from, std::size_t length) {
  boost::asio::ip::udp::endpoint endpoint;
  if (length > endpoint.capacity()) return std::nullopt;
  std::memcpy(endpoint.data(), from, length);
  endpoint.resize(length);
  return clientKeyOf(endpoint.address());
}

void writeLine(const TaskRuntime& rt, const ClientCap& cap, const RefusalSummary::Line& line) {
  rt.log(fmt::format("⚠️ [{}] 单客户端连接数已达上限 ({})，拒绝 {} 个连接 (最近: {})", rt.config().name, cap.limit(),
                     line.count, line.last));
}

// The refusals of the coming second go out together when it is over; the
// run is kept until then, so the last ones of a burst are written even after a stop.
void armFlush(TaskRuntime& rt, const std::shared_ptr<ClientCap>& cap, RefusalSummary::Clock::duration after) {
  auto timer = std::make_shared<boost::asio::steady_timer>(rt.workers().at(0), after);
  timer->async_wait([timer, cap, run = rt.shared_from_this()](const boost::system::error_code&) {
    if (auto line = cap->refusals().flush(RefusalSummary::Clock::now())) writeLine(*run, *cap, *line);
  });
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
  auto noted = cap->refusals().note(clientKeyText(*key), RefusalSummary::Clock::now());
  if (noted.now) writeLine(rt, *cap, *noted.now);
  if (noted.flushAfter) armFlush(rt, cap, *noted.flushAfter);
  return false;
}

}  // namespace pf
