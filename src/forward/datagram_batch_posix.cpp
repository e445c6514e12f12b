#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "forward/datagram_batch.h"

namespace pf {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// SO_REUSEPORT, which Asio has no option type for, in the form its set_option takes.
class ReusePort {
 public:
  explicit ReusePort(bool on) : value_(on ? 1 : 0) {}
  template <typename Protocol>
  int level(const Protocol&) const { return SOL_SOCKET; }
  template <typename Protocol>
  int name(const Protocol&) const { return SO_REUSEPORT; }
  template <typename Protocol>
  const int* data(const Protocol&) const { return &value_; }
  template <typename Protocol>
  std::size_t size(const Protocol&) const { return sizeof value_; }

 private:
  int value_;
};

}  // namespace

std::size_t receiveWaiting(asio::ip::udp::socket& socket, std::byte* scratch, ReceivedBatch& batch, error_code& ec) {
  // Filled in place for each call; the address slots are left for the kernel to write, so a
  // batch costs no zeroing of them.
  std::array<mmsghdr, kBatch> messages;
  std::array<iovec, kBatch> iovecs;
  std::array<sockaddr_storage, kBatch> addresses;
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovecs[i] = iovec{scratch + i * kMaxDatagram, kMaxDatagram};
    messages[i].msg_hdr = msghdr{};
    messages[i].msg_hdr.msg_iov = &iovecs[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &addresses[i];
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  int count;
  do {
    count = ::recvmmsg(socket.native_handle(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    auto& from = batch.from[i];
    const std::size_t length = std::min<std::size_t>(messages[i].msg_hdr.msg_namelen, from.capacity());
    std::memcpy(from.data(), &addresses[i], length);
    from.resize(length);
    batch.size[i] = messages[i].msg_len;
  }
  return static_cast<std::size_t>(count);
}

std::size_t sendWithoutWaiting(asio::ip::udp::socket& socket, const std::array<asio::const_buffer, kBatch>& datagrams,
                               std::size_t count, error_code& ec) {
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> iovecs{};
  for (std::size_t i = 0; i < count; ++i) {
    iovecs[i] = iovec{const_cast<void*>(datagrams[i].data()), datagrams[i].size()};
    messages[i].msg_hdr.msg_iov = &iovecs[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int sent = ::sendmmsg(socket.native_handle(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ec.assign(errno, boost::system::system_category());
    return 0;
  }
  return static_cast<std::size_t>(sent);
}

bool datagramWaiting(asio::ip::udp::socket& socket) {
  char probe;
  return ::recv(socket.native_handle(), &probe, 0, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// A burst of new clients arrives before the loop can take it: the listener asks for a large
// receive buffer. A privileged process may go past the system's cap (net.core.rmem_max, often
// about 200 KiB); otherwise the kernel grants what the cap allows.
void askForReceiveBuffer(asio::ip::udp::socket& socket, int bytes) {
  const int fd = socket.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::size_t udpListenerCount(std::size_t workers) { return workers; }

void shareListenPort(asio::ip::udp::socket& socket, error_code& ec) { socket.set_option(ReusePort(true), ec); }

}  // namespace pf
