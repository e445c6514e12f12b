#pragma once
#include <string>
#include <string_view>

#include "tasks/task_info.h"

namespace pf {

// A search of the task list: a task matches when its name, its listen port, its target or one
// of its target list holds the text, letters A to Z matched in either case. The empty text
// matches every task.
class TaskSearch {
 public:
  // `text` is taken trimmed of white space.
  explicit TaskSearch(std::string_view text);

  bool matchesAll() const { return needle_.empty(); }
  bool matches(const TaskInfo& task) const;

 private:
  bool holds(std::string_view haystack) const;

  std::string needle_;
};

}  // namespace pf
