#include "tasks/view/task_tombstones.h"

#include <algorithm>

namespace pf {

void TaskTombstones::record(std::string id, std::uint64_t version) {
  kept_.push_back(Tombstone{std::move(id), version});
  while (kept_.size() > capacity_) {
    droppedUpTo_ = kept_.front().version;
    kept_.pop_front();
  }
}

std::optional<std::vector<std::string>> TaskTombstones::removedSince(std::uint64_t since) const {
  if (since < droppedUpTo_) return std::nullopt;
  // Kept in the order of their numbers: the ones after `since` are the tail.
  auto first = std::ranges::upper_bound(kept_, since, {}, &Tombstone::version);
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(kept_.end() - first));
  for (auto it = first; it != kept_.end(); ++it) ids.push_back(it->id);
  return ids;
}

}  // namespace pf
