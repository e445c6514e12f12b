/*
 * Reads one optional key: when absent, both members keep their defaults; text that parses to no
 * mode sets the refusal.
 */
#include "api/proxy_field.h"

#include <string>

#include "tasks/task_proxy.h"

namespace pf {

ProxyField readProxyField(const Record& record) {
  ProxyField read;
  auto it = record.find("proxyProtocol");
  if (it == record.end()) return read;
  read.mode = parseProxyMode(it->get<std::string>());
  if (!read.mode) read.refusal = std::string(kMsgInvalidProxyMode);
  return read;
}

}  // namespace pf
