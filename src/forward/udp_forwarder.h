#pragma once
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/failure.h"
#include "forward/task_runtime.h"

namespace pf {

// One client address's session: its own socket connected to the chosen target.
struct UDPSession {
  explicit UDPSession(boost::asio::ip::udp::socket socket) : conn(std::move(socket)) {}
  boost::asio::ip::udp::socket conn;
  boost::asio::ip::udp::endpoint client;
  std::string clientText;
  std::chrono::steady_clock::time_point lastActive;
  std::chrono::steady_clock::time_point createTime;
};

// The UDP side of a task on one worker: a listening socket (joined with the other
// workers' through SO_REUSEPORT, so one client always lands on the same one) and the
// sessions of the clients it receives. Touched only on its worker's thread.
struct UdpShard {
  UdpShard(boost::asio::io_context& io) : socket(io), cleaner(io) {}
  boost::asio::ip::udp::socket socket;
  boost::asio::steady_timer cleaner;
  std::unordered_map<std::string, std::shared_ptr<UDPSession>> sessions;
  std::unique_ptr<std::byte[]> scratch;  // receive batch, made on the first datagram
};

// Opens the task's UDP listeners (IPv4) and starts receiving. Returns the error text, or nullopt.
Failure startUDPForwarder(const std::shared_ptr<TaskRuntime>& runtime);

// Closes the shard's listener on its worker; its loop then ends and closes its sessions.
void closeUdpShard(const std::shared_ptr<UdpShard>& shard, std::uint16_t port);

}  // namespace pf
