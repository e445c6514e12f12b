/*
 * Builds an event's JSON object; an event without a task still carries the `task` key, as null.
 */
#include "tasks/task_event.h"

namespace pf {

nlohmann::ordered_json eventToJson(const TaskEvent& e) {
  nlohmann::ordered_json j;
  j["type"] = e.Type;
  j["time"] = formatRfc3339Local(e.Time);
  j["task"] = e.Task ? taskToJson(*e.Task) : nlohmann::ordered_json(nullptr);
  j["message"] = e.Message;
  return j;
}

}  // namespace pf
