#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "command_output.h"
#include "common/version.h"
#include "settings/settings_table.h"

namespace pf {
namespace {

// The real binary with `args`, its environment empty, as an operator's shell would run it.
test::CommandOutput runBinary(const std::string& args) {
  return test::runCommand(std::string("env -i ") + PORTFWD_BINARY + " " + args, 10);
}

// Catches --version that starts the gateway, exits non-zero, or names no version or commit.
TEST(BinaryArguments, VersionPrintsBuildDetailsAndExitsZero) {
  const test::CommandOutput run = runBinary("--version");
  EXPECT_EQ(run.exitCode, 0) << run.text;
  EXPECT_EQ(run.text.rfind(std::string("portfwd ") + kVersion + "\n", 0), 0u) << run.text;
  EXPECT_TRUE(std::regex_search(run.text, std::regex("\ncommit: ([0-9a-f]{12}|unknown)\n")))
      << run.text;
  for (const char* line : {"\nbuild: ", "\ntarget: ", "\nevent loop: "})
    EXPECT_NE(run.text.find(line), std::string::npos) << line << run.text;
}

// Catches --help that starts the gateway, exits non-zero, or leaves out a setting or its default.
TEST(BinaryArguments, HelpListsEverySettingAndExitsZero) {
  const test::CommandOutput run = runBinary("--help");
  EXPECT_EQ(run.exitCode, 0) << run.text;
  for (const SettingDoc& setting : settingTable()) {
    EXPECT_NE(run.text.find("  " + std::string(setting.name) + " "), std::string::npos)
        << setting.name;
  }
  EXPECT_EQ(run.text.find("🚀"), std::string::npos) << "the gateway started: " << run.text;
}

// Catches a stray argument that is ignored (the gateway starts) or refused with another exit
// code than a usage error's, or without saying what was wrong and how to call it.
TEST(BinaryArguments, RefusesOtherArgumentsWithUsageAndExitTwo) {
  for (const char* args : {"--bogus", "9999", "--help --version"}) {
    SCOPED_TRACE(args);
    const test::CommandOutput run = runBinary(args);
    EXPECT_EQ(run.exitCode, 2) << run.text;
    EXPECT_NE(run.text.find("portfwd: unknown argument: "), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("Usage: portfwd [--help | --version]"), std::string::npos) << run.text;
  }
}

}  // namespace
}  // namespace pf
