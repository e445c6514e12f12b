#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pf {

// IP-echo services that answer a GET of their root with the caller's address; asked in this order.
extern const std::vector<std::string> kPublicIpServices;

// Asks every service at once and returns the answer of the first one, in list order, that replied
// 200 with a body that trims to an IPv4 or IPv6 address. Returns once that is decided, and never
// later than `limit`; empty when no service answered usefully.
std::string getPublicIP(const std::vector<std::string>& urls = kPublicIpServices,
                        std::chrono::milliseconds limit = std::chrono::seconds(3));

// The first interface address, in the order the system lists them, that carries a netmask, is
// IPv4 and is not loopback, in dotted decimal; empty when there is none.
std::string getInterfaceIP();

// The public address, else the interface address, else empty.
std::string getLocalIP();

}  // namespace pf
