#include "forward/udp/udp_proxy_head.h"

#include <fmt/format.h>

#include "forward/loop/socket_calls.h"
#include "forward/proxy/proxy_v2.h"
#include "forward/tcp/tcp_serving.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#endif

namespace pf {

namespace {

using boost::asio::ip::udp;
using boost::system::error_code;

// The listener answers from any local address, so the address the client reached is the one
// the system sends to it from; a connected socket that sends nothing shows it.
udp::endpoint localAddressToward(const udp::endpoint& client, error_code& ec) {
  udp::endpoint local;
  const sock::Handle probe = ::socket(client.data()->sa_family, SOCK_DGRAM, 0);
  socklen_t length = static_cast<socklen_t>(local.capacity());
  if (probe == sock::kNoHandle ||
      ::connect(probe, client.data(), static_cast<socklen_t>(client.size())) != 0 ||
      ::getsockname(probe, local.data(), &length) != 0) {
    ec.assign(sock::lastError(), boost::system::system_category());
  } else {
    local.resize(static_cast<std::size_t>(length));
  }
  sock::closeHandle(probe);
  return local;
}

}  // namespace

UdpProxyHead udpProxyHeadFor(const TaskRuntime& rt, const udp::endpoint& client) {
  UdpProxyHead head;
  const ProxyMode mode = rt.config().proxySetting ? rt.config().proxySetting->mode() : ProxyMode::Follow;
  if (udpProxyHeader(mode) != ProxyHeader::V2) return head;
  error_code ec;
  const udp::endpoint local = localAddressToward(client, ec);
  if (!ec) {
    head.header = buildProxyV2Header(ProxyTransport::Datagram, {client.address(), client.port()},
                                     {local.address(), rt.port()});
  }
  if (head.header.empty()) {
    if (!ec) ec = boost::asio::error::address_family_not_supported;
    head.failure = proxySendFailure(rt, ec);
  }
  return head;
}

bool fitsWithHeader(TaskRuntime& rt, const std::string& header, std::size_t n) {
  if (header.size() + n <= kMaxProxiedDatagram) return true;
  if (auto dropped = rt.proxyOversize().note()) {
    rt.log(fmt::format("⚠️ [{}] UDP数据报加上PROXY协议头后超过 {} 字节，已丢弃 {} 个", rt.config().name,
                       kMaxProxiedDatagram, *dropped));
  }
  return false;
}

}  // namespace pf
