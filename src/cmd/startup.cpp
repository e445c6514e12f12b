#include "cmd/startup.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include "logging/format_bytes.h"

namespace pf {

void logConfiguration(TaskManager& manager) {
  const Settings& s = manager.settings();
  manager.addLog(fmt::format("🔧 配置加载: TCP缓冲={}KB, UDP缓冲={}B, 全局连接数上限={}", s.tcpBuffer / 1024,
                             s.udpBuffer, s.globalMaxConns));
  if (s.rateLimit > 0) manager.addLog(fmt::format("🚦 全局速率限制: {}/s", formatBytes(s.rateLimit)));
  if (s.connPoolEnabled) manager.addLog(fmt::format("🔗 连接池: 已启用 (池大小: {})", s.connPoolSize));
  if (s.proxyProtocol) manager.addLog("📮 PROXY Protocol: 已启用 (v1)");
  if (s.sseEnabled) manager.addLog("📡 SSE实时推送: 已启用");
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace pf
