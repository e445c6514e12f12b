#include "cmd/usage.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/settings_table.h"

namespace pf {
namespace {

// Catches a usage text that leaves out a setting, shows it without its default or meaning, or
// lists the settings in another order than the README.
TEST(UsageText, ListsEverySettingWithDefaultAndMeaningInOrder) {
  const std::string text = usageText();
  std::size_t at = 0;
  for (const SettingDoc& setting : settingTable()) {
    SCOPED_TRACE(std::string(setting.name));
    const std::size_t name = text.find("  " + std::string(setting.name) + " ", at);
    ASSERT_NE(name, std::string::npos);
    const std::size_t end = text.find('\n', text.find('\n', name) + 1);
    const std::string entry = text.substr(name, end - name);
    EXPECT_NE(entry.find("default " + std::string(setting.shownDefault) + "\n"), std::string::npos)
        << entry;
    EXPECT_NE(entry.find(std::string(setting.meaning)), std::string::npos) << entry;
    at = end;
  }
  EXPECT_EQ(text.rfind("Usage: portfwd [--help | --version]\n", 0), 0u);
}

}  // namespace
}  // namespace pf
