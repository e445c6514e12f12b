#include "tasks/view/task_search.h"

#include <algorithm>

#include "common/text.h"

namespace pf {

namespace {

// ASCII letters only: other bytes of UTF-8 text pass unchanged, so a name in another script
// matches as written.
char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

TaskSearch::TaskSearch(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  needle_.reserve(trimmed.size());
  for (char c : trimmed) needle_.push_back(foldAscii(c));
}

bool TaskSearch::holds(std::string_view haystack) const {
  if (haystack.size() < needle_.size()) return false;
  auto found = std::search(haystack.begin(), haystack.end(), needle_.begin(), needle_.end(),
                           [](char a, char b) { return foldAscii(a) == b; });
  return found != haystack.end();
}

bool TaskSearch::matches(const TaskInfo& task) const {
  if (matchesAll()) return true;
  if (holds(task.Name) || holds(task.ListenPort) || holds(task.TargetAddr)) return true;
  return std::ranges::any_of(task.TargetAddrs, [this](const std::string& t) { return holds(t); });
}

}  // namespace pf
