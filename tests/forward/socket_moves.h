#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pf::test {

// Whether a connected socket can leave its event loop, as the connection pool needs to keep
// it. Windows allows it from 8.1 on; Wine does not, and there the pool closes what is handed
// back.
inline bool socketsCanChangeLoops() {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket socket(io);
  socket.connect(listener.local_endpoint());
  boost::system::error_code ec;
  auto handle = socket.release(ec);
  if (ec) return false;
  tcp::socket(io, tcp::v4(), handle).close();
  return true;
}
inline constexpr const char* kNoLoopChange = "this system cannot move a socket between event loops";

}  // namespace pf::test
