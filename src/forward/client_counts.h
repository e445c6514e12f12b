#pragma once
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pf {

// A client's address without its port, IPv4 in its IPv6-mapped form, so that an IPv4 client
// reaching a dual-stack listener counts as the same client as over IPv4.
struct ClientKey {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const ClientKey&) const = default;
};
ClientKey clientKeyOf(const boost::asio::ip::address& address);
// Dotted IPv4 for a mapped address, IPv6 text otherwise.
std::string clientKeyText(const ClientKey& key);

// How many places each client address holds, taken and given back from any worker. Sharded by
// address, each shard under its own lock; an address that holds nothing has no entry.
class ClientCounts {
 public:
  // Takes one place for `key` unless it holds `limit` already.
  bool tryTake(const ClientKey& key, std::int32_t limit);
  // Gives one place of `key` back; the caller took it.
  void give(const ClientKey& key);
  std::int32_t countOf(const ClientKey& key) const;
  // Addresses holding a place.
  std::size_t addresses() const;

 private:
  struct KeyHash {
    std::size_t operator()(const ClientKey& key) const;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<ClientKey, std::int32_t, KeyHash> counts;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shardOf(const ClientKey& key) { return shards_[KeyHash{}(key) % kShards]; }
  const Shard& shardOf(const ClientKey& key) const { return shards_[KeyHash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace pf
