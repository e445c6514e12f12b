#include "cmd/arguments.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace pf {
namespace {

using Action = Arguments::Action;

// Catches a command line read wrongly: a start that stops being the default, a question not
// understood, or a stray argument let through (and started on) instead of refused.
TEST(ParseArguments, Table) {
  const struct {
    std::vector<std::string_view> args;
    Action action;
    const char* refused;
  } cases[] = {
      {{}, Action::run, ""},
      {{"--version"}, Action::version, ""},
      {{"--help"}, Action::help, ""},
      {{"-h"}, Action::help, ""},
      {{"--bogus"}, Action::refuse, "--bogus"},
      {{""}, Action::refuse, ""},
      {{"-v"}, Action::refuse, "-v"},
      {{"--HELP"}, Action::refuse, "--HELP"},
      {{"--version=1"}, Action::refuse, "--version=1"},
      {{"9999"}, Action::refuse, "9999"},
      {{"--help", "--version"}, Action::refuse, "--version"},
      {{"--version", "extra"}, Action::refuse, "extra"},
      {{"extra", "--help"}, Action::refuse, "extra"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto arg : c.args) line += std::string(arg) + " ";
    const Arguments parsed = parseArguments(c.args);
    EXPECT_EQ(parsed.action, c.action) << "args: " << line;
    EXPECT_EQ(parsed.refused, c.refused) << "args: " << line;
  }
}

}  // namespace
}  // namespace pf
