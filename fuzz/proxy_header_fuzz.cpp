// The PROXY v1 line builder. Each endpoint takes one byte of kind (IPv4, IPv6, IPv4-mapped
// IPv6, IPv6 with a scope, or a family that is no IP at all), its address bytes and a port.
// The line must have the protocol's shape and its fields must read back to the endpoints.
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "forward/tcp/proxy_header.h"
#include "fuzz_support.h"

namespace pf {
namespace {

namespace ip = boost::asio::ip;
using fuzz::check;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Drawn {
  ip::tcp::endpoint endpoint;
  bool isIp = true;
};

Drawn drawEndpoint(Bytes& in) {
  const std::uint8_t kind = in.next();
  const std::uint16_t port = static_cast<std::uint16_t>(in.next() << 8 | in.next());
  Drawn drawn;
  // Zero groups are what the shortening works on: bias the bytes towards them.
  auto sparseByte = [&](std::uint8_t mask) { return (mask & 1) ? std::uint8_t{0} : in.next(); };
  switch (kind % 5) {
    case 0: {
      ip::address_v4::bytes_type b;
      for (auto& x : b) x = in.next();
      drawn.endpoint = {ip::address_v4(b), port};
      break;
    }
    case 1:
    case 3: {
      ip::address_v6::bytes_type b;
      const std::uint8_t zeros = in.next();
      for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = sparseByte(static_cast<std::uint8_t>(zeros >> (i / 2)));
      }
      const unsigned long scope = kind % 5 == 3 ? in.next() + 1 : 0;
      drawn.endpoint = {ip::address_v6(b, scope), port};
      break;
    }
    case 2: {
      ip::address_v4::bytes_type b;
      for (auto& x : b) x = in.next();
      drawn.endpoint = {ip::make_address_v6(ip::v4_mapped, ip::address_v4(b)), port};
      break;
    }
    case 4: {
      // A socket address of another family, as a socket of another kind would report it.
      drawn.endpoint = {ip::address_v4::loopback(), port};
      drawn.endpoint.data()->sa_family = (in.next() & 1) ? AF_UNIX : AF_UNSPEC;
      drawn.isIp = false;
      break;
    }
  }
  return drawn;
}

// The shortened IPv6 form written from scratch: lowercase hex without leading zeros, the first
// longest run of two or more zero groups written "::".
std::string shortenedV6(const ip::address_v6& address) {
  auto b = address.to_bytes();
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = b[2 * i] << 8 | b[2 * i + 1];
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", g[i]);
    text += hex;
  }
  return text;
}

// The address as the line must carry it.
std::string expectedText(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  return shortenedV6(v6);
}

std::vector<std::string> splitSpaces(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    auto space = text.find(' ', start);
    fields.push_back(text.substr(start, space - start));
    if (space == std::string::npos) return fields;
    start = space + 1;
  }
}

// The address a field names, read back by the system's own parser.
ip::address readBack(const std::string& field, const std::string& line) {
  boost::system::error_code ec;
  auto address = ip::make_address(field, ec);
  check(!ec, "address field parses", line);
  return address;
}

// What the endpoint's address is once an IPv4-mapped form is taken as IPv4 and the scope dropped.
ip::address plain(const ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
    return ip::address_v6(v6.to_bytes());
  }
  return address;
}

}  // namespace
}  // namespace pf

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pf;
  Bytes in(data, size);
  Drawn source = drawEndpoint(in);
  Drawn destination = drawEndpoint(in);
  const std::string line = buildProxyV1Header(source.endpoint, destination.endpoint);
  if (!source.isIp || !destination.isIp) {
    check(line.empty(), "no line for an endpoint that holds no IP address", line);
    return 0;
  }
  check(line.starts_with("PROXY "), "line starts with PROXY", line);
  check(line.ends_with("\r\n"), "line ends with CR LF", line);
  check(line.size() <= 107, "line fits the protocol's 107 bytes", line);
  check(line.find_first_of("\r\n") == line.size() - 2, "one line only", line);

  auto fields = splitSpaces(line.substr(0, line.size() - 2));
  check(fields.size() == 6, "six fields separated by single spaces", line);
  const std::string sourceText = expectedText(source.endpoint.address());
  const std::string word = sourceText.find(':') == std::string::npos ? "TCP4" : "TCP6";
  check(fields[1] == word, "protocol word follows the source", line);
  check(fields[2] == sourceText, "source address text", line + " expected " + sourceText);
  check(fields[3] == expectedText(destination.endpoint.address()), "destination address text", line);
  check(readBack(fields[2], line) == plain(source.endpoint.address()), "source reads back", line);
  check(readBack(fields[3], line) == plain(destination.endpoint.address()), "destination reads back", line);
  check(fields[4] == std::to_string(source.endpoint.port()), "source port", line);
  check(fields[5] == std::to_string(destination.endpoint.port()), "destination port", line);
  return 0;
}
