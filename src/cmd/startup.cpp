#include "cmd/startup.h"

#include <fmt/format.h>

#include "cmd/fd_limit.h"
#include "cmd/panel_server.h"
#include "forward/relay/pipe_pool.h"
#include "logging/format_bytes.h"

namespace pf {

void logConfiguration(TaskManager& manager) {
  const Settings& s = manager.settings();
  ActivityLog& activity = manager.activity();
  activity.addLog(fmt::format("🔧 配置加载: TCP缓冲={}KB, UDP缓冲={}B, 全局连接数上限={}", s.tcpBuffer / 1024,
                             s.udpBuffer, s.globalMaxConns));
  if (s.rateLimit > 0) activity.addLog(fmt::format("🚦 全局速率限制: {}/s", formatBytes(s.rateLimit)));
  if (s.connPoolEnabled) activity.addLog(fmt::format("🔗 连接池: 已启用 (池大小: {})", s.connPoolSize));
  if (s.proxyProtocol) activity.addLog("📮 PROXY Protocol: 已启用 (v1)");
  if (s.sseEnabled) activity.addLog("📡 SSE实时推送: 已启用");
}

// Nullopt means either that no open-file limit was obtained, with the settings untouched, or that
// the configured limit already fits.
std::optional<std::string> fitConnectionLimitToDescriptors(Settings& settings) {
  auto openFiles = raiseOpenFileLimit();
  if (!openFiles) return std::nullopt;
  const DescriptorBudget budget =
      descriptorBudget(*openFiles, kMaxPanelConnections + kFixedDescriptors, settings.globalMaxConns);
  // Applied even when the connection limit itself stays as configured.
  PipePool::setLimit(budget.pipes);
  const std::int64_t inForce = budget.connections;
  if (inForce == settings.globalMaxConns) return std::nullopt;
  settings.globalMaxConns = inForce;
  return fmt::format("⚠️ 打开文件数上限 {}，全局连接数上限按 {} 执行", *openFiles, inForce);
}

std::optional<std::uint64_t> listenerDescriptorBudget() {
  auto openFiles = raiseOpenFileLimit();
  if (!openFiles) return std::nullopt;
  return listenerDescriptors(*openFiles, kMaxPanelConnections + kFixedDescriptors);
}

}  // namespace pf
