/*
 * Turns the tasks' running counters into totals, buckets and quota counts that outlive a run. For
 * each task id a watch holds the counters as last seen, and sampleLocked adds the difference to
 * the task's record and the process's. Queries read those records, and liveTotals adds what is
 * still unsampled without storing it. historyMu_ guards the records and `changed_`, savesMu_ is
 * taken before it to keep saves in order, and samplerMu_ covers the stop flag. Loading replaces
 * the process record and those of the tasks in the file, so it belongs before the first sample.
 */
#include "tasks/traffic/traffic_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "common/atomic_file.h"
#include "tasks/traffic/traffic_file.h"

namespace pf {

namespace {

// What a counter added since it was `last` seen; a counter below that was zeroed by a new run.
std::uint64_t deltaOf(std::int64_t now, std::int64_t& last) {
  now = std::max<std::int64_t>(now, 0);
  // With `last` at 100, a counter at 130 adds 30 and one at 20 adds 20. A zeroed counter that had
  // already climbed past 100 again would be undercounted, which is why sampleThenReset clears the
  // watch.
  const std::int64_t base = now < last ? 0 : last;
  last = now;
  return static_cast<std::uint64_t>(now - base);
}

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// What the count holds of the month that began at `start`: a month that ended holds nothing.
std::uint64_t useSince(const QuotaCount& q, std::int32_t resetDay, std::int64_t start) {
  // The reset day was changed since the last sample: the use counted so far stays, in the month
  // the new day gives, since the count cannot tell which of it fell before the new boundary.
  if (q.start == start || (q.start != 0 && q.resetDay != resetDay)) return q.used;
  return 0;
}

}  // namespace

// Built anew for each sample or query from one clock reading, so that the tasks in it are measured
// against the same instant.
class TrafficHistory::MonthStarts {
 public:
  explicit MonthStarts(SysTime now) : now_(now) {}
  std::int64_t of(std::int32_t resetDay) {
    const std::int32_t day = std::clamp<std::int32_t>(resetDay, 1, kMaxQuotaResetDay);
    // Day 1 uses slot 0, and a day out of range is clamped first, so the index stays within the
    // array. A zero slot means not worked out yet.
    std::int64_t& start = starts_[static_cast<std::size_t>(day - 1)];
    // Local calendar arithmetic goes through the C library: once per day and sample is enough.
    if (start == 0) start = unixSeconds(quotaMonthAt(now_, day).start);
    return start;
  }

