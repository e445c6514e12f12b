#include "forward/udp/datagram_batch.h"

#include "common/port_claim.h"

namespace pf {

namespace asio = boost::asio;
using boost::system::error_code;

std::size_t receiveWaiting(asio::ip::udp::socket& socket, std::byte* scratch, ReceivedBatch& batch, error_code& ec) {
  std::size_t count = 0;
  for (std::size_t attempt = 0; attempt < 4 * kBatch && count < kBatch; ++attempt) {
    error_code rec;
    std::size_t n = socket.receive_from(asio::buffer(scratch + count * kMaxDatagram, kMaxDatagram),
                                        batch.from[count], 0, rec);
    if (rec == asio::error::would_block) break;
    // A datagram too large for the buffer is cut; one the system refused to deliver (an ICMP
    // report of an earlier send) is no reason to stop listening.
    if (rec == asio::error::message_size || rec == asio::error::connection_reset) continue;
    if (rec) {
      if (count == 0) ec = rec;
      break;
    }
    batch.size[count++] = n;
  }
  return count;
}

std::size_t sendWithoutWaiting(asio::ip::udp::socket& socket, const std::array<asio::const_buffer, kBatch>& datagrams,
                               std::size_t count, error_code& ec) {
  std::size_t sent = 0;
  for (; sent < count; ++sent) {
    error_code sec;
    socket.send(datagrams[sent], 0, sec);
    if (sec == asio::error::would_block) break;
    if (sec) {
      ec = sec;
      break;
    }
  }
  return sent;
}

bool datagramWaiting(asio::ip::udp::socket& socket) {
  error_code ec;
  return socket.available(ec) > 0;
}

void askForReceiveBuffer(asio::ip::udp::socket& socket, int bytes) {
  error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(bytes), ignored);
}

// Windows has no way to spread one port's datagrams over several sockets.
std::size_t udpListenerCount(std::size_t) { return 1; }

void shareListenPort(asio::ip::udp::socket& socket, error_code& ec) { claimListenPort(socket, false, ec); }

}  // namespace pf
