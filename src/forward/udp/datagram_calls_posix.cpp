#include "forward/udp/datagram_calls.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "forward/udp/udp_serving.h"

namespace pf {

namespace {

// A burst of new clients arrives before the loop can take it: a privileged process may go
// past the system's cap (net.core.rmem_max, often about 200 KiB); otherwise the kernel grants
// what the cap allows.
void askForReceiveBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int failWith(int fd) {
  const int error = errno;
  ::close(fd);
  return -error;
}

}  // namespace

long receiveDatagrams(int fd, std::byte* scratch, DatagramsIn& in) {
  // Filled in place for each call; the address slots are left for the kernel to write, so a
  // batch costs no zeroing of them.
  std::array<mmsghdr, kBatch> messages;
  std::array<iovec, kBatch> iovecs;
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovecs[i] = iovec{scratch + i * kMaxDatagram, kMaxDatagram};
    messages[i].msg_hdr = msghdr{};
    messages[i].msg_hdr.msg_iov = &iovecs[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &in.from[i];
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  int count;
  do {
    count = ::recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
  for (int i = 0; i < count; ++i) {
    in.fromLength[i] = messages[i].msg_hdr.msg_namelen;
    in.size[i] = messages[i].msg_len;
  }
  return count;
}

long sendDatagrams(int fd, const DatagramOut* datagrams, std::size_t count) {
  std::array<mmsghdr, kBatch> messages{};
  std::array<std::array<iovec, 2>, kBatch> iovecs{};
  if (count > kBatch) count = kBatch;
  for (std::size_t i = 0; i < count; ++i) {
    const DatagramOut& d = datagrams[i];
    std::size_t parts = 0;
    if (d.headSize > 0) iovecs[i][parts++] = iovec{const_cast<std::byte*>(d.head), d.headSize};
    iovecs[i][parts++] = iovec{const_cast<std::byte*>(d.data), d.size};
    messages[i].msg_hdr.msg_iov = iovecs[i].data();
    messages[i].msg_hdr.msg_iovlen = parts;
  }
  int sent;
  do {
    sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
  return sent;
}

int openUdpListener(std::uint16_t port, const char*& step) {
  step = "socket";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // Every worker's listener joins the port, and the kernel keeps each client on one of them.
  const int on = 1;
  step = "setsockopt";
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return failWith(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  step = "bind";
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failWith(fd);
  askForReceiveBuffer(fd, kUdpSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kUdpSocketBuffer, sizeof kUdpSocketBuffer);
  return fd;
}

int openUdpSession(const sockaddr* address, socklen_t length) {
  const int fd = ::socket(address->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (::connect(fd, address, length) != 0) return failWith(fd);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUdpSocketBuffer, sizeof kUdpSocketBuffer);
  return fd;
}

}  // namespace pf