 private:
  const SysTime now_;
  std::array<std::int64_t, kMaxQuotaResetDay> starts_{};
};

TrafficHistory::TrafficHistory(std::filesystem::path path, TaskRegistry& registry, ActivityLog& activity,
                               std::function<SysTime()> clock)
    : path_(std::move(path)), registry_(registry), activity_(activity), clock_(std::move(clock)) {}

// The thread uses the members, so it must be joined before they are destroyed.
TrafficHistory::~TrafficHistory() { stopSampling(); }

std::int64_t TrafficHistory::nowSeconds() const { return unixSeconds(clock_()); }

// Creates an empty, unwatched entry for an unknown id. The const queries use find instead, so
// asking about a task never adds one. Needs historyMu_ held, as do the other methods ending in
// Locked.
TrafficHistory::Entry& TrafficHistory::entryLocked(const std::string& id) { return tasks_[id]; }

std::uint32_t TrafficHistory::sampleLocked(ForwardTask& task, std::int64_t now, MonthStarts& months,
                                           std::vector<std::string>& restarted) {
  const TaskTraffic& t = *task.traffic();
  Entry& entry = entryLocked(task.id());
  // On first sight, also after a load, the present counters become the baseline: a task that
  // arrives with 500 bytes counted adds none of them.
  if (!entry.watched) {
    entry.watch = Watch{t.BytesRecv.load(std::memory_order_relaxed), t.BytesSent.load(std::memory_order_relaxed),
                        t.tcpOpened.load(std::memory_order_relaxed), t.udpOpened.load(std::memory_order_relaxed)};
    entry.watched = true;
  }
  const std::uint64_t in = deltaOf(t.BytesRecv.load(std::memory_order_relaxed), entry.watch.in);
  const std::uint64_t out = deltaOf(t.BytesSent.load(std::memory_order_relaxed), entry.watch.out);
  const std::uint64_t tcp = deltaOf(t.tcpOpened.load(std::memory_order_relaxed), entry.watch.tcp);
  const std::uint64_t udp = deltaOf(t.udpOpened.load(std::memory_order_relaxed), entry.watch.udp);
  const auto open = static_cast<std::uint32_t>(std::max(t.TCPConnections.load(std::memory_order_relaxed), 0) +
                                               std::max(t.UDPConnections.load(std::memory_order_relaxed), 0));
  for (TrafficRecord* r : {entry.record.get(), &process_}) {
    r->totals.bytesIn += in;
    r->totals.bytesOut += out;
    r->totals.tcpConnections += tcp;
    r->totals.udpSessions += udp;
  }
  entry.record->series.add(now, in, out, open);
  const TaskLimits limits = task.limits();
  QuotaCount& quota = entry.record->quota;
  const std::int64_t monthStart = months.of(limits.quotaResetDay);
  // Rolling over comes before this sample's bytes are added, so they count in the new month, even
  // those relayed shortly before the boundary.
  if (quota.start != monthStart || quota.resetDay != limits.quotaResetDay) {
    const std::uint64_t kept = useSince(quota, limits.quotaResetDay, monthStart);
    // A restart is reported only when the same reset day gives a later month. A first count, a
    // changed reset day or a clock set back updates the count silently.
    if (limits.quotaBytes > 0 && quota.start != 0 && quota.resetDay == limits.quotaResetDay &&
        monthStart > quota.start) {
      restarted.push_back(task.state().name);
    }
    quota = QuotaCount{monthStart, kept, limits.quotaResetDay};
    changed_ = true;
  }
  quota.used += in + out;
  if (in | out | tcp | udp) changed_ = true;
  // Peak 0 here, because one task's connections are not the process's; sampleNow adds the sum once
  // all tasks are read.
  process_.series.add(now, in, out, 0);
  return open;
}

// Names are collected under historyMu_ and logged by the callers after they release it.
void TrafficHistory::logRestarts(const std::vector<std::string>& restarted) {
  for (const std::string& name : restarted)
    activity_.addLog(fmt::format("🔄 [{}] 本月流量已重置", name));
}

void TrafficHistory::sampleNow() {
  const auto tasks = registry_.listTasks();
  const SysTime at = clock_();
  const std::int64_t now = unixSeconds(at);
  MonthStarts months(at);
  std::vector<std::string> restarted;
  {
    std::lock_guard lock(historyMu_);
    std::unordered_set<std::string> present;
    std::uint32_t open = 0;
    for (const auto& task : tasks) {
      present.insert(task->id());
      open += sampleLocked(*task, now, months, restarted);
    }
    // The process's peak is the sum of the tasks' connections at one sample.
    process_.series.add(now, 0, 0, open);
    // Taken after the loop, so that entries just created for new tasks cannot mask the ones erased
    // below.
    const std::size_t before = tasks_.size();
    std::erase_if(tasks_, [&](const auto& item) { return !present.contains(item.first); });
    if (tasks_.size() != before) changed_ = true;
  }
  logRestarts(restarted);
}

void TrafficHistory::sampleTask(const std::shared_ptr<ForwardTask>& task) {
  sampleThenReset(task, nullptr);
}

void TrafficHistory::sampleThenReset(const std::shared_ptr<ForwardTask>& task, const std::function<void()>& reset) {
  const SysTime at = clock_();
  MonthStarts months(at);
  std::vector<std::string> restarted;
  {
    std::lock_guard lock(historyMu_);
    sampleLocked(*task, unixSeconds(at), months, restarted);
    if (reset) {
      // Runs with historyMu_ held, which keeps other samples out between the last reading and the
      // zeroing. `reset` must therefore not call a method of this class that takes that lock.
      reset();
      Entry& entry = entryLocked(task->id());
      // Matches the zeroed counters. Had the watch stayed at 500 and the new run reached 600
      // before the next sample, only 100 would be counted instead of 600.
      entry.watch = Watch{};
      entry.watched = true;
    }
  }
  logRestarts(restarted);
}

std::string TrafficHistory::encode() const {
  const std::int64_t now = nowSeconds();
  std::lock_guard lock(historyMu_);
  std::vector<std::pair<std::string, const TrafficRecord*>> tasks;
  tasks.reserve(tasks_.size());
  for (const auto& [id, entry] : tasks_) tasks.emplace_back(id, entry.record.get());
  // The map has no fixed order; sorting by id makes the order of the tasks given to the encoder
  // stable.
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The list points into the live records, so the encoding is done before the lock is released.
  return encodeTrafficFile(process_, tasks, now);
}

Failure TrafficHistory::save() {
  Failure error;
  {
    // Held from encoding through writing, so that a slower save cannot put older content over a
    // newer one.
    std::lock_guard lock(savesMu_);
    {
      std::lock_guard history(historyMu_);
      // Cleared before encoding: a sample that lands during the write sets it again and so gets a
      // later save. The inner scope ends first because encode takes historyMu_ itself.
      changed_ = false;
    }
    error = writeFileAtomically(path_, encode());
  }
  if (error) {
    // Tried again at the next interval.
    std::lock_guard history(historyMu_);
    changed_ = true;
  }
  if (error) activity_.addLog(fmt::format("❌ 流量历史保存失败: {}", *error));
  return error;
}

void TrafficHistory::decodeLocked(const std::string& text, std::int64_t now) {
  auto content = decodeTrafficFile(text, now);
  if (!content) {
    MovedFile moved = pf::moveBrokenFileAside(path_, clock_());
    if (!moved.error) {
      activity_.addLog(fmt::format("⚠️ 流量历史文件无法解析，已移至 {}，流量历史从空开始", moved.path.string()));
    } else {
      activity_.addLog(fmt::format("⚠️ 流量历史文件无法解析，且无法移走: {}，流量历史从空开始", *moved.error));
    }
    return;
  }
  process_ = std::move(*content->process);
  // Only the record is restored. `watched` stays false for a new entry, so the first sample takes
  // the task's counters as its baseline.
  for (auto& [id, record] : content->tasks) tasks_[id].record = std::move(record);
}

void TrafficHistory::load() {
  removeStaleTemporaries(path_);
  const std::int64_t now = nowSeconds();
  auto text = readWholeFile(path_);
  std::lock_guard lock(historyMu_);
  if (text) {
    decodeLocked(*text, now);
    return;
  }
  // The overload with an error code does not throw; if the check itself fails, the file is treated
  // as missing.
  std::error_code ec;
  // There but unreadable: the first save would replace it, so it goes aside like a broken one.
  if (std::filesystem::exists(path_, ec)) decodeLocked(std::string(), now);
}

std::vector<TrafficPoint> TrafficHistory::series(const std::string& id, TrafficRange range) const {
  const std::int64_t now = nowSeconds();
  std::lock_guard lock(historyMu_);
  if (id.empty()) return process_.series.read(range, now);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return {};
  return it->second.record->series.read(range, now);
}

TrafficHistory::Use TrafficHistory::use(const std::string& id) const {
  return useAt(id, nowSeconds());
}

TrafficHistory::Use TrafficHistory::useAt(const std::string& id, std::int64_t now) const {
  std::lock_guard lock(historyMu_);
  const TrafficRecord* r = &process_;
  if (!id.empty()) {
    auto it = tasks_.find(id);
    // An unknown task gets zero bytes, yet its month and day still carry their start times.
    if (it == tasks_.end())
      return Use{.month = TrafficPoint{.start = monthStart(now)},
                 .today = TrafficPoint{.start = dayStart(now)}};
    r = it->second.record.get();
  }
  return Use{r->totals, r->series.monthUse(now), r->series.dayUse(now)};
}

std::vector<std::uint64_t> TrafficHistory::recentMinutes(const std::string& id, std::int64_t now,
                                                         std::size_t count) const {
  std::lock_guard lock(historyMu_);
  if (id.empty()) return process_.series.recentMinutes(now, count);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return {};
  return it->second.record->series.recentMinutes(now, count);
}

std::uint64_t TrafficHistory::quotaUse(const std::string& id, std::int32_t resetDay) const {
  MonthStarts months(clock_());
  std::lock_guard lock(historyMu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return 0;
  // Compared with the month running now, not the one last sampled, so a month that has ended reads
  // 0 even before the next sample rolls the count over.
  return useSince(it->second.record->quota, resetDay, months.of(resetDay));
}

void TrafficHistory::fillQuotaUse(std::vector<TaskInfo>& tasks) const {
  MonthStarts months(clock_());
  std::lock_guard lock(historyMu_);
  for (TaskInfo& task : tasks) {
    auto it = tasks_.find(task.ID);
    const std::int32_t day = task.Limits.quotaResetDay;
    task.QuotaUsed =
        it == tasks_.end() ? 0 : useSince(it->second.record->quota, day, months.of(day));
  }
}

std::size_t TrafficHistory::memoryBytes() const {
  std::lock_guard lock(historyMu_);
  // Each task: its record, its map node (key, entry, next pointer and hash) and its bucket slot.
  std::size_t bytes = sizeof(process_) + process_.series.heapBytes() + tasks_.bucket_count() * sizeof(void*);
  for (const auto& [id, entry] : tasks_) {
    bytes += sizeof(TrafficRecord) + entry.record->series.heapBytes() + sizeof(std::pair<const std::string, Entry>) +
             2 * sizeof(void*);
    // Short ids live inside the string object, already counted with the pair. A longer one has its
    // own heap block: a capacity of 36 adds 37 bytes with the terminator.
    if (id.capacity() > std::string().capacity()) bytes += id.capacity() + 1;
  }
  return bytes;
}

TrafficHistory::Deltas TrafficHistory::deltasSince(const TaskTraffic& t, Watch& last) {
  return Deltas{deltaOf(t.BytesRecv.load(std::memory_order_relaxed), last.in),
                deltaOf(t.BytesSent.load(std::memory_order_relaxed), last.out),
                deltaOf(t.tcpOpened.load(std::memory_order_relaxed), last.tcp),
                deltaOf(t.udpOpened.load(std::memory_order_relaxed), last.udp)};
}

void TrafficHistory::addDeltas(TrafficTotals& totals, const Deltas& d) {
  totals.bytesIn += d.in;
  totals.bytesOut += d.out;
  totals.tcpConnections += d.tcp;
  totals.udpSessions += d.udp;
}

TrafficHistory::LiveTotals TrafficHistory::liveTotals(const std::vector<std::shared_ptr<ForwardTask>>& tasks) const {
  LiveTotals out;
  out.tasks.reserve(tasks.size());
  std::lock_guard lock(historyMu_);
  out.process = process_.totals;
  for (const auto& task : tasks) {
    TrafficTotals totals{};
    auto it = tasks_.find(task->id());
    if (it != tasks_.end()) {
      const Entry& entry = it->second;
      totals = entry.record->totals;
      // Before its first sample a task's counters are no traffic (see sampleLocked).
      if (entry.watched) {
        // A copy, because deltasSince moves the watch on. Stored totals of 1000, a watch at 400
        // and a counter at 450 give 1050 here, and the next sample still finds the same 50 to add.
        Watch seen = entry.watch;
        const Deltas d = deltasSince(*task->traffic(), seen);
        addDeltas(totals, d);
        addDeltas(out.process, d);
      }
    }
    out.tasks.push_back(totals);
  }
  return out;
}

void TrafficHistory::startSampling(std::chrono::seconds saveEvery) {
  // A second start is ignored while a thread exists; after stopSampling has joined it, sampling
  // can begin again.
  if (sampler_.joinable()) return;
  stopping_ = false;
  sampler_ = std::thread([this, saveEvery] { sampleLoop(saveEvery); });
}

void TrafficHistory::stopSampling() {
  {
    // Setting the flag under the lock keeps the sampler from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(samplerMu_);
    stopping_ = true;
  }
  samplerWake_.notify_all();
  // Skips the join when sampling never began or was already stopped. It must not be reached from
  // the after-sample callback, where the thread would be joining itself.
  if (sampler_.joinable()) sampler_.join();
}

void TrafficHistory::sampleLoop(std::chrono::seconds saveEvery) {
  using Steady = std::chrono::steady_clock;
  auto nextSample = Steady::now() + std::chrono::seconds(1);
  auto lastSave = Steady::now();
  std::unique_lock lock(samplerMu_);
  // A timeout returns false and runs a sample; the stop flag returns true and ends the loop
  // without a last one.
  while (!samplerWake_.wait_until(lock, nextSample, [this] { return stopping_; })) {
    // Released for the whole pass, so that stopSampling can set its flag during a slow save and
    // the callback runs without this lock.
    lock.unlock();
    sampleNow();
    if (afterSample_) afterSample_();
    bool due = false;
    {
      std::lock_guard history(historyMu_);
      due = changed_ && Steady::now() - lastSave >= saveEvery;
    }
    if (due) {
      save();
      // Moves on after a failed save too, so the retry waits a full `saveEvery`.
      lastSave = Steady::now();
    }
    // Sample times keep to whole seconds from the start, however long a save took.
    nextSample += std::chrono::seconds(1);
    // Missed ticks are skipped, not made up in a burst: if the tick of second 10 ends at 13.4, the
    // next comes at 14.4 and later ones count from there.
    if (nextSample < Steady::now()) nextSample = Steady::now() + std::chrono::seconds(1);
    lock.lock();
  }
}

}  // namespace pf
