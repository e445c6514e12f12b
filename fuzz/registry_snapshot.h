#pragma once
// What the task file keeps of a manager, in a form two managers can be compared by: each task's
// stored fields by id, the panel port and the password digest.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tasks/task_manager.h"

namespace pf::fuzz {

struct RegistrySnapshot {
  using Fields = std::tuple<std::string, std::string, std::string, std::vector<std::string>>;
  std::map<std::string, Fields> tasks;  // id → name, listen port, target, target list
  std::string webPort;
  std::string passwordHash;
  bool operator==(const RegistrySnapshot&) const = default;

  std::string describe() const {
    std::string text = "port=" + webPort + " hash=" + passwordHash + "\n";
    for (const auto& [id, fields] : tasks) {
      text += "[" + id + "] [" + std::get<0>(fields) + "] [" + std::get<1>(fields) + "] [" +
              std::get<2>(fields) + "] targets=" + std::to_string(std::get<3>(fields).size()) + "\n";
    }
    return text;
  }
};

inline RegistrySnapshot takeSnapshot(TaskManager& manager) {
  RegistrySnapshot out;
  for (const TaskInfo& task : manager.registry().snapshotTasks()) {
    out.tasks[task.ID] = {task.Name, task.ListenPort, task.TargetAddr, task.TargetAddrs};
  }
  out.webPort = manager.panelState().getWebPort();
  out.passwordHash = manager.panelState().getPasswordHash();
  return out;
}

}  // namespace pf::fuzz
