/*
 * Answers a list query with either the whole list or the changes since a given number. Under one
 * lock it takes a change number, reads the tasks and compares their counters with the stored
 * samples; the filtering then runs on its own snapshot outside the lock. Record versions decide
 * which tasks go out whole, counter versions which go out for their counters alone.
 */
#include "tasks/view/task_view.h"

#include <fmt/format.h>

#include <chrono>
#include <unordered_set>

#include "common/crypto.h"
#include "tasks/view/change_counter.h"
#include "tasks/view/task_search.h"

namespace pf {

namespace {

std::string makeEpoch() {
  if (auto hex = randomHex(8)) return *hex;
  // Without the random source the start time still tells one process start from the next.
  return fmt::format("{:x}", std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

TaskCounters countersOf(const TaskInfo& t) {
  const auto wide = [](std::uint64_t count) { return static_cast<std::int64_t>(count); };
  return TaskCounters{t.TCPConnections,     t.UDPConnections,  t.BytesSent,
                      t.BytesRecv,          wide(t.QuotaUsed), wide(t.ClientCapRefused),
                      wide(t.AccessRefused)};
}

TaskView::TaskView(TaskRegistry& registry, TrafficHistory& traffic)
    : registry_(registry), traffic_(traffic), epoch_(makeEpoch()) {}

std::vector<std::uint64_t> TaskView::sampleCountersLocked(
    const TaskRegistry::VersionedSnapshot& snapshot, std::uint64_t version) {
  std::vector<std::uint64_t> versions(snapshot.tasks.size());
  for (std::size_t i = 0; i < snapshot.tasks.size(); ++i) {
    const TaskInfo& task = snapshot.tasks[i];
    const TaskCounters now = countersOf(task);
    // A task first seen goes out whole to every caller older than its record.
    auto [it, first] = samples_.try_emplace(task.ID, Sample{now, snapshot.versions[i], version});
    Sample& sample = it->second;
    if (!first && sample.counters != now) {
      sample.counters = now;
      sample.version = version;
    }
    sample.seenAt = version;
    versions[i] = sample.version;
  }
  // Each task in the snapshot has a sample by now, so a surplus means samples of tasks that are
  // gone; those lack this answer's `seenAt`.
  if (samples_.size() > snapshot.tasks.size()) {
    std::erase_if(samples_,
                  [version](const auto& entry) { return entry.second.seenAt != version; });
  }
  return versions;
}

ViewAnswer TaskView::answer(const ViewQuery& query) {
  const std::uint64_t since = query.since.value_or(0);
  ViewAnswer out{.epoch = epoch_};
  TaskRegistry::VersionedSnapshot snapshot;
  std::vector<std::uint64_t> counterVersions;
  {
    std::lock_guard lock(samplesMu_);
    // Taken before the snapshot: if this is 41, a change made during the read gets 42 or higher
    // and is found again by a query since 41.
    out.version = nextChange();
    snapshot = registry_.snapshotSince(since);
    // Comes before the sampling, because QuotaUsed is among the counters compared.
    traffic_.fillQuotaUse(snapshot.tasks);
    counterVersions = sampleCountersLocked(snapshot, out.version);
  }
  // A `since` not below this answer's own number cannot come from an earlier answer, so it gets
  // the full list.
  out.full = !query.since || query.epoch != epoch_ || since >= out.version || !snapshot.removed;
  out.total = snapshot.tasks.size();
  const TaskSearch search(query.search);
  // Removed ids that are there again (an import keeping ids) are not gone.
  std::unordered_set<std::string> gone;
  if (!out.full) gone.insert(snapshot.removed->begin(), snapshot.removed->end());
  for (std::size_t i = 0; i < snapshot.tasks.size(); ++i) {
    TaskInfo& task = snapshot.tasks[i];
    if (task.Status == TaskStatus::Running) ++out.running;
    if (!gone.empty()) gone.erase(task.ID);
    const bool matches = search.matches(task);
    if (matches) ++out.matched;
    if (out.full) {
      if (matches) out.tasks.push_back(std::move(task));
    } else if (snapshot.versions[i] > since) {
      if (matches) {
        out.tasks.push_back(std::move(task));
      } else {
        // The caller may still show the task from when it matched, so it is told to drop it.
        out.removed.push_back(task.ID);
      }
    } else if (matches && counterVersions[i] > since) {
      // Reached only when the record is unchanged; a task sent whole already carries its counters.
      out.counters.push_back(std::move(task));
    }
  }
  if (!out.full) {
    for (std::string& id : *snapshot.removed) {
      // Erasing while testing also lists an id once if it was removed twice.
      if (gone.erase(id) != 0) out.removed.push_back(std::move(id));
    }
  }
  return out;
}

}  // namespace pf
