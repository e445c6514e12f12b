#include "forward/tcp/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include "socket_compat.h"

namespace pf {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

struct Case {
  const char* sourceIp;
  unsigned short sourcePort;
  const char* destinationIp;
  unsigned short destinationPort;
  std::string expected;
};

// Catches a wrong protocol word, addresses in a form targets do not parse (mapped IPv4 left in
// IPv6 form, uncompressed or scoped IPv6), swapped fields or a missing CR LF.
TEST(ProxyHeaderTest, WritesTheLineTargetsExpect) {
  const Case cases[] = {
      {"10.0.0.2", 40000, "10.0.0.1", 9000, "PROXY TCP4 10.0.0.2 10.0.0.1 40000 9000\r\n"},
      {"2001:db8::1", 40000, "10.0.0.1", 9000, "PROXY TCP6 2001:db8::1 10.0.0.1 40000 9000\r\n"},
      {"10.0.0.2", 40000, "2001:db8::2", 9000, "PROXY TCP4 10.0.0.2 2001:db8::2 40000 9000\r\n"},
      {"::ffff:192.168.1.5", 5000, "::ffff:10.0.0.1", 9000,
       "PROXY TCP4 192.168.1.5 10.0.0.1 5000 9000\r\n"},
      {"::ffff:192.168.1.5", 5000, "::", 9000, "PROXY TCP4 192.168.1.5 :: 5000 9000\r\n"},
      {"127.0.0.1", 0, "127.0.0.1", 65535, "PROXY TCP4 127.0.0.1 127.0.0.1 0 65535\r\n"},
      {"::1", 65535, "::1", 0, "PROXY TCP6 ::1 ::1 65535 0\r\n"},
      {"0.0.0.0", 1, "0.0.0.0", 2, "PROXY TCP4 0.0.0.0 0.0.0.0 1 2\r\n"},
      {"fe80::1%1", 1, "fe80::2%1", 2, "PROXY TCP6 fe80::1 fe80::2 1 2\r\n"},
      {"::1.2.3.4", 1, "::1", 2, "PROXY TCP6 ::102:304 ::1 1 2\r\n"},
      {"2001:DB8::ABCD", 1, "::1", 2, "PROXY TCP6 2001:db8::abcd ::1 1 2\r\n"},
      {"2001:0db8:00a0::0001", 1, "::1", 2, "PROXY TCP6 2001:db8:a0::1 ::1 1 2\r\n"},
      {"2001:db8:0:1:1:1:1:1", 1, "::1", 2, "PROXY TCP6 2001:db8:0:1:1:1:1:1 ::1 1 2\r\n"},
      {"1:0:0:2:0:0:3:4", 1, "::1", 2, "PROXY TCP6 1::2:0:0:3:4 ::1 1 2\r\n"},
      {"2001:0:0:1:0:0:0:1", 1, "::1", 2, "PROXY TCP6 2001:0:0:1::1 ::1 1 2\r\n"},
      {"0:0:0:0:0:fffe:1:2", 1, "1::", 2, "PROXY TCP6 ::fffe:1:2 1:: 1 2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sourceIp) + " -> " + c.destinationIp);
    const tcp::endpoint source(make_address(c.sourceIp), c.sourcePort);
    const tcp::endpoint destination(make_address(c.destinationIp), c.destinationPort);
    EXPECT_EQ(buildProxyV1Header(source, destination), c.expected);
  }
}

// Catches a header built from an endpoint that holds no IP address (it would be garbage).
TEST(ProxyHeaderTest, IsEmptyForAnEndpointWithoutAnIpAddress) {
  const tcp::endpoint ip(make_address("10.0.0.2"), 40000);
  tcp::endpoint other;
  other.data()->sa_family = AF_UNIX;
  EXPECT_EQ(buildProxyV1Header(other, ip), "");
  EXPECT_EQ(buildProxyV1Header(ip, other), "");
}

}  // namespace
}  // namespace pf
