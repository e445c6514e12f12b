/*
 * Reads one optional key; an out-of-range rate stays in the result beside its refusal, so check
 * that first.
 */
#include "api/rate_field.h"

#include "tasks/task_rate.h"

namespace pf {

RateField readRateField(const Record& record) {
  RateField read;
  auto it = record.find("rateLimit");
  if (it == record.end()) return read;
  read.rate = it->get<std::int64_t>();
  read.refusal = checkTaskRate(*read.rate);
  return read;
}

}  // namespace pf
