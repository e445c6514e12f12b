#include "forward/proxy/proxy_v2.h"

#include <gtest/gtest.h>

#include <string>

#include "forward/proxy/proxy_mode.h"

namespace pf {
namespace {

using boost::asio::ip::make_address;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

constexpr const char* kPreamble = "0d0a0d0a000d0a515549540a21";

struct Case {
  ProxyTransport transport;
  const char* sourceIp;
  std::uint16_t sourcePort;
  const char* destinationIp;
  std::uint16_t destinationPort;
  std::string expected;  // after the signature and the version byte; "" for no header
};

// Catches a wrong family or transport byte, a wrong length, addresses or ports in host order or
// swapped, a mapped IPv4 client sent as IPv6, or a destination left in the other family.
TEST(ProxyV2Test, WritesTheHeaderReceiversParse) {
  const Case cases[] = {
      {ProxyTransport::Stream, "10.0.0.2", 40000, "10.0.0.1", 9000, "11000c0a0000020a0000019c402328"},
      {ProxyTransport::Datagram, "10.0.0.2", 40000, "10.0.0.1", 9000, "12000c0a0000020a0000019c402328"},
      {ProxyTransport::Stream, "::ffff:127.0.0.2", 1, "::ffff:127.0.0.1", 65535, "11000c7f0000027f0000010001ffff"},
      // An IPv4 client on a listener reached at a mapped address: both go as IPv4.
      {ProxyTransport::Stream, "127.0.0.2", 258, "::ffff:127.0.0.1", 772, "11000c7f0000027f00000101020304"},
      {ProxyTransport::Stream, "2001:db8::1", 40000, "2001:db8::2", 9000,
       "21002420010db800000000000000000000000120010db80000000000000000000000029c402328"},
      {ProxyTransport::Datagram, "::1", 5353, "::1", 53,
       "2200240000000000000000000000000000000100000000000000000000000000000001"
       "14e90035"},
      // A true IPv6 client and an IPv4 destination: the destination is mapped into IPv6.
      {ProxyTransport::Stream, "2001:db8::1", 1, "10.0.0.1", 2,
       "21002420010db800000000000000000000000100000000000000000000ffff0a00000100010002"},
      // An IPv4 client cannot stand beside a true IPv6 destination.
      {ProxyTransport::Stream, "10.0.0.2", 1, "2001:db8::2", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sourceIp) + " -> " + c.destinationIp);
    const std::string header = buildProxyV2Header(c.transport, {make_address(c.sourceIp), c.sourcePort},
                                                  {make_address(c.destinationIp), c.destinationPort});
    if (c.expected.empty()) {
      EXPECT_EQ(header, "");
      continue;
    }
    EXPECT_EQ(hex(header), kPreamble + c.expected);
    EXPECT_EQ(header.size(), 16 + (static_cast<unsigned char>(header[14]) << 8 | static_cast<unsigned char>(header[15])));
    EXPECT_LE(header.size(), kProxyV2MaxHeader);
  }
}

// Catches a task's choice read wrongly: v1 for datagrams, the process-wide switch overriding a
// task that chose, or a task that follows ignoring it.
TEST(ProxyV2Test, TaskChoiceDecidesTheHeaderOfEachSide) {
  struct Row {
    ProxyMode mode;
    bool processWide;
    ProxyHeader tcp;
    ProxyHeader udp;
  };
  const Row rows[] = {
      {ProxyMode::Follow, false, ProxyHeader::None, ProxyHeader::None},
      {ProxyMode::Follow, true, ProxyHeader::V1, ProxyHeader::None},
      {ProxyMode::Off, true, ProxyHeader::None, ProxyHeader::None},
      {ProxyMode::V1, false, ProxyHeader::V1, ProxyHeader::None},
      {ProxyMode::V2, false, ProxyHeader::V2, ProxyHeader::V2},
      {ProxyMode::V2, true, ProxyHeader::V2, ProxyHeader::V2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.mode) * 10 + r.processWide);
    EXPECT_EQ(tcpProxyHeader(r.mode, r.processWide), r.tcp);
    EXPECT_EQ(udpProxyHeader(r.mode), r.udp);
  }
}

}  // namespace
}  // namespace pf
