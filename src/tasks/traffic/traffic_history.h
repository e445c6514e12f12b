#pragma once
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/failure.h"
#include "common/time_text.h"
#include "tasks/activity_log.h"
#include "tasks/forward_task.h"
#include "tasks/task_registry.h"
#include "tasks/traffic/traffic_record.h"

namespace pf {

// Each task's and the process's traffic over time. A sampler reads the tasks' counters once a
// second off the relays' loops, turns them into deltas and adds those to the totals and the
// buckets; the history file beside the task file keeps them across restarts. A task that left
// the registry loses its history at the next sample; an edited one keeps it, since it is kept
// by id. Each task also counts its bytes in the current quota month, from the reset day's local
// midnight; a month that ends starts the count again, which the activity log says for a task
// with a quota. Locks: the history's own, then a task's.
class TrafficHistory {
 public:
  TrafficHistory(std::filesystem::path path, TaskRegistry& registry, ActivityLog& activity,
                 std::function<SysTime()> clock);
  ~TrafficHistory();
  TrafficHistory(const TrafficHistory&) = delete;
  TrafficHistory& operator=(const TrafficHistory&) = delete;

  // The sampler's own thread: a sample a second, a save at most every `saveEvery` while
  // something changed.
  void startSampling(std::chrono::seconds saveEvery = std::chrono::minutes(1));
  // Ends the thread; the final sample and save are the caller's.
  void stopSampling();
  // Run by the sampler's thread after each sample, with no lock held: a place that may stop
  // tasks. Set before sampling starts.
  void setAfterSample(std::function<void()> afterSample) { afterSample_ = std::move(afterSample); }

  // Samples every task of the registry now.
  void sampleNow();
  // Samples one task: the last bytes of a run that just ended.
  void sampleTask(const std::shared_ptr<ForwardTask>& task);
  // Takes a last sample of the task's counters and runs `reset`, which zeroes them for a new
  // run, with no sample between the two.
  void sampleThenReset(const std::shared_ptr<ForwardTask>& task, const std::function<void()>& reset);

  // Writes the history file atomically; a failure is also written to the activity log.
  Failure save();
  // Restores the history file; a missing one loads nothing, a broken or unreadable one is moved
  // aside and the history starts empty, which the activity log says.
  void load();
  // The bytes `save` would write now.
  std::string encode() const;
  const std::filesystem::path& path() const { return path_; }

  struct Use {
    TrafficTotals totals{};
    TrafficPoint month{};  // the current UTC month's bytes
    TrafficPoint today{};  // the current UTC day's bytes
  };
  // The process's (`id` empty) or one task's buckets of `range`; empty for a task never sampled.
  std::vector<TrafficPoint> series(const std::string& id, TrafficRange range) const;
  Use use(const std::string& id) const;
  // As `use`, at `now` (Unix seconds): one answer about many tasks reads them all at one time.
  Use useAt(const std::string& id, std::int64_t now) const;
  // The process's or one task's bytes, both directions together, of the last `count` minutes up
  // to the one holding `now`; empty for a task never sampled.
  std::vector<std::uint64_t> recentMinutes(const std::string& id, std::int64_t now,
                                           std::size_t count) const;
  // A task's bytes in the quota month that runs now under `resetDay`; 0 for one never sampled.
  // A reset day changed since the last sample keeps what was counted.
  std::uint64_t quotaUse(const std::string& id, std::int32_t resetDay) const;
  // The same for each task of a list, read in one hold of the history, into `QuotaUsed`.
  void fillQuotaUse(std::vector<TaskInfo>& tasks) const;
  // Unix seconds of the clock the history runs on.
  std::int64_t nowSeconds() const;
  // The bytes the history holds for its tasks and the process, records and index together.
  std::size_t memoryBytes() const;
  // The totals of each of `tasks` (in order) and of the process, with what the tasks' counters
  // carry beyond their last sample: exact to the byte between samples. Reads the counters only.
  struct LiveTotals {
    TrafficTotals process{};
    std::vector<TrafficTotals> tasks;
  };
  LiveTotals liveTotals(const std::vector<std::shared_ptr<ForwardTask>>& tasks) const;

 private:
  // The counters of the run as last sampled.
  struct Watch {
    std::int64_t in = 0, out = 0, tcp = 0, udp = 0;
  };
  struct Entry {
    std::unique_ptr<TrafficRecord> record = std::make_unique<TrafficRecord>();
    Watch watch{};
    // Counters a task has before its first run (an added task may bring some) are no traffic.
    bool watched = false;
  };
  Entry& entryLocked(const std::string& id);
  // The start of the quota month at one instant, per reset day, each worked out once.
  class MonthStarts;
  // Adds one task's deltas since its last sample, to its quota count too; answers its open
  // connections. The name of a task with a quota whose month began anew goes to `restarted`.
  std::uint32_t sampleLocked(ForwardTask& task, std::int64_t now, MonthStarts& months,
                             std::vector<std::string>& restarted);
  void logRestarts(const std::vector<std::string>& restarted);
  void decodeLocked(const std::string& text, std::int64_t now);
  void sampleLoop(std::chrono::seconds saveEvery);
  // What the counters added since `last` was seen; `last` moves on to them.
  struct Deltas {
    std::uint64_t in = 0, out = 0, tcp = 0, udp = 0;
  };
  static Deltas deltasSince(const TaskTraffic& t, Watch& last);
  static void addDeltas(TrafficTotals& totals, const Deltas& d);

  const std::filesystem::path path_;
  TaskRegistry& registry_;
  ActivityLog& activity_;
  const std::function<SysTime()> clock_;

  mutable std::mutex historyMu_;
  // Guarded by historyMu_.
  std::unordered_map<std::string, Entry> tasks_;
  TrafficRecord process_{};
  bool changed_ = false;

  std::mutex savesMu_;
  std::mutex samplerMu_;
  std::condition_variable samplerWake_;
  bool stopping_ = false;
  std::thread sampler_;
  std::function<void()> afterSample_;
};

}  // namespace pf
