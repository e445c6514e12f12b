#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace pf {

// The connection a streamed answer owns while it runs, whether it came over plain TCP or TLS.
// The server makes one for each stream; the stream sees only these four calls.
class StreamConnection {
 public:
  virtual ~StreamConnection() = default;
  // The executor the connection's operations run on.
  virtual boost::asio::any_io_executor executor() = 0;
  // Writes one chunk of the streamed answer; false when the connection failed.
  virtual boost::asio::awaitable<bool> writeChunk(std::string_view data) = 0;
  // Returns once the peer has closed the connection, it failed, or `cancel` was called.
  virtual boost::asio::awaitable<void> waitUntilPeerCloses() = 0;
  // Ends every operation still waiting on the connection.
  virtual void cancel() = 0;
};

}  // namespace pf
