#include "tasks/traffic/traffic_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "common/atomic_file.h"
#include "tasks/traffic/traffic_file.h"

namespace pf {

namespace {

// What a counter added since it was `last` seen; a counter below that was zeroed by a new run.
std::uint64_t deltaOf(std::int64_t now, std::int64_t& last) {
  now = std::max<std::int64_t>(now, 0);
  const std::int64_t base = now < last ? 0 : last;
  last = now;
  return static_cast<std::uint64_t>(now - base);
}

}  // namespace

TrafficHistory::TrafficHistory(std::filesystem::path path, TaskRegistry& registry, ActivityLog& activity,
                               std::function<SysTime()> clock)
    : path_(std::move(path)), registry_(registry), activity_(activity), clock_(std::move(clock)) {}

TrafficHistory::~TrafficHistory() { stopSampling(); }

std::int64_t TrafficHistory::nowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_()).time_since_epoch().count();
}

TrafficHistory::Entry& TrafficHistory::entryLocked(const std::string& id) { return tasks_[id]; }

std::uint32_t TrafficHistory::sampleLocked(ForwardTask& task, std::int64_t now) {
  const TaskTraffic& t = *task.traffic();
  Entry& entry = entryLocked(task.id());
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
  if (in | out | tcp | udp) changed_ = true;
  process_.series.add(now, in, out, 0);
  return open;
}

void TrafficHistory::sampleNow() {
  const auto tasks = registry_.listTasks();
  const std::int64_t now = nowSeconds();
  std::lock_guard lock(historyMu_);
  std::unordered_set<std::string> present;
  std::uint32_t open = 0;
  for (const auto& task : tasks) {
    present.insert(task->id());
    open += sampleLocked(*task, now);
  }
  // The process's peak is the sum of the tasks' connections at one sample.
  process_.series.add(now, 0, 0, open);
  const std::size_t before = tasks_.size();
  std::erase_if(tasks_, [&](const auto& item) { return !present.contains(item.first); });
  if (tasks_.size() != before) changed_ = true;
}

void TrafficHistory::sampleTask(const std::shared_ptr<ForwardTask>& task) {
  const std::int64_t now = nowSeconds();
  std::lock_guard lock(historyMu_);
  sampleLocked(*task, now);
}

void TrafficHistory::sampleThenReset(const std::shared_ptr<ForwardTask>& task, const std::function<void()>& reset) {
  const std::int64_t now = nowSeconds();
  std::lock_guard lock(historyMu_);
  sampleLocked(*task, now);
  reset();
  Entry& entry = entryLocked(task->id());
  entry.watch = Watch{};
  entry.watched = true;
}

std::string TrafficHistory::encode() const {
  const std::int64_t now = nowSeconds();
  std::lock_guard lock(historyMu_);
  std::vector<std::pair<std::string, const TrafficRecord*>> tasks;
  tasks.reserve(tasks_.size());
  for (const auto& [id, entry] : tasks_) tasks.emplace_back(id, entry.record.get());
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return encodeTrafficFile(process_, tasks, now);
}

Failure TrafficHistory::save() {
  Failure error;
  {
    std::lock_guard lock(savesMu_);
    {
      std::lock_guard history(historyMu_);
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
  const std::int64_t now = nowSeconds();
  std::lock_guard lock(historyMu_);
  const TrafficRecord* r = &process_;
  if (!id.empty()) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return Use{.month = TrafficPoint{.start = monthStart(now)}};
    r = it->second.record.get();
  }
  return Use{r->totals, r->series.monthUse(now)};
}

std::size_t TrafficHistory::memoryBytes() const {
  std::lock_guard lock(historyMu_);
  // Each task: its record, its map node (key, entry, next pointer and hash) and its bucket slot.
  std::size_t bytes = sizeof(process_) + tasks_.bucket_count() * sizeof(void*);
  for (const auto& [id, entry] : tasks_) {
    bytes += sizeof(TrafficRecord) + sizeof(std::pair<const std::string, Entry>) + 2 * sizeof(void*);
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
  if (sampler_.joinable()) return;
  stopping_ = false;
  sampler_ = std::thread([this, saveEvery] { sampleLoop(saveEvery); });
}

void TrafficHistory::stopSampling() {
  {
    std::lock_guard lock(samplerMu_);
    stopping_ = true;
  }
  samplerWake_.notify_all();
  if (sampler_.joinable()) sampler_.join();
}

void TrafficHistory::sampleLoop(std::chrono::seconds saveEvery) {
  using Steady = std::chrono::steady_clock;
  auto nextSample = Steady::now() + std::chrono::seconds(1);
  auto lastSave = Steady::now();
  std::unique_lock lock(samplerMu_);
  while (!samplerWake_.wait_until(lock, nextSample, [this] { return stopping_; })) {
    lock.unlock();
    sampleNow();
    bool due = false;
    {
      std::lock_guard history(historyMu_);
      due = changed_ && Steady::now() - lastSave >= saveEvery;
    }
    if (due) {
      save();
      lastSave = Steady::now();
    }
    // Sample times keep to whole seconds from the start, however long a save took.
    nextSample += std::chrono::seconds(1);
    if (nextSample < Steady::now()) nextSample = Steady::now() + std::chrono::seconds(1);
    lock.lock();
  }
}

}  // namespace pf
