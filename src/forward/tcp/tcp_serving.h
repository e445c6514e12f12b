#pragma once
// What accepting and relaying TCP clients does the same on every loop.
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "common/failure.h"
#include "forward/client_cap.h"
#include "forward/relay/relay.h"
#include "forward/task_runtime.h"

namespace pf {

// The task's listener, on every local address (IPv6 with IPv4 clients mapped in where the
// system has IPv6, IPv4 alone otherwise), bound and listening, once an earlier run's listener
// on the port has closed; `port` is the port it got (one the system chose for port 0).
struct TaskListener {
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  Failure error;  // "listen tcp 0.0.0.0:PORT: bind: …"
};
TaskListener openTaskListener(const TaskRuntime& rt);

// Takes a connection slot for a new client from `source`, and its place under the per-client
// cap into `hold` first; when the address, the task or the gateway is at its limit, logs the
// refusal and answers false (the caller closes the client).
bool admitClient(TaskRuntime& rt, const boost::asio::ip::tcp::endpoint& source, ClientHold& hold);

// The relay's options for the task and an upstream of `origin`.
RelayOptions relayOptions(TaskRuntime& rt, UpstreamOrigin origin, bool upstreamNoDelay);

// The PROXY header a new client's relay sends, by the task's choice as it is now.
ProxyHeader tcpProxyHeaderFor(const TaskRuntime& rt);

// The PROXY header of `kind` for a client, or the failure's log line when there can be no true one.
struct ProxyLine {
  std::string header;
  std::string failure;
};
ProxyLine proxyLineFor(const TaskRuntime& rt, ProxyHeader kind, const boost::asio::ip::tcp::endpoint& source,
                       const boost::asio::ip::tcp::endpoint& destination, const boost::system::error_code& ec);
// The log line of a PROXY line that could not be sent.
std::string proxySendFailure(const TaskRuntime& rt, const boost::system::error_code& ec);

// After a relay ended (or never started): hands an upstream of the pool back, closes the rest
// and gives the slot back. On the relay's loop.
void finishRelay(const std::shared_ptr<TaskRuntime>& rt, const std::shared_ptr<Relay>& relay,
                 UpstreamOrigin origin = UpstreamOrigin::Dialled);
// The same as a relay's end handler; the context is the run.
void endRelay(const std::shared_ptr<void>& context, Relay& relay);

}  // namespace pf
