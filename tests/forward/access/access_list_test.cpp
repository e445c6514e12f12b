#include "forward/access/access_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "forward/access/refusal_log.h"

namespace pf {
namespace {

namespace asio = boost::asio;

bool admits(const AccessList& list, const std::string& address) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), 4000);
  return list.admits(endpoint.data());
}

// Catches a wrong edge of a block (/0, /32, /128, the addresses just outside), an IPv4-mapped
// client not matched as IPv4, a deny that loses to an allow, an empty allow list that admits no
// one, and ranges merged or searched wrongly.
TEST(AccessListTest, MatchTable) {
  struct Case {
    const char* name;
    AccessLists lists;
    std::vector<std::pair<std::string, bool>> clients;  // address, admitted
  };
  const std::vector<Case> cases = {
      {"no lists admit all", {}, {{"192.0.2.1", true}, {"2001:db8::1", true}}},
      {"deny one v4",
       {{}, {"192.0.2.7"}},
       {{"192.0.2.7", false},
        {"192.0.2.6", true},
        {"192.0.2.8", true},
        {"::ffff:192.0.2.7", false}}},
      {"allow a /8",
       {{"10.0.0.0/8"}, {}},
       {{"10.0.0.0", true},
        {"10.255.255.255", true},
        {"9.255.255.255", false},
        {"11.0.0.0", false},
        {"::ffff:10.1.2.3", true},
        {"2001:db8::1", false}}},
      {"allow /32 is one address",
       {{"127.0.0.1/32"}, {}},
       {{"127.0.0.1", true}, {"127.0.0.2", false}}},
      {"allow /0 is every v4 and no v6",
       {{"0.0.0.0/0"}, {}},
       {{"0.0.0.0", true}, {"255.255.255.255", true}, {"::1", false}}},
      {"deny wins over allow",
       {{"10.0.0.0/8"}, {"10.1.0.0/16"}},
       {{"10.0.255.255", true}, {"10.1.0.0", false}, {"10.1.255.255", false}, {"10.2.0.0", true}}},
      {"v6 block",
       {{"2001:db8::/32"}, {}},
       {{"2001:db8::", true},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db9::", false},
        {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"10.0.0.1", false}}},
      {"v6 /128 and /64",
       {{"::1/128", "fe80:1:2:3::/64"}, {}},
       {{"::1", true}, {"::2", false}, {"fe80:1:2:3:ffff::1", true}, {"fe80:1:2:4::", false}}},
      {"v6 /0 leaves v4 clients out",
       {{"::/0"}, {}},
       {{"2001:db8::1", true}, {"::ffff:127.0.0.1", false}, {"127.0.0.1", false}}},
      {"mapped entry is a v4 entry",
       {{"::ffff:127.0.0.0/104"}, {}},
       {{"127.9.9.9", true}, {"128.0.0.0", false}}},
      {"deny /0 refuses all v4",
       {{}, {"0.0.0.0/0"}},
       {{"1.2.3.4", false}, {"::ffff:1.2.3.4", false}, {"::1", true}}},
      {"adjacent and overlapping merge",
       {{"10.0.0.0/25", "10.0.0.128/25", "10.0.0.5", "10.0.1.0/24", "10.0.3.0/24"}, {}},
       {{"10.0.0.200", true}, {"10.0.1.255", true}, {"10.0.2.0", false}, {"10.0.3.1", true}}},
      {"host bits below the prefix",
       {{"192.0.2.77/24"}, {}},
       {{"192.0.2.0", true}, {"192.0.3.0", false}}},
      {"top addresses",
       {{"255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}, {}},
       {{"255.255.255.255", true},
        {"255.255.255.254", false},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessList::Built built = AccessList::build(c.lists);
    ASSERT_FALSE(built.refusal) << *built.refusal;
    for (const auto& [address, admitted] : c.clients) {
      EXPECT_EQ(admits(*built.list, address), admitted) << address;
    }
  }
}

// Catches an entry that is no address taken (and then matching nothing or everything), a
// refusal that does not name the entry, and a list over the limit accepted.
TEST(AccessListTest, RefusalTable) {
  const std::vector<std::string> bad = {
      "",           "abc",          "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/",
      "10.0.0/8",   "1.2.3.4/x",    "/8",          "fe80::1%eth0",   "1.2.3.4 /8",
      "1.2.3.4/-1", "1.2.3.4/0008", "10.0.0.256",  "10.1",           "010.0.0.1",
      "1.2.3.4.",   "1.2.3.4.5",    "1..2.3",      "[::1]",          ":::1"};
  for (const std::string& entry : bad) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(checkAccessLists({{entry}, {}}), "访问列表条目无效: " + entry);
    EXPECT_EQ(checkAccessLists({{"10.0.0.1"}, {"10.0.0.2", entry}}), "访问列表条目无效: " + entry);
  }
  std::vector<std::string> many(kMaxAccessEntries, "10.0.0.1");
  EXPECT_FALSE(checkAccessLists({many, many}));
  many.push_back("10.0.0.2");
  EXPECT_EQ(checkAccessLists({{}, many}), "访问列表条目过多: 10001 条（每个列表最多 10000 条）");
}

// Catches a long list merged or searched wrongly: 10,000 blocks that do not touch (so none
// merge), written out of order, with hits at both ends and misses just beside every block.
TEST(AccessListTest, LongListStaysRight) {
  AccessLists lists;
  for (int i = 9'998; i >= 0; --i)
    lists.allow.push_back(fmt::format("10.{}.{}.0/25", i / 256, i % 256));
  lists.allow.push_back("127.0.0.1");
  AccessList::Built built = AccessList::build(lists);
  ASSERT_TRUE(built.list);
  for (int i = 0; i < 9'999; ++i) {
    const std::string block = fmt::format("10.{}.{}.", i / 256, i % 256);
    ASSERT_TRUE(admits(*built.list, block + "0")) << block;
    ASSERT_TRUE(admits(*built.list, block + "127")) << block;
    ASSERT_FALSE(admits(*built.list, block + "128")) << block;
  }
  EXPECT_TRUE(admits(*built.list, "127.0.0.1"));
  EXPECT_FALSE(admits(*built.list, "127.0.0.2"));
  EXPECT_FALSE(admits(*built.list, "9.255.255.255"));
}

// Catches refusals logged more than once a second, a burst's tail never told, a wrong count or
// last address, and a quiet second that holds back the next first refusal.
TEST(RefusalLogTest, OneLineASecondTable) {
  using Clock = RefusalLog::Clock;
  using namespace std::chrono_literals;
  const Clock::time_point t0{};
  RefusalLog log;
  auto first = log.note("a", t0 + 1s);
  ASSERT_TRUE(first.line);
  EXPECT_EQ(first.line->count, 1u);
  EXPECT_EQ(first.line->lastAddress, "a");
  EXPECT_FALSE(first.flushAt);

  auto second = log.note("b", t0 + 1s + 100ms);
  EXPECT_FALSE(second.line);
  ASSERT_TRUE(second.flushAt);
  EXPECT_EQ(*second.flushAt, t0 + 2s);
  for (const char* address : {"c", "d"}) {
    auto held = log.note(address, t0 + 1s + 500ms);
    EXPECT_FALSE(held.line);
    EXPECT_FALSE(held.flushAt) << "one timer for the held lines";
  }
  auto flushed = log.flush(t0 + 2s);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->count, 3u);
  EXPECT_EQ(flushed->lastAddress, "d");
  // Within a second of that line, the next one waits again.
  auto after = log.note("e", t0 + 2s + 10ms);
  EXPECT_FALSE(after.line);
  ASSERT_TRUE(after.flushAt);
  EXPECT_EQ(*after.flushAt, t0 + 3s);
  EXPECT_EQ(log.flush(t0 + 3s)->count, 1u);
  EXPECT_FALSE(log.flush(t0 + 5s)) << "nothing held";
  // After a quiet second the first refusal is told at once.
  auto quiet = log.note("f", t0 + 9s);
  ASSERT_TRUE(quiet.line);
  EXPECT_EQ(quiet.line->count, 1u);
}

}  // namespace
}  // namespace pf
