#include "settings/settings_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace pf {
namespace {

struct Row {
  std::string name, shownDefault, meaning;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.name << " | " << row.shownDefault << " | " << row.meaning;
}

std::vector<Row> tableRows() {
  std::vector<Row> rows;
  for (const SettingDoc& s : settingTable())
    rows.push_back({std::string(s.name), std::string(s.shownDefault), std::string(s.meaning)});
  return rows;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Catches a README settings table that drifted from the one --help prints: a row added, dropped,
// renamed, reordered, or with another default or meaning on one side only.
TEST(SettingTable, MatchesTheReadme) {
  const std::regex row(R"(^\| `([A-Z_]+)` \| (.*?) \| (.*) \|$)");
  std::vector<Row> readme;
  for (const std::string& line : readLines(PORTFWD_SOURCE_DIR "/README.md")) {
    std::smatch m;
    if (std::regex_match(line, m, row)) readme.push_back({m[1], m[2], m[3]});
  }
  EXPECT_EQ(readme, tableRows());
}

// Catches a package environment file that drifted from the table: a setting missing, one left
// active (not commented out), or shown with another default or meaning.
TEST(SettingTable, MatchesThePackagesEnvironmentFile) {
  const std::vector<std::string> lines = readLines(PORTFWD_SOURCE_DIR "/packaging/debian/default");
  std::vector<Row> listed;
  const std::regex assignment(R"(^#([A-Z_]+)=(.*)$)");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, assignment)) {
      EXPECT_TRUE(lines[i].empty() || lines[i][0] == '#') << "an active line: " << lines[i];
      continue;
    }
    ASSERT_EQ(lines[i - 1].rfind("# ", 0), 0u) << "no meaning above " << lines[i];
    std::string meaning = lines[i - 1].substr(2);
    std::string shown = m[2];
    // A default that is no value is named in the comment.
    if (const auto note = meaning.rfind("; default: ");
        shown.empty() && note != std::string::npos) {
      shown = meaning.substr(note + 11);
      meaning.resize(note);
    }
    listed.push_back({m[1], shown, meaning});
  }
  EXPECT_EQ(listed, tableRows());
}

}  // namespace
}  // namespace pf
