#pragma once
#include <boost/asio/ip/address.hpp>
#include <vector>

namespace pf {

struct InterfaceAddress {
  boost::asio::ip::address address;
  bool hasNetmask = false;
};

// The addresses of this machine's network interfaces, in the order the system lists them;
// empty when they cannot be read.
std::vector<InterfaceAddress> interfaceAddresses();

}  // namespace pf
