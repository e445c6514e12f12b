#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace pf {

// The ids of the last removed tasks, each with the change number of its removal, so that a
// list view can tell a caller which of its tasks are gone. Bounded: the oldest are dropped,
// and a caller older than the last one dropped must reload the whole list. No lock of its
// own: its owner guards it.
class TaskTombstones {
 public:
  explicit TaskTombstones(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  void record(std::string id, std::uint64_t version);
  // The ids removed after change `since`, oldest first; nothing when a removal after it may
  // have been dropped.
  std::optional<std::vector<std::string>> removedSince(std::uint64_t since) const;

  static constexpr std::size_t kDefaultCapacity = 10000;

 private:
  struct Tombstone {
    std::string id;
    std::uint64_t version;
  };
  const std::size_t capacity_;
  std::deque<Tombstone> kept_;
  // The version of the last tombstone dropped; 0 while none was.
  std::uint64_t droppedUpTo_ = 0;
};

}  // namespace pf
