#include "forward/proxy/proxy_v2.h"

#include <array>
#include <optional>

namespace pf {

namespace {

namespace ip = boost::asio::ip;

constexpr std::array<unsigned char, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Version 2 in the high nibble, command PROXY in the low one.
constexpr unsigned char kVersionProxy = 0x21;
constexpr unsigned char kFamilyInet = 0x10;
constexpr unsigned char kFamilyInet6 = 0x20;

std::optional<ip::address_v4> asV4(const ip::address& address) {
  if (address.is_v4()) return address.to_v4();
  if (address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return std::nullopt;
}

ip::address_v6 asV6(const ip::address& address) {
  if (address.is_v6()) return address.to_v6();
  return ip::make_address_v6(ip::v4_mapped, address.to_v4());
}

template <typename Bytes>
void append(std::string& out, const Bytes& bytes) {
  for (unsigned char b : bytes) out.push_back(static_cast<char>(b));
}

void appendPort(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

}  // namespace

std::string buildProxyV2Header(ProxyTransport transport, const ProxyEndpoint& source,
                               const ProxyEndpoint& destination) {
  const auto sourceV4 = asV4(source.address);
  const auto destinationV4 = asV4(destination.address);
  // An IPv4 client has no IPv6 address to stand beside a true IPv6 destination.
  if (sourceV4 && !destinationV4) return {};
  std::string header;
  header.reserve(kProxyV2MaxHeader);
  append(header, kSignature);
  header.push_back(static_cast<char>(kVersionProxy));
  const auto kind = static_cast<unsigned char>(transport);
  if (sourceV4) {
    header.push_back(static_cast<char>(kFamilyInet | kind));
    appendPort(header, 12);
    append(header, sourceV4->to_bytes());
    append(header, destinationV4->to_bytes());
  } else {
    header.push_back(static_cast<char>(kFamilyInet6 | kind));
    appendPort(header, 36);
    append(header, asV6(source.address).to_bytes());
    append(header, asV6(destination.address).to_bytes());
  }
  appendPort(header, source.port);
  appendPort(header, destination.port);
  return header;
}

}  // namespace pf
