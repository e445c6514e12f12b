#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"

struct sockaddr;

namespace pf {

// A task's allow and deny lists as the operator typed them (each entry trimmed), in their order.
struct AccessLists {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool empty() const { return allow.empty() && deny.empty(); }
  bool operator==(const AccessLists&) const = default;
};

// The most entries one list may hold.
inline constexpr std::size_t kMaxAccessEntries = 10'000;

// Addresses as merged, sorted ranges, IPv4 as 32-bit and IPv6 as 128-bit numbers, so that a
// lookup is one binary search however long the list.
class AddressRanges {
 public:
  struct V6 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    auto operator<=>(const V6&) const = default;
  };
  void addV4(std::uint32_t first, std::uint32_t last);
  void addV6(V6 first, V6 last);
  // Sorts and merges what was added; once, before any lookup.
  void seal();
  bool containsV4(std::uint32_t address) const;
  bool containsV6(V6 address) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
  std::vector<std::pair<V6, V6>> v6_;
};

// The matcher of a task's lists: deny wins, and a non-empty allow list admits only its members.
// An IPv4-mapped IPv6 address is matched as the IPv4 address it carries. Immutable once built.
class AccessList {
 public:
  struct Built {
    std::shared_ptr<const AccessList> list;  // null when `refusal` says why not
    Failure refusal;
  };
  // Parses every entry: an IPv4 or IPv6 address, or a CIDR block of either.
  static Built build(const AccessLists& lists);

  // `address`: a sockaddr_in or sockaddr_in6; any other family is refused.
  bool admits(const sockaddr* address) const;
  bool admitsV4(std::uint32_t address) const;
  bool admitsV6(AddressRanges::V6 address) const;

 private:
  AddressRanges allow_;
  AddressRanges deny_;
  bool allowAll_ = true;
};

// The text refusing the lists (too many entries or a bad one), or nullopt.
Failure checkAccessLists(const AccessLists& lists);

}  // namespace pf
