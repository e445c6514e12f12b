#pragma once
#include <span>
#include <string_view>

namespace pf {

// One setting as the operator reads about it: `--help`, the README's table and the package's
// environment file all list these rows, so they cannot drift apart.
struct SettingDoc {
  std::string_view name;
  // As the README's table shows it: "10s", or "(off)" where the default is no value at all.
  std::string_view shownDefault;
  std::string_view meaning;
  // As an environment file assigns it: the shown default, or empty where that is "(…)".
  std::string_view assignedDefault() const;
};

// Every setting that loadSettings() reads, in the README's order.
std::span<const SettingDoc> settingTable();

}  // namespace pf
