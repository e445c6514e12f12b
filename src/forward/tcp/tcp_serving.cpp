#include "forward/tcp/tcp_serving.h"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>

#include "common/error_text.h"
#include "common/text.h"
#include "forward/relay/buffer_pool.h"
#include "forward/client_cap_gate.h"
#include "forward/closing_ports.h"
#include "forward/upstream/conn_pool.h"
#include "common/port_claim.h"
#include "forward/proxy/proxy_v2.h"
#include "forward/tcp/proxy_header.h"
#include "forward/slots.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::shared_ptr<tcp::acceptor> openListener(asio::io_context& io, unsigned short port, error_code& ec) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  acceptor->open(tcp::v6(), ec);
  if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    ec.clear();
    acceptor = std::make_shared<tcp::acceptor>(io);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor->open(tcp::v4(), ec);
  }
  if (!ec) claimListenPort(*acceptor, true, ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  // Accepted sockets inherit it on Linux, which saves a system call per client.
  if (!ec) {
    error_code ignored;
    acceptor->set_option(tcp::no_delay(true), ignored);
  }
  return acceptor;
}

bool holdsIpAddress(const tcp::endpoint& endpoint) {
  const auto family = endpoint.data()->sa_family;
  return family == AF_INET || family == AF_INET6;
}

}  // namespace

TaskListener openTaskListener(const TaskRuntime& rt) {
  TaskListener listener;
  const std::string address = "0.0.0.0:" + rt.config().listenPort;
  auto port = parsePort(rt.config().listenPort);
  if (!port) {
    listener.error = fmt::format("listen tcp {}: invalid port", address);
    return listener;
  }
  ClosingPorts::waitIdle(*port, std::chrono::seconds(2));
  error_code ec;
  listener.acceptor = openListener(rt.workers().at(0), *port, ec);
  if (!ec && *port == 0) port = listener.acceptor->local_endpoint(ec).port();
  if (ec) {
    listener.error = listenErrorText("tcp", address, "bind", ec);
    listener.acceptor.reset();
  }
  listener.port = *port;
  return listener;
}

bool admitClient(TaskRuntime& rt, const tcp::endpoint& source, ClientHold& hold) {
  // Before the slot: a client refused for its address takes none.
  if (!passesClientCap(rt, source.data(), source.size(), hold)) return false;
  if (tryAcquireSlot(*rt.traffic(), rt.config().maxConns, rt.connections(), true)) return true;
  hold.release();
  rt.log(fmt::format("⚠️ [{}] TCP连接被拒绝: 达到最大连接数", rt.config().name));
  return false;
}

RelayOptions relayOptions(TaskRuntime& rt, UpstreamOrigin origin, bool upstreamNoDelay) {
  RelayOptions options;
  options.upstream = origin;
  options.upstreamNoDelay = upstreamNoDelay;
  options.limiter = rt.config().rateLimiter.get();
  options.readTimeout = rt.config().tcpReadTimeout;
  options.buffers = &rt.buffers();
  return options;
}

ProxyHeader tcpProxyHeaderFor(const TaskRuntime& rt) {
  const RunConfig& config = rt.config();
  const ProxyMode mode = config.proxySetting ? config.proxySetting->mode() : ProxyMode::Follow;
  return tcpProxyHeader(mode, config.proxyProtocol);
}

ProxyLine proxyLineFor(const TaskRuntime& rt, ProxyHeader kind, const tcp::endpoint& source,
                       const tcp::endpoint& destination, const error_code& ec) {
  ProxyLine line;
  if (!ec && kind == ProxyHeader::V1) line.header = buildProxyV1Header(source, destination);
  if (!ec && kind == ProxyHeader::V2 && holdsIpAddress(source) && holdsIpAddress(destination)) {
    line.header = buildProxyV2Header(ProxyTransport::Stream, {source.address(), source.port()},
                                     {destination.address(), destination.port()});
  }
  // Without a true line the target would take the relay's bytes for the client's own, or
  // credit them to a wrong address: the relay is abandoned instead.
  if (line.header.empty()) line.failure = proxySendFailure(rt, ec ? ec : asio::error::address_family_not_supported);
  return line;
}

std::string proxySendFailure(const TaskRuntime& rt, const error_code& ec) {
  return fmt::format("⚠️ [{}] PROXY协议头发送失败: {}", rt.config().name, errorText(ec));
}

void finishRelay(const std::shared_ptr<TaskRuntime>& rt, const std::shared_ptr<Relay>& relay,
                 UpstreamOrigin origin) {
  rt->removeRelay(relay);
  relay->dropTargetLoad();
  RelayIo& io = relay->io();
  if (auto pool = origin != UpstreamOrigin::Dialled ? rt->connPool() : nullptr) {
    // An upstream that began with a PROXY line speaks for its first client only: another
    // client's line in mid-stream would corrupt what the target parses and have it credit the
    // new client's traffic to the old one. The pool still serves fresh dials. Closed or not,
    // the pool counts the connection as handed back.
    pool->putHandle(origin == UpstreamOrigin::Pooled ? sock::kNoHandle : io.releaseUpstream());
  }
  io.closeAll(relay->resetsClientAtEnd());
  releaseSlot(*rt->traffic(), rt->connections(), true);
  relay->clientHold().release();
}

void endRelay(const std::shared_ptr<void>& context, Relay& relay) {
  finishRelay(std::static_pointer_cast<TaskRuntime>(context), relay.shared_from_this(), relay.upstreamOrigin());
}

}  // namespace pf
