#include "tasks/session_store.h"

#include <gtest/gtest.h>

#include <functional>

namespace pf {
namespace {

using namespace std::chrono_literals;

const SysTime kLogin = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h;

// Catches a watch that misses its session's end (so its event stream outlives it), fires for
// another session's end, fires twice, or fires after its holder let it go.
TEST(SessionStore, EndWatchTable) {
  const struct {
    const char* name;
    std::function<void(SessionStore&)> step;
    int calls;
  } cases[] = {
      {"logout of the session", [](SessionStore& s) { s.remove("a"); }, 1},
      {"logout of another session", [](SessionStore& s) { s.remove("b"); }, 0},
      {"the same logout twice", [](SessionStore& s) { s.remove("a"); s.remove("a"); }, 1},
      {"password changed from another session",
       [](SessionStore& s) { s.keepOnly(std::string("b")); }, 1},
      {"password changed from this session", [](SessionStore& s) { s.keepOnly(std::string("a")); }, 0},
      {"every session ended", [](SessionStore& s) { s.keepOnly(std::nullopt); }, 1},
      {"a login clears it out after its expiry",
       [](SessionStore& s) { s.add("c", kLogin + 50h, kLogin + 24h + 1s); }, 1},
      {"a login before its expiry", [](SessionStore& s) { s.add("c", kLogin + 48h, kLogin + 24h); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store;
    store.add("a", kLogin + 24h, kLogin);
    store.add("b", kLogin + 25h, kLogin);
    int calls = 0;
    auto watch = store.watchEnd("a", [&calls] { ++calls; });
    c.step(store);
    EXPECT_EQ(calls, c.calls);
  }
}

// Catches a watch that is still called after its holder went (the stream's state is gone by then).
TEST(SessionStore, DroppedWatchIsNotCalled) {
  SessionStore store;
  store.add("a", kLogin + 24h, kLogin);
  int calls = 0;
  {
    auto watch = store.watchEnd("a", [&calls] { ++calls; });
    auto moved = std::move(watch);
  }
  store.remove("a");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace pf
