/*
 * Builds the PROXY protocol v1 line that gives an upstream the two ends of a client's connection.
 * Both endpoints must hold IP addresses, or the result is an empty string; the addresses then
 * become text, and that text decides the protocol word.
 */
#include "forward/tcp/proxy_header.h"

#include <fmt/format.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <array>
#include <cstdint>

namespace pf {
namespace {

bool holdsIpAddress(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto family = endpoint.data()->sa_family;
  return family == AF_INET || family == AF_INET6;
}

std::string formatV6(const boost::asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  // The first longest run of two or more zero groups becomes "::"; a lone zero stays.
  std::size_t runStart = groups.size();
  std::size_t runLength = 1;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The scan restarts inside a run already measured, but such a tail is shorter and cannot
    // replace it.
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    if (j - i > runLength) {
      runStart = i;
      runLength = j - i;
    }
  }
  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == runStart) {
      text += "::";
      // The loop's own increment covers the last group: for zeros in groups 2 to 6, i becomes 6
      // here and then 7.
      i += runLength - 1;
      continue;
    }
    // The group after "::" needs no colon of its own. Without a run the sum is 8 + 1 = 9, which i
    // never reaches.
    if (i > 0 && i != runStart + runLength) text += ':';
    text += fmt::format("{:x}", groups[i]);
  }
  return text;
}

// Dotted quad for IPv4, also when held in IPv6 form; otherwise shortened IPv6 without a scope.
std::string formatHeaderAddress(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  return formatV6(v6);
}

}  // namespace

std::string buildProxyV1Header(const boost::asio::ip::tcp::endpoint& source,
                               const boost::asio::ip::tcp::endpoint& destination) {
  if (!holdsIpAddress(source) || !holdsIpAddress(destination)) return {};
  const std::string sourceText = formatHeaderAddress(source.address());
  const std::string destinationText = formatHeaderAddress(destination.address());
  // An IPv4 client held in IPv6 form is dotted text by now, so it gets TCP4.
  const char* word = sourceText.find(':') == std::string::npos ? "TCP4" : "TCP6";
  return fmt::format("PROXY {} {} {} {} {}\r\n", word, sourceText, destinationText, source.port(),
                     destination.port());
}

}  // namespace pf
