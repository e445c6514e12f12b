#include "forward/udp/session_refusal.h"

#include <fmt/format.h>

#include <cerrno>

#include "forward/refusal_lines.h"

namespace pf {

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

void noteSessionRefused(TaskRuntime& rt, const std::string& client) {
  rt.traffic()->udpSessionRefusals.fetch_add(1, std::memory_order_relaxed);
  logRefusal(rt, rt.udpSessionRefusals(), nullptr, client, [name = rt.config().name](const RefusalSummary::Line& line) {
    return fmt::format("⚠️ [{}] UDP会话被拒绝: 文件描述符已用尽，拒绝 {} 个新客户端 (最近: {})", name, line.count,
                       line.last);
  });
}

}  // namespace pf
