#include "tasks/task_proxy.h"

namespace pf {

const char* proxyModeText(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::Off:
      return "off";
    case ProxyMode::V1:
      return "v1";
    case ProxyMode::V2:
      return "v2";
    case ProxyMode::Follow:
      break;
  }
  return "";
}

std::optional<ProxyMode> parseProxyMode(std::string_view text) {
  for (ProxyMode mode : {ProxyMode::Follow, ProxyMode::Off, ProxyMode::V1, ProxyMode::V2}) {
    if (text == proxyModeText(mode)) return mode;
  }
  return std::nullopt;
}

}  // namespace pf
