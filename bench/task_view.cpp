// The dashboard's list refresh at 10,000 tasks, 2,000 of them running: one /api/tasks/view
// answer timed through its handler (JSON included, the HTTP hop not), in full, as an idle delta
// and as a delta with every running task's counters moved, with and without a search; one
// /api/tasks answer beside them. The running tasks carry no sockets: their counters are moved
// by hand, which is all a refresh reads of them. Pin it to one core:
// taskset -c 5 build-test/task_view_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/task_handlers.h"
#include "api/task_view_handler.h"
#include "tasks/task_manager.h"

namespace {

using namespace pf;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 10000;
constexpr int kRunning = 2000;
constexpr int kRounds = 41;

struct Figure {
  double medianMs = 0;
  double maxMs = 0;
  std::size_t bytes = 0;
};

// The caller's last answer of the list view; each delta asks since the one before it.
struct Caller {
  std::string epoch{};
  std::uint64_t version = 0;
  void remember(const std::string& body) {
    const auto data = nlohmann::json::parse(body).at("data");
    epoch = data.at("epoch");
    version = data.at("version");
  }
  std::string since(const std::string& q) const {
    return "/api/tasks/view?q=" + q + "&epoch=" + epoch + "&since=" + std::to_string(version);
  }
};

// `before` and the caller's bookkeeping run outside the timed part.
Figure measure(
    ApiContext& api, const std::function<std::string()>& target,
    HttpReply (*handler)(ApiContext&, const RequestContext&), Caller* caller = nullptr,
    const std::function<void()>& before = [] {}) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) {
    before();
    HttpRequest request{http::verb::get, target(), 11};
    const auto start = Clock::now();
    HttpReply reply = handler(api, RequestContext{request});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    bytes = reply.response.body().size();
    if (caller) caller->remember(reply.response.body());
  }
  std::sort(ms.begin(), ms.end());
  return Figure{ms[ms.size() / 2], ms.back(), bytes};
}

void print(const char* what, const Figure& f) {
  std::printf("%-52s median %7.2f ms  max %7.2f ms  %9zu bytes\n", what, f.medianMs, f.maxMs,
              f.bytes);
}

}  // namespace

int main() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "task_view_bench";
  std::filesystem::create_directories(dir);
  Workers workers(1);
  RestartChannel restart{1};
  TaskManager manager(Settings{},
                      TaskManager::Options{.configPath = dir / "tasks.json", .workers = &workers});
  ApiContext api{manager, workers, restart};
  std::vector<std::shared_ptr<ForwardTask>> running;
  for (int i = 0; i < kTasks; ++i) {
    TaskInfo info;
    info.ID = "task_" + std::to_string(1767323045000000000LL + i);
    info.Name = "game-server-" + std::to_string(i);
    info.ListenPort = std::to_string(20000 + i);
    info.TargetAddr = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":" +
                      std::to_string(30000 + i);
    info.HealthStatus = "healthy";
    if (i < kRunning) {
      info.Status = TaskStatus::Running;
      info.StartTime = std::chrono::system_clock::now();
    }
    auto task = std::make_shared<ForwardTask>(info);
    manager.registry().restoreTask(task);
    if (i < kRunning) running.push_back(task);
  }

  Caller caller;
  const auto fixed = [](std::string target) { return [target] { return target; }; };
  const auto since = [&caller](std::string q) { return [&caller, q] { return caller.since(q); }; };
  const auto moveCounters = [&] {
    for (auto& task : running) task->traffic()->BytesSent += 1400;
  };

  std::printf("%d tasks, %d running\n", kTasks, kRunning);
  print("/api/tasks", measure(api, fixed("/api/tasks"), handleTasks));
  print("/api/tasks/view, full", measure(api, fixed("/api/tasks/view"), handleTaskView, &caller));
  print("/api/tasks/view, idle delta", measure(api, since(""), handleTaskView, &caller));
  print("/api/tasks/view, delta, 2,000 counters moved",
        measure(api, since(""), handleTaskView, &caller, moveCounters));
  print("/api/tasks/view?q=server-12, full",
        measure(api, fixed("/api/tasks/view?q=server-12"), handleTaskView, &caller));
  print("/api/tasks/view?q=server-12, idle delta",
        measure(api, since("server-12"), handleTaskView, &caller));
  print("/api/tasks/view?q=server-12, delta, counters moved",
        measure(api, since("server-12"), handleTaskView, &caller, moveCounters));
  std::filesystem::remove_all(dir);
  return 0;
}
