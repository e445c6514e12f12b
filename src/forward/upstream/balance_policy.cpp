#include "forward/upstream/balance_policy.h"

namespace pf {

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t fnv(std::uint64_t hash, const unsigned char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) hash = (hash ^ data[i]) * kFnvPrime;
  return hash;
}

// FNV alone spreads close inputs (neighbouring addresses, ports) poorly: a final mix does.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

const char* balanceName(Balance balance) {
  switch (balance) {
    case Balance::Failover:
      return "failover";
    case Balance::LeastConn:
      return "leastconn";
    case Balance::SourceHash:
      return "sourcehash";
    case Balance::RoundRobin:
      break;
  }
  return "roundrobin";
}

std::optional<Balance> parseBalance(std::string_view name) {
  for (Balance b : {Balance::RoundRobin, Balance::Failover, Balance::LeastConn, Balance::SourceHash}) {
    if (name == balanceName(b)) return b;
  }
  return std::nullopt;
}

std::uint64_t clientKey(const boost::asio::ip::address& client) {
  if (client.is_v4()) {
    const auto bytes = client.to_v4().to_bytes();
    return mix(fnv(kFnvOffset, bytes.data(), bytes.size()));
  }
  const auto v6 = client.to_v6();
  if (v6.is_v4_mapped()) return clientKey(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  return mix(fnv(kFnvOffset, bytes.data(), bytes.size()));
}

std::uint64_t rendezvousWeight(std::uint64_t client, const std::string& target) {
  const std::uint64_t t = fnv(kFnvOffset, reinterpret_cast<const unsigned char*>(target.data()), target.size());
  return mix(client ^ mix(t));
}

}  // namespace pf
