/*
 * Runs scripted changes on a panel and checks that callers who keep a task list up to date from
 * deltas end up with the list a full answer gives. The script is a table: a row holds a search
 * text and an ordered list of steps, and a step acts on the gateway it is handed. Each row gets a
 * fresh gateway and three callers with different refresh rhythms, so one change is seen alone by
 * one caller and merged with its neighbours by another. After a step the due callers refresh
 * first, and then their lists are compared with a full view taken for the same search.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/view_gateway.h"

namespace pf {
namespace {

using Json = nlohmann::ordered_json;
using test::fullView;
using test::Gateway;
using test::listFiltered;
using test::ViewClient;
using test::ViewTasks;

struct Step {
  const char* what;
  // Takes the gateway as an argument because the table is built before any gateway exists.
  std::function<void(Gateway&)> run;
};
struct Sequence {
  const char* what;
  // "$target2" stands for the second echo target's address.
  std::string search;
  // Position matters: the loop picks the refreshing callers by index, so inserting a step shifts
  // which changes share a delta. The late caller needs at least three steps to take part and four
  // to receive a delta.
  std::vector<Step> steps;
};

// For edits that change only the settings passed as JSON: name, port and target stay as they are.
const std::function<void(std::string&, std::string&, std::string&)> keepRecord = [](auto&, auto&,
                                                                                    auto&) {};

// Catches a change of a task's record that takes no new version (the delta leaves the old
// record with the caller), a removal or a no-longer-matching task left out of `removed`, counters
// sampled for one caller that never reach another, and a delta that differs from a full answer in
// any key: after each step, callers refreshing every step, every other step and from the third
// step on hold exactly what a full answer and `/api/tasks` hold.
TEST(TaskViewSequences, DeltasAddUpToTheFullList) {
  // Keeps the bare pointer, so pass a string literal or other text that outlives the table.
  const auto rename = [](const char* to) {
    return [to](std::string& name, std::string&, std::string&) { name = to; };
  };
  // The port is picked when the step runs, not when the table is built.
  const auto move = [](std::string&, std::string& port, std::string&) {
    port = std::to_string(test::freeTcpUdpPort());
  };
  const std::vector<Sequence> table = {
      {"adds, batch adds and deletes",
       "",
       {{"add a", [](Gateway& g) { g.add("a", "alpha"); }},
        {"add b", [](Gateway& g) { g.add("b", "beta"); }},
        {"batch c d e",
         [](Gateway& g) {
           g.addBatch({{"c", "gamma"}, {"d", "delta"}, {"e", "epsilon"}});
         }},
        {"delete b", [](Gateway& g) { g.remove("b"); }},
        {"delete c and d",
         [](Gateway& g) {
           // Two removals with no refresh between them, so one delta has to account for both.
           g.remove("c");
           g.remove("d");
         }},
        {"add f", [](Gateway& g) { g.add("f", "phi"); }}}},
      {"edits of every field",
       "",
       {{"add a", [](Gateway& g) { g.add("a", "alpha"); }},
        {"add b", [](Gateway& g) { g.add("b", "beta"); }},
        {"rename a", [&](Gateway& g) { g.edit("a", rename("alpha-2")); }},
        {"move a", [&](Gateway& g) { g.edit("a", move); }},
        {"retarget a to a list",
         [](Gateway& g) {
           g.edit("a", [&](auto&, auto&, std::string& target) {
             target = g.target1() + "," + g.target2();
           });
         }},
        {"rate and per-client cap of b",
         [](Gateway& g) {
           g.edit("b", keepRecord, {{"rateLimit", 5000}, {"maxConnsPerClient", 3}});
         }},
        {"access lists of b",
         [](Gateway& g) {
           g.edit("b", keepRecord, {{"allowList", {"127.0.0.0/8"}}, {"denyList", {"10.0.0.1"}}});
         }},
        {"PROXY choice and balance of b",
         [](Gateway& g) {
           g.edit("b", keepRecord, {{"proxyProtocol", "v2"}, {"balance", "failover"}});
         }},
        {"quota of a",
         [](Gateway& g) {
           // 1 << 30 is 1073741824 bytes, which still fits a 32-bit int.
           g.edit("a", keepRecord, {{"quotaBytes", 1 << 30}, {"quotaResetDay", 5}});
         }}}},
      {"starts, stops, traffic and health",
       "",
       {{"add a", [](Gateway& g) { g.add("a", "alpha"); }},
        {"add b", [](Gateway& g) { g.add("b", "beta"); }},
        {"start a", [](Gateway& g) { g.start("a"); }},
        {"traffic through a", [](Gateway& g) { g.traffic("a"); }},
        {"health of a", [](Gateway& g) { g.health("a", "unhealthy"); }},
        {"more traffic through a", [](Gateway& g) { g.traffic("a", 20000); }},
        {"start b", [](Gateway& g) { g.start("b"); }},
        {"rate of running a",
         [](Gateway& g) {
           g.edit("a", keepRecord, {{"rateLimit", 1 << 20}});
         }},
        {"traffic through b", [](Gateway& g) { g.traffic("b"); }},
        {"health of a again", [](Gateway& g) { g.health("a", "healthy"); }},
        {"stop a", [](Gateway& g) { g.stop("a"); }},
        {"rename running b", [&](Gateway& g) { g.edit("b", rename("beta-2")); }},
        {"start a again", [](Gateway& g) { g.start("a"); }},
        {"traffic through a again", [](Gateway& g) { g.traffic("a"); }},
        {"stop a, delete a",
         [](Gateway& g) {
           // No refresh falls between the stop and the removal, so callers go from a running task
           // straight to none.
           g.stop("a");
           g.remove("a");
         }}}},
      {"a failed start and its restart",
       "",
       {{"add a", [](Gateway& g) { g.add("a", "alpha"); }},
        {"start a on a held port", [](Gateway& g) { g.failStart("a"); }},
        {"start a", [](Gateway& g) { g.start("a"); }},
        {"traffic through a", [](Gateway& g) { g.traffic("a"); }},
        {"stop a", [](Gateway& g) { g.stop("a"); }}}},
      {"search by name in another case",
       "WEB",
       {{"add a", [](Gateway& g) { g.add("a", "web-1"); }},
        {"add b", [](Gateway& g) { g.add("b", "db"); }},
        {"rename b into the search", [&](Gateway& g) { g.edit("b", rename("Web-db")); }},
        {"rename a out of it", [&](Gateway& g) { g.edit("a", rename("mail")); }},
        {"start b", [](Gateway& g) { g.start("b"); }},
        {"traffic through b", [](Gateway& g) { g.traffic("b"); }},
        {"start a, traffic through it",
         [](Gateway& g) {
           // By now a is called "mail" and lies outside the search, so its start and counters must
           // not bring it back into the callers' lists.
           g.start("a");
           g.traffic("a");
         }},
        {"batch of two",
         [](Gateway& g) {
           // Only "WEB-c" matches the search; "other" arrives in the same batch and must stay out.
           g.addBatch({{"c", "WEB-c"}, {"d", "other"}});
         }},
        {"stop b, delete b",
         [](Gateway& g) {
           g.stop("b");
           g.remove("b");
         }}}},
      {"search by an entry of the target list",
       "$target2",
       {{"add a", [](Gateway& g) { g.add("a", "alpha"); }},
        {"retarget a to a list with the second target",
         [](Gateway& g) {
           g.edit("a", [&](auto&, auto&, std::string& target) {
             target = g.target1() + "," + g.target2();
           });
         }},
        {"start a", [](Gateway& g) { g.start("a"); }},
        {"traffic through a", [](Gateway& g) { g.traffic("a"); }},
        {"retarget a to the first alone",
         [](Gateway& g) {
           // Takes a out of the search, and the next step brings it back. These are steps 4 and 5
           // counted from zero, so the every-other caller, refreshing at 3 and 5, sees both as one
           // change.
           g.edit("a", [&](auto&, auto&, std::string& target) { target = g.target1(); });
         }},
        {"retarget a to the second",
         [](Gateway& g) {
           g.edit("a", [&](auto&, auto&, std::string& target) { target = g.target2(); });
         }},
        {"delete a", [](Gateway& g) { g.remove("a"); }}}},
  };
  for (const Sequence& row : table) {
    SCOPED_TRACE(row.what);
    Gateway gateway;
    // The placeholder is resolved here because the address is known only once this row's gateway
    // exists.
    const std::string q = row.search == "$target2" ? gateway.target2() : row.search;
    ViewClient everyStep(q), everyOther(q), late(q);
    // Both callers take their full answer before the first step, so whatever follows must reach
    // them as deltas. The late caller is left without one on purpose.
    ASSERT_TRUE(everyStep.refresh(gateway.panel()).is_object());
    ASSERT_TRUE(everyOther.refresh(gateway.panel()).is_object());
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(row.steps[i].what);
      row.steps[i].run(gateway);
      // Step 0 refreshes everyStep alone, step 1 adds everyOther, step 2 has everyStep and late,
      // and step 3 has all three.
      std::vector<ViewClient*> refreshing{&everyStep};
      if (i % 2 == 1) refreshing.push_back(&everyOther);
      if (i >= 2) refreshing.push_back(&late);
      for (ViewClient* client : refreshing) {
        const Json data = client->refresh(gateway.panel());
        ASSERT_TRUE(data.is_object());
        // Only the late caller's first answer is a full one.
        if (client != &late || i > 2) {
          EXPECT_FALSE(data.at("full").get<bool>());
        }
      }
      const ViewTasks full = fullView(gateway.panel(), q);
      EXPECT_EQ(listFiltered(gateway.panel(), q), full);
      // Only callers refreshed in this step are compared; on even steps everyOther is still one
      // step behind.
      for (ViewClient* client : refreshing) EXPECT_EQ(client->tasks(), full);
    }
  }
}

}  // namespace
}  // namespace pf
