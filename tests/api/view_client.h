#pragma once
// A dashboard's copy of the task list, kept the way the page keeps it: the first answer of
// /api/tasks/view in full, then every later answer applied to it.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/panel_harness.h"

namespace pf::test {

// Every byte but letters and digits as %XX, so any search text survives the request line.
inline std::string percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

using ViewTasks = std::map<std::string, nlohmann::ordered_json>;

// The tasks of a list answer by id.
inline ViewTasks tasksById(const nlohmann::ordered_json& list) {
  ViewTasks out;
  for (const auto& task : list) out[task.at("id").get<std::string>()] = task;
  return out;
}

class ViewClient {
 public:
  explicit ViewClient(std::string search = {}) : search_(std::move(search)) {}

  // The next request's target: since the last answer, when there was one.
  std::string target() const {
    std::string t = "/api/tasks/view?q=" + percentEncode(search_);
    if (version_) t += "&epoch=" + percentEncode(epoch_) + "&since=" + std::to_string(*version_);
    return t;
  }
  // Asks for what changed and applies it; answers the answer's `data` (null when it failed).
  nlohmann::ordered_json refresh(PanelHarness& panel) {
    const nlohmann::ordered_json answer = panel.call("GET", target());
    if (!answer.is_object() || !answer.value("success", false)) return nullptr;
    const nlohmann::ordered_json& data = answer.at("data");
    apply(data);
    return data;
  }
  void apply(const nlohmann::ordered_json& data) {
    if (data.at("full").get<bool>()) {
      tasks_ = tasksById(data.at("tasks"));
    } else {
      for (const auto& task : data.at("tasks")) tasks_[task.at("id").get<std::string>()] = task;
      for (const auto& id : data.at("removed")) tasks_.erase(id.get<std::string>());
      const auto& fields = data.at("counterFields");
      for (const auto& row : data.at("counters")) {
        auto& task = tasks_.at(row.at(0).get<std::string>());
        for (std::size_t i = 1; i < fields.size(); ++i)
          task[fields[i].get<std::string>()] = row.at(i);
      }
    }
    epoch_ = data.at("epoch").get<std::string>();
    version_ = data.at("version").get<std::uint64_t>();
  }

  const ViewTasks& tasks() const { return tasks_; }
  const std::string& search() const { return search_; }
  void forget() { version_.reset(); }

 private:
  std::string search_;
  std::string epoch_;
  std::optional<std::uint64_t> version_;
  ViewTasks tasks_;
};

}  // namespace pf::test
