#include "forward/client_counts.h"

#include <cstring>

namespace pf {

ClientKey clientKeyOf(const boost::asio::ip::address& address) {
  ClientKey key;
  if (address.is_v4()) {
    key.bytes = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
  } else {
    key.bytes = address.to_v6().to_bytes();
  }
  return key;
}

std::string clientKeyText(const ClientKey& key) {
  const boost::asio::ip::address_v6 address(key.bytes);
  if (address.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address).to_string();
  return address.to_string();
}

std::size_t ClientCounts::KeyHash::operator()(const ClientKey& key) const {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.bytes.data(), sizeof high);
  std::memcpy(&low, key.bytes.data() + sizeof high, sizeof low);
  // splitmix64's finaliser: IPv4 keys differ in a few low bytes only.
  std::uint64_t x = low ^ (high * 0x9E3779B97F4A7C15ULL);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

bool ClientCounts::tryTake(const ClientKey& key, std::int32_t limit) {
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.counts.find(key);
  if (it == shard.counts.end()) {
    if (limit <= 0) return false;
    shard.counts.emplace(key, 1);
    return true;
  }
  if (it->second >= limit) return false;
  ++it->second;
  return true;
}

void ClientCounts::give(const ClientKey& key) {
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.counts.find(key);
  if (it == shard.counts.end()) return;
  if (--it->second <= 0) shard.counts.erase(it);
}

std::int32_t ClientCounts::countOf(const ClientKey& key) const {
  const Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.counts.find(key);
  return it == shard.counts.end() ? 0 : it->second;
}

std::size_t ClientCounts::addresses() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.counts.size();
  }
  return n;
}

}  // namespace pf
