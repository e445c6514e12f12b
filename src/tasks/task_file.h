#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "common/failure.h"
#include "common/json_record.h"
#include "common/time_text.h"
#include "logging/console.h"
#include "tasks/activity_log.h"
#include "tasks/panel_state.h"
#include "tasks/save_worker.h"
#include "tasks/task_registry.h"

namespace pf {

// One task's entry in the task file: its schema, and its JSON form both ways. Whatever writes or
// reads a task as the file does (the export among them) goes through these.
const RecordSchema& savedTaskSchema();
nlohmann::ordered_json encodeSavedTask(const TaskInfo& task);
struct SavedTask {
  TaskInfo info;            // stopped, with no connection limit set
  Failure invalidLimits{};  // why the quota or expiry was dropped, when it was
  Failure invalidRate{};    // why the task's own rate was dropped, when it was
  Failure invalidClientCap{};  // why the per-client cap was dropped, when it was
  Failure invalidAccess{};  // why the access lists were dropped, when they were
  Failure invalidProxy{};   // why the task's PROXY choice was dropped, when it was
  Failure invalidBalance{};  // why the balance policy fell back to round robin, when it did
};
SavedTask decodeSavedTask(const Record& entry);

// The task file: the registry, the panel port, the password digest and the API tokens'
// digests, saved as one JSON document. Saves are serialized by the file's own lock, taken before the registry's.
class TaskFile {
 public:
  // Loaded tasks get `taskConnLimit` as their connection limit; `clock` names a broken file.
  TaskFile(std::filesystem::path path, TaskRegistry& registry, PanelState& panelState, ActivityLog& activity,
           Console& console, std::function<SysTime()> clock, std::int32_t taskConnLimit);

  // Writes the file. Returns the failure's text, or nullopt; a failure is also written to the
  // activity log.
  Failure save();
  // A save on the file's own thread, coalesced with others asked for meanwhile: for changes
  // whose answer must not wait for the file. A failure goes to the activity log.
  void saveSoon() { saves_.request(); }
  // Waits for the saves asked for so far.
  void flush() { saves_.flush(); }
  // Restores tasks (all stopped), port, password digest and API tokens, after removing what
  // killed saves left behind. A missing file loads nothing and says nothing; one that cannot be read or
  // decoded loads nothing and is moved aside, never overwritten.
  void load();
  // The bytes `save` would write now.
  std::string encode() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void moveBrokenFileAside();
  void loadApiTokens(const std::string& text);

  const std::filesystem::path path_;
  TaskRegistry& registry_;
  PanelState& panelState_;
  ActivityLog& activity_;
  Console& console_;
  const std::function<SysTime()> clock_;
  const std::int32_t taskConnLimit_;
  std::mutex savesMu_;
  // Last, so that it ends (writing what was asked) before the members its saves read.
  SaveWorker saves_{[this] { save(); }};
};

}  // namespace pf
