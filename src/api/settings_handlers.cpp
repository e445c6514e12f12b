#include "api/settings_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/envelope.h"
#include "api/request_schemas.h"
#include "common/error_text.h"
#include "common/failure.h"
#include "common/text.h"
#include "common/port_claim.h"
#include "common/version.h"
#include "api/request_body.h"

namespace pf {

namespace asio = boost::asio;

namespace {

// Whether the panel could listen on the port now: bound and released again at once.
Failure checkBindable(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(asio::ip::tcp::v4(), ec);
  // Claimed as the panel's own listener will claim it, so the answer holds for that.
  if (!ec) claimListenPort(probe, true, ec);
  if (!ec) probe.bind({asio::ip::address_v4::any(), port}, ec);
  if (!ec) return std::nullopt;
  return listenErrorText("tcp", fmt::format("0.0.0.0:{}", port), "bind", ec);
}

}  // namespace

HttpReply handleWebPort(ApiContext& api, const RequestContext& ctx) {
  std::optional<HttpReply> refusal;
  if (!requirePost(ctx, refusal)) return std::move(*refusal);
  auto body = decodeRequestBody(ctx, portSchema());
  if (!body.record) return std::move(*body.refusal);
  const std::string port = recordText(*body.record, "port");
  if (port.empty()) return respondJSON(failResponse("端口号不能为空"));
  // A port that can never open would lock the operator out of the panel: refuse it up front,
  // by the rule a task's listening port follows.
  auto number = parseListenPort(port);
  if (!number) return respondJSON(failResponse("端口号无效"));
  if (port != api.manager.panelState().getWebPort()) {
    if (auto error = checkBindable(*number)) {
      return respondJSON(failResponse(fmt::format("端口 {} 无法使用: {}", port, *error)));
    }
  }

  api.manager.panelState().setWebPort(port);
  api.manager.taskFile().save();
  api.manager.activity().addLog(fmt::format("⚙️ 控制面板端口已更新为: {}，服务器将热重启", port));

  // The answer goes out first; a second later the server loop is asked to move. Every such
  // timer runs on one loop, so that two changes in a row ask in the order they were made.
  auto timer = std::make_shared<asio::steady_timer>(api.workers.at(0), std::chrono::seconds(1));
  timer->async_wait([timer, port, &api](boost::system::error_code ec) {
    if (ec) return;
    if (api.restartChannel.tryPush(port)) {
      api.manager.console().diag(fmt::format("🔄 已发送重启信号，新端口: {}\n", port));
    } else {
      api.manager.console().diag("⚠️ 重启信号通道已满");
    }
  });
  return respondJSON(okResponse("端口已更新，服务器正在重启"));
}

HttpReply handleGetSettings(ApiContext& api, const RequestContext&) {
  nlohmann::json data;
  data["webPort"] = api.manager.panelState().getWebPort();
  data["localIP"] = api.getLocalIP ? api.getLocalIP() : std::string();
  return respondJSON(okResponse("", mapPayload(data)));
}

HttpReply handleLogs(ApiContext& api, const RequestContext&) {
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (auto& line : api.manager.activity().copyLogs()) lines.push_back(std::move(line));
  return respondJSON(okResponse("", std::move(lines)));
}

HttpReply handleStats(ApiContext& api, const RequestContext&) {
  TaskManager& manager = api.manager;
  const std::vector<TaskInfo> tasks = manager.registry().snapshotTasks();
  const auto runningCount = std::count_if(tasks.begin(), tasks.end(),
                                          [](const TaskInfo& task) { return task.Status == TaskStatus::Running; });
  const Settings& s = manager.settings();
  nlohmann::json data;
  data["globalConns"] = manager.runs().globalConns();
  data["maxConns"] = s.globalMaxConns;
  data["rateLimit"] = s.rateLimit;
  data["runningCount"] = runningCount;
  data["sseEnabled"] = s.sseEnabled;
  data["taskCount"] = tasks.size();
  data["uptime"] = formatDuration(
      std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - manager.startedAt()));
  data["version"] = kVersion;
  return respondJSON(okResponse("", mapPayload(data)));
}

HttpReply handleSaveConfig(ApiContext& api, const RequestContext& ctx) {
  std::optional<HttpReply> refusal;
  if (!requirePost(ctx, refusal)) return std::move(*refusal);
  if (auto error = api.manager.taskFile().save()) return respondJSON(failResponse(*error));
  api.manager.activity().addLog("💾 配置已保存");
  return respondJSON(okResponse("配置保存成功"));
}

}  // namespace pf
