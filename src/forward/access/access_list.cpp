#include "forward/access/access_list.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <optional>

namespace pf {

namespace asio = boost::asio;
using V6 = AddressRanges::V6;

namespace {

template <typename T>
void mergeRanges(std::vector<std::pair<T, T>>& ranges, T (*next)(T)) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<T, T>> merged;
  for (const auto& range : ranges) {
    // Adjacent ranges join too (a range ending at the top address already holds what follows).
    if (!merged.empty() &&
        (range.first <= merged.back().second || range.first == next(merged.back().second))) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  ranges = std::move(merged);
}

std::uint32_t nextV4(std::uint32_t a) { return a + 1; }
V6 nextV6(V6 a) { return a.lo == ~std::uint64_t{0} ? V6{a.hi + 1, 0} : V6{a.hi, a.lo + 1}; }

template <typename T>
bool inRanges(const std::vector<std::pair<T, T>>& ranges, T address) {
  // The last range starting at or below the address is the only one that may hold it.
  auto it =
      std::upper_bound(ranges.begin(), ranges.end(), address,
                       [](const T& a, const std::pair<T, T>& range) { return a < range.first; });
  return it != ranges.begin() && address <= std::prev(it)->second;
}

V6 v6Of(const unsigned char* bytes) {
  V6 value;
  for (int i = 0; i < 8; ++i) value.hi = value.hi << 8 | bytes[i];
  for (int i = 8; i < 16; ++i) value.lo = value.lo << 8 | bytes[i];
  return value;
}

bool isMapped(V6 a) { return a.hi == 0 && (a.lo >> 32) == 0xffff; }

// The host bits below a prefix of `bits`, as a mask.
std::uint64_t lowMask(int bits) {
  return bits >= 64 ? ~std::uint64_t{0} : bits <= 0 ? 0 : (std::uint64_t{1} << bits) - 1;
}

// Dotted-quad IPv4 only: four decimal parts without leading zeros. Windows' own parser would also
// take "10.0.0" or "10.1" as addresses.
std::optional<std::uint32_t> parseV4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t at = 0;
  while (parts < 4) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::size_t digits = end - at;
    if (digits == 0 || digits > 3 || (digits > 1 && text[at] == '0')) return std::nullopt;
    std::uint32_t part = 0;
    for (std::size_t i = at; i < end; ++i)
      part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
    if (part > 255) return std::nullopt;
    value = value << 8 | part;
    ++parts;
    if (parts < 4 && (end >= text.size() || text[end] != '.')) return std::nullopt;
    at = end + 1;
    if (parts == 4 && end != text.size()) return std::nullopt;
  }
  return value;
}

// One entry, parsed: false when it is no address or block.
bool addEntry(std::string_view entry, AddressRanges& ranges) {
  if (entry.empty() || entry.find_first_of(" \t%[]") != std::string_view::npos) return false;
  const std::size_t slash = entry.find('/');
  const std::string address(entry.substr(0, slash));
  int prefix = -1;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return false;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
    }
  }
  if (address.find(':') == std::string::npos) {
    const auto value = parseV4(address);
    if (!value || prefix > 32) return false;
    const std::uint32_t host = static_cast<std::uint32_t>(lowMask(32 - (prefix < 0 ? 32 : prefix)));
    ranges.addV4(*value & ~host, *value | host);
    return true;
  }
  boost::system::error_code ec;
  const asio::ip::address_v6 v6 = asio::ip::make_address_v6(address, ec);
  if (ec || prefix > 128) return false;
  if (prefix < 0) prefix = 128;
  const auto bytes = v6.to_bytes();
  const V6 value = v6Of(bytes.data());
  // A mapped block is an IPv4 block: mapped clients are matched as IPv4.
  if (isMapped(value) && prefix >= 96) {
    const std::uint32_t host = static_cast<std::uint32_t>(lowMask(128 - prefix));
    const auto low = static_cast<std::uint32_t>(value.lo);
    ranges.addV4(low & ~host, low | host);
    return true;
  }
  const std::uint64_t hostHi = lowMask(64 - prefix);
  const std::uint64_t hostLo = lowMask(128 - prefix);
  ranges.addV6(V6{value.hi & ~hostHi, value.lo & ~hostLo},
               V6{value.hi | hostHi, value.lo | hostLo});
  return true;
}

Failure badEntry(std::string_view entry) { return fmt::format("访问列表条目无效: {}", entry); }

Failure addList(const std::vector<std::string>& entries, AddressRanges& ranges) {
  if (entries.size() > kMaxAccessEntries)
    return fmt::format("访问列表条目过多: {} 条（每个列表最多 {} 条）", entries.size(),
                       kMaxAccessEntries);
  for (const std::string& entry : entries) {
    if (!addEntry(entry, ranges)) return badEntry(entry);
  }
  ranges.seal();
  return std::nullopt;
}

}  // namespace

void AddressRanges::addV4(std::uint32_t first, std::uint32_t last) {
  v4_.emplace_back(first, last);
}
void AddressRanges::addV6(V6 first, V6 last) { v6_.emplace_back(first, last); }

void AddressRanges::seal() {
  mergeRanges(v4_, &nextV4);
  mergeRanges(v6_, &nextV6);
}

bool AddressRanges::containsV4(std::uint32_t address) const { return inRanges(v4_, address); }
bool AddressRanges::containsV6(V6 address) const { return inRanges(v6_, address); }

AccessList::Built AccessList::build(const AccessLists& lists) {
  auto list = std::make_shared<AccessList>();
  if (Failure wrong = addList(lists.allow, list->allow_)) return {nullptr, wrong};
  if (Failure wrong = addList(lists.deny, list->deny_)) return {nullptr, wrong};
  list->allowAll_ = lists.allow.empty();
  return {std::move(list), std::nullopt};
}

bool AccessList::admitsV4(std::uint32_t address) const {
  if (deny_.containsV4(address)) return false;
  return allowAll_ || allow_.containsV4(address);
}

bool AccessList::admitsV6(V6 address) const {
  if (isMapped(address)) return admitsV4(static_cast<std::uint32_t>(address.lo));
  if (deny_.containsV6(address)) return false;
  return allowAll_ || allow_.containsV6(address);
}

bool AccessList::admits(const sockaddr* address) const {
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return admitsV4(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    return admitsV6(v6Of(reinterpret_cast<const unsigned char*>(&in6.sin6_addr)));
  }
  return false;
}

Failure checkAccessLists(const AccessLists& lists) { return AccessList::build(lists).refusal; }

}  // namespace pf
