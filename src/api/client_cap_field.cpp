#include "api/client_cap_field.h"

#include "tasks/client_cap_value.h"

namespace pf {

ClientCapField readClientCapField(const Record& record) {
  ClientCapField read;
  auto it = record.find("maxConnsPerClient");
  if (it == record.end()) return read;
  const ClientCapValue value = readClientCap(*it);
  if (value.refusal) {
    read.refusal = value.refusal;
  } else {
    read.cap = value.cap;
  }
  return read;
}

}  // namespace pf
