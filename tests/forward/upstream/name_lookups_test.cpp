#include "forward/upstream/name_lookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// A resolver that holds every look-up until the test lets it go, and counts how many it holds
// at once.
class HeldResolver {
 public:
  NameLookups::Resolver resolver() {
    return [this](const std::string& host, const std::string&) {
      std::unique_lock lock(mu_);
      ++inFlight_;
      ++calls_;
      most_ = std::max(most_, inFlight_);
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [&] { return released_; });
      --inFlight_;
      LookupAnswer answer;
      if (host == "missing.test") {
        answer.error = boost::asio::error::host_not_found;
      } else {
        answer.addresses.push_back(boost::asio::ip::make_address("127.0.0.1"));
        answer.port = 80;
      }
      return answer;
    };
  }
  bool waitInFlight(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return inFlight_ == n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inFlight_ = 0;
  int most_ = 0;
  int calls_ = 0;
  bool released_ = false;
};

// Answers counted by name.
struct Answers {
  std::mutex mu;
  std::multiset<std::string> got;
  void add(const std::string& what) {
    std::lock_guard lock(mu);
    got.insert(what);
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Catches look-ups that run one at a time: 20 clients of a slow name waited for each other's
// look-ups in turn. Here distinct names are all in flight at once, up to the thread bound and
// never past it.
TEST(NameLookups, DistinctNamesRunAtOnceUpToTheBound) {
  HeldResolver held;
  Answers answers;
  {
    NameLookups lookups(4, held.resolver());
    for (int i = 0; i < 6; ++i) {
      const std::string host = "host" + std::to_string(i) + ".test";
      lookups.lookup(host, "80", [&answers, host](const LookupAnswer& a) {
        answers.add(a.error ? "error" : host);
      });
    }
    ASSERT_TRUE(held.waitInFlight(4)) << "look-ups of different names wait for each other";
    held.release();
    ASSERT_TRUE(test::waitFor([&] { return answers.size() == 6; }));
  }
  EXPECT_EQ(held.most(), 4);
  EXPECT_EQ(held.calls(), 6);
  EXPECT_EQ(answers.got.count("host5.test"), 1u);
}

// Catches dials of one name at the same moment each starting a look-up of their own (or one
// of them never hearing back): they share the one under way, and each gets its answer, a
// failure included.
TEST(NameLookups, SameNameAtOnceSharesOneLookUp) {
  HeldResolver held;
  Answers answers;
  NameLookups lookups(8, held.resolver());
  for (int i = 0; i < 10; ++i) {
    lookups.lookup("same.test", "80", [&answers](const LookupAnswer& a) {
      answers.add(a.addresses.empty() ? "none" : a.addresses.front().to_string() + ":" + std::to_string(a.port));
    });
  }
  lookups.lookup("missing.test", "80", [&answers](const LookupAnswer& a) {
    answers.add(a.error == boost::asio::error::host_not_found ? "not found" : "wrong");
  });
  ASSERT_TRUE(held.waitInFlight(2));
  held.release();
  ASSERT_TRUE(test::waitFor([&] { return answers.size() == 11; }));
  EXPECT_EQ(answers.got.count("127.0.0.1:80"), 10u);
  EXPECT_EQ(answers.got.count("not found"), 1u);
  EXPECT_EQ(lookups.begun(), 2u);
  // Asked after the answer: a new look-up, since names are read afresh at each dial.
  lookups.lookup("same.test", "80", [&answers](const LookupAnswer&) { answers.add("again"); });
  ASSERT_TRUE(test::waitFor([&] { return answers.size() == 12; }));
  EXPECT_EQ(lookups.begun(), 3u);
}

// Catches a system look-up that reads the name or port differently from what the dial expects.
TEST(NameLookups, SystemResolverAnswersLocalhost) {
  NameLookups lookups(2);
  std::mutex mu;
  std::optional<LookupAnswer> got;
  lookups.lookup("localhost", "0008080", [&](const LookupAnswer& a) {
    std::lock_guard lock(mu);
    got = a;
  });
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard lock(mu);
    return got.has_value();
  }));
  ASSERT_FALSE(got->error) << got->error.message();
  ASSERT_FALSE(got->addresses.empty());
  EXPECT_EQ(got->port, 8080);
  for (const auto& a : got->addresses) EXPECT_TRUE(a.is_loopback()) << a.to_string();
}

}  // namespace
}  // namespace pf
