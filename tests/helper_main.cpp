// A child program for tests that must kill a process in the middle of its work.
// Usage: portfwd_test_helper save-loop <dir>: saves a growing task registry to <dir>/tasks.json forever.
#include <fmt/format.h>

#include <cstring>
#include <string>

#include "settings/settings.h"
#include "tasks/task_file.h"
#include "tasks/task_manager.h"

int main(int argc, char** argv) {
  using namespace pf;
  if (argc == 3 && std::strcmp(argv[1], "save-loop") == 0) {
    Settings settings;
    settings.sseEnabled = false;
    Console console(Console::Options{.outFd = 1, .errFd = 2, .capacity = 1024});
    TaskManager manager(settings, {.configPath = std::string(argv[2]) + "/tasks.json", .console = &console});
    for (int i = 0;; ++i) {
      TaskInfo info;
      info.ID = fmt::format("task_{}", i);
      info.Name = std::string(static_cast<std::size_t>(1000 + i % 5000), 'x');
      info.ListenPort = std::to_string(10000 + i % 50000);
      info.TargetAddr = "127.0.0.1:80";
      manager.registry().restoreTask(std::make_shared<ForwardTask>(info));
      manager.taskFile().save();
    }
  }
  return 2;
}
