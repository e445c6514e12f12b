#pragma once
// How a task's dials choose the target they begin with.
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pf {

// Tasks, the API and the task file name them "roundrobin", "failover", "leastconn" and
// "sourcehash"; round robin is the default and is never written.
enum class Balance : std::uint8_t { RoundRobin, Failover, LeastConn, SourceHash };
const char* balanceName(Balance balance);
std::optional<Balance> parseBalance(std::string_view name);

inline constexpr const char* kMsgInvalidBalance = "负载均衡策略无效";

// The policy a task's runs follow: an edit changes it at any time, a dial reads it once per new
// client. The task and each of its runs share it.
class TaskBalance {
 public:
  Balance get() const { return policy_.load(std::memory_order_relaxed); }
  void set(Balance balance) { policy_.store(balance, std::memory_order_relaxed); }

 private:
  std::atomic<Balance> policy_{Balance::RoundRobin};
};

// A client's address as the source hash sees it: the IP alone, an IPv4-mapped one as IPv4.
std::uint64_t clientKey(const boost::asio::ip::address& client);

// The rendezvous pick: the index of the target `client` weighs most on among those `down`
// does not skip; `targets.size()` when it skips all. A client keeps its target while that
// target is up, and only the clients of a target that goes move.
template <typename Down>
std::size_t pickByHash(std::uint64_t client, const std::vector<std::string>& targets, Down down);

// The target with the fewest open connections among those `down` does not skip, looking
// from `cursor` on so that ties follow the rotation; `cursor` when it skips all.
template <typename Loads, typename Down>
std::size_t pickLeastLoaded(const Loads& loads, std::size_t cursor, std::size_t count, Down down);

// A target's weight for a client in the rendezvous pick.
std::uint64_t rendezvousWeight(std::uint64_t client, const std::string& target);

template <typename Down>
std::size_t pickByHash(std::uint64_t client, const std::vector<std::string>& targets, Down down) {
  std::size_t best = targets.size();
  std::uint64_t bestWeight = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (down(i)) continue;
    const std::uint64_t weight = rendezvousWeight(client, targets[i]);
    if (best == targets.size() || weight > bestWeight) {
      best = i;
      bestWeight = weight;
    }
  }
  return best;
}

template <typename Loads, typename Down>
std::size_t pickLeastLoaded(const Loads& loads, std::size_t cursor, std::size_t count, Down down) {
  std::size_t best = count;
  std::int64_t fewest = 0;
  for (std::size_t step = 0; step < count; ++step) {
    const std::size_t i = (cursor + step) % count;
    if (down(i)) continue;
    const std::int64_t open = loads.openAt(i);
    if (best == count || open < fewest) {
      best = i;
      fewest = open;
    }
  }
  return best == count ? cursor : best;
}

}  // namespace pf
