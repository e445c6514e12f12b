#pragma once
#include <cstdint>

namespace pf {

// The process's numbering of task changes: each change of a task's record, each removal and
// each counter move the list view notices takes the next number, so that "changed since N"
// is one comparison. One numbering for the whole process, so no task can be left out of it.
std::uint64_t nextChange();
// The last number handed out; 0 before the first.
std::uint64_t lastChange();

}  // namespace pf
