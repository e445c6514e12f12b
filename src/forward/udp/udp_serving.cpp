#include "forward/udp/udp_serving.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstring>

#include "common/error_text.h"
#include "common/time_text.h"
#include "forward/closing_ports.h"
#include "forward/slots.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// bad_descriptor comes from using a socket after its close, operation_aborted from a wait that was
// pending when it closed.
bool closedOnPurpose(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted;
}

}  // namespace

std::string udpClientText(const sockaddr* address, std::size_t length) {
  udp::endpoint endpoint;
  if (length > endpoint.capacity()) return "?";
  std::memcpy(endpoint.data(), address, length);
  // The copy fills in the raw bytes; resize then sets their length and would throw beyond the
  // capacity, which the check above rules out.
  endpoint.resize(length);
  auto ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), endpoint.port());
  return fmt::format("{}:{}", ip.to_string(), endpoint.port());
}

Failure checkUdpPortFree(const std::string& address, std::uint16_t port) {
  // Comes before the probe, as a listener of this process that is still closing would make the
  // port look taken. The bind below decides, however the wait ended.
  ClosingPorts::waitIdle(port, std::chrono::seconds(2));
  asio::io_context io;
  udp::socket probe(io);
  error_code ec;
  probe.open(udp::v4(), ec);
  if (!ec) probe.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) return listenErrorText("udp", address, "bind", ec);
  // The probe socket closes as it leaves scope, which frees the port for the real listeners.
  return std::nullopt;
}

void noteSessionCreated(TaskRuntime& rt, const std::string& client) {
  auto created = rt.noteUdpSessionMade();
  rt.console().log(LogLevel::Debug, "[{}] 新建UDP会话: {} -> {} (已创建: {})", rt.config().name, client,
                 rt.config().firstTarget, created);
}

void noteSessionReused(TaskRuntime& rt, const std::string& client) {
  // Runs per datagram that finds its session, not per client, so this number grows with traffic.
  auto reused = rt.noteUdpSessionReused();
  rt.console().log(LogLevel::Debug, "[{}] 复用UDP会话: {} -> {} (已复用: {})", rt.config().name, client,
                 rt.config().firstTarget, reused);
}

void noteSessionTimedOut(TaskRuntime& rt, const std::string& client) {
  rt.console().log(LogLevel::Debug, "[{}] UDP会话超时: {} (无响应超过 {})", rt.config().name, client,
                 formatDuration(rt.config().udpReadTimeout));
}

void noteSessionEnded(TaskRuntime& rt, const std::string& client, std::chrono::steady_clock::time_point created) {
  releaseSlot(*rt.traffic(), rt.connections(), false);
  rt.console().log(LogLevel::Debug, "[{}] UDP会话结束: {} (生命周期: {})", rt.config().name, client,
                 formatDuration(roundToMillisecond(std::chrono::steady_clock::now() - created)));
}

void noteSessionsExpired(TaskRuntime& rt, int count) {
  // A sweep that removed nothing prints nothing.
  if (count > 0) rt.console().log(LogLevel::Debug, "[{}] UDP会话清理: {}个过期会话", rt.config().name, count);
}

void noteNewClientRefused(TaskRuntime& rt) {
  rt.log(fmt::format("⚠️ [{}] UDP连接被拒绝: 达到最大连接数", rt.config().name));
}

void noteDialFailed(TaskRuntime& rt, const std::string& why) {
  rt.console().log(LogLevel::Error, "[{}] UDP拨号失败: {}", rt.config().name, why);
}

void noteReplyReadFailed(TaskRuntime& rt, const error_code& ec) {
  rt.console().log(LogLevel::Error, "[{}] UDP读取响应失败: {}", rt.config().name, errorText(ec));
}

void noteWriteBackFailed(TaskRuntime& rt, const error_code& ec) {
  if (closedOnPurpose(ec)) return;
  rt.console().log(LogLevel::Error, "[{}] UDP写回客户端失败: {}", rt.config().name, errorText(ec));
}

void noteTargetWriteFailed(TaskRuntime& rt, const error_code& ec) {
  if (ec == asio::error::bad_descriptor) return;
  rt.console().log(LogLevel::Error, "[{}] UDP写入目标失败: {}", rt.config().name, errorText(ec));
}

void noteOffloadRefused(TaskRuntime& rt, const error_code& ec) {
  if (!rt.firstUdpOffloadRefusal()) return;
  rt.console().log(LogLevel::Warn, "[{}] UDP分段卸载不可用，改为逐个收发数据报: {}", rt.config().name, errorText(ec));
}

void noteReceiveEnded(TaskRuntime& rt, const error_code& ec) {
  if (!rt.firstUdpReadError()) return;
  rt.console().log(LogLevel::Error, "[{}] UDP读取失败: {}", rt.config().name, errorText(ec));
}

}  // namespace pf
