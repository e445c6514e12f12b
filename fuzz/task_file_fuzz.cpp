// The task-file loader: the input is the whole tasks.json of a manager made as the tests make it.
// A file that loads is saved and loaded again into a second manager, which must hold the same
// tasks, port and password digest; one that does not load must be moved aside untouched.
#include <cstdint>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/json_record.h"
#include "fuzz_support.h"
#include "registry_snapshot.h"
#include "tasks/task_manager.h"

namespace pf {
namespace {

using fuzz::check;

using Loaded = fuzz::RegistrySnapshot;

Loaded snapshot(TaskManager& manager) {
  for (const TaskInfo& task : manager.registry().snapshotTasks()) {
    check(task.Status == TaskStatus::Stopped, "every loaded task is stopped");
  }
  return fuzz::takeSnapshot(manager);
}

// The two layouts the loader reads, decoded the way it decodes them.
bool isLoadable(const std::string& text) {
  static const RecordSchema task{{
      {"id", FieldKind::String},
      {"name", FieldKind::String},
      {"listenPort", FieldKind::String},
      {"targetAddr", FieldKind::String},
      {"targetAddrs", FieldKind::StringList},
  }};
  static const RecordSchema config{{
      {"tasks", FieldKind::RecordList, &task},
      {"webPort", FieldKind::String},
      {"passwordHash", FieldKind::String},
  }};
  return decodeRecord(text, config, Trailing::Reject) || decodeRecordList(text, task, Trailing::Reject);
}

std::vector<std::filesystem::path> brokenCopies(const fuzz::ScratchDir& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("tasks.json.broken-")) found.push_back(e.path());
  }
  return found;
}

}  // namespace
}  // namespace pf

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pf;
  static fuzz::ScratchDir dir;
  dir.clear();
  const std::filesystem::path file = dir / "tasks.json";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check(!writeFileAtomically(file, bytes), "scratch file written");

  Loaded first;
  {
    TaskManager manager(fuzz::quietSettings(), fuzz::managerOptions(file));
    manager.taskFile().load();
    first = snapshot(manager);
    if (!isLoadable(bytes)) {
      // Never overwritten, never lost: the operator's file is kept byte for byte beside.
      check(!std::filesystem::exists(file), "a broken file is moved away");
      auto moved = brokenCopies(dir);
      check(moved.size() == 1, "a broken file is kept once");
      check(readWholeFile(moved[0]) == bytes, "a broken file is kept unchanged");
      check(first.tasks.empty() && first.webPort == "9999" && first.passwordHash.empty(),
            "a broken file loads nothing");
      dir.clear();
      return 0;
    }
    check(readWholeFile(file) == bytes, "loading leaves a good file as it was");
    check(brokenCopies(dir).empty(), "a good file is not moved aside");
    auto error = manager.taskFile().save();
    check(!error, "save after load", error.value_or(""));
  }

  const std::string saved = readWholeFile(file).value_or("<missing>");
  TaskManager reloaded(fuzz::quietSettings(), fuzz::managerOptions(file));
  reloaded.taskFile().load();
  check(brokenCopies(dir).empty(), "a saved file loads", saved);
  Loaded second = snapshot(reloaded);
  check(first == second, "save and reload keep the task list", first.describe() + "--\n" + second.describe());
  dir.clear();
  return 0;
}
