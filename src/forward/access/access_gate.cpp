#include "forward/access/access_gate.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>

namespace pf {

namespace asio = boost::asio;

namespace {

// The client's address without its port; a mapped IPv6 address shows as the IPv4 one.
std::string addressText(const sockaddr* client) {
  asio::ip::tcp::endpoint endpoint;
  const std::size_t length =
      client->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(endpoint.data(), client, length);
  endpoint.resize(length);
  auto ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip.to_string();
}

void logLine(const TaskRuntime& rt, const RefusalLog::Line& line) {
  rt.log(fmt::format("🚫 [{}] 访问控制拒绝 {} 个连接 (最近: {})", rt.config().name, line.count,
                     line.lastAddress));
}

// The held refusals are told at the second's end by a timer on the run's Asio context, off the
// data path's loops.
void flushAt(const std::shared_ptr<TaskRuntime>& rt, RefusalLog::Clock::time_point when) {
  std::weak_ptr<TaskRuntime> run = rt;
  std::shared_ptr<TaskAccess> access = rt->config().access;
  asio::io_context& io = rt->workers().at(0);
  asio::post(io, [run, access, when, &io] {
    auto timer = std::make_shared<asio::steady_timer>(io, when);
    timer->async_wait([run, access, timer](const boost::system::error_code&) {
      auto line = access->refusals().flush(RefusalLog::Clock::now());
      if (auto rt = run.lock(); rt && line) logLine(*rt, *line);
    });
  });
}

}  // namespace

bool refuseByAccess(const std::shared_ptr<TaskRuntime>& rt, const sockaddr* client) {
  TaskAccess& access = *rt->config().access;
  if (access.admits(client)) return false;
  rt->traffic()->accessRefusals.fetch_add(1, std::memory_order_relaxed);
  RefusalLog::Noted noted = access.refusals().note(addressText(client), RefusalLog::Clock::now());
  if (noted.line) logLine(*rt, *noted.line);
  if (noted.flushAt) flushAt(rt, *noted.flushAt);
  return true;
}

}  // namespace pf
