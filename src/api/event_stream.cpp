#include "api/event_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth.h"
#include "common/json_text.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// State shared by the stream, the dispatcher's wake-ups and the watcher of the connection.
struct StreamState {
  explicit StreamState(asio::any_io_executor ex) : wake(ex) {}
  asio::steady_timer wake;
  bool pending = false;
  bool gone = false;
};

std::string eventBlock(const TaskEvent& event) {
  return fmt::format("event: {}\ndata: {}\n\n", event.Type.empty() ? "task" : event.Type,
                     encodeJson(eventToJson(event)));
}

// A browser that leaves closes its connection: notice it by reading.
asio::awaitable<void> watchConnection(tcp::socket& socket, std::shared_ptr<StreamState> state) {
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  state->gone = true;
  state->wake.cancel();
}

asio::awaitable<void> runStream(ApiContext& api, std::shared_ptr<SSEClient> client, tcp::socket& socket) {
  TaskManager& manager = api.manager;
  auto executor = socket.get_executor();
  auto state = std::make_shared<StreamState>(executor);
  // The dispatcher runs on its own thread: it only posts a wake-up to this stream's loop.
  client->channel.setNotifier([state, executor] {
    asio::post(executor, [state] {
      state->pending = true;
      state->wake.cancel();
    });
  });
  manager.addSubscriber(client);

  Duration ping = manager.settings().ssePingInterval;
  if (ping <= Duration::zero()) ping = std::chrono::seconds(30);
  asio::co_spawn(executor, watchConnection(socket, state), asio::detached);

  bool ok = co_await writeChunk(
      socket, fmt::format("event: connected\ndata: {{\"message\":\"SSE连接成功\",\"retry\":{}}}\n\n",
                          manager.settings().sseRetry));
  auto nextPing = std::chrono::steady_clock::now() + ping;
  while (ok && !state->gone) {
    state->pending = false;
    while (ok) {
      auto event = client->channel.tryPop();
      if (!event) break;
      ok = co_await writeChunk(socket, eventBlock(**event));
    }
    if (!ok || state->gone) break;
    if (state->pending) continue;
    state->wake.expires_at(nextPing);
    auto [ec] = co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // A late tick (the loop or the client's socket stalled) starts a full interval afresh:
      // the ticks missed meanwhile are dropped, not sent back to back.
      const auto tick = std::chrono::steady_clock::now();
      nextPing = std::max(nextPing + ping, tick + ping);
      ok = co_await writeChunk(socket, fmt::format("event: ping\ndata: {{\"time\":\"{}\"}}\n\n",
                                                   formatClock(std::chrono::system_clock::now())));
    }
  }
  manager.removeSubscriber(client->id);
  client->channel.setNotifier(nullptr);
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

}  // namespace

HttpReply handleSSE(ApiContext& api, const RequestContext&) {
  auto id = generateSessionID();
  if (!id) return plainTextReply(http::status::internal_server_error, "SSE not supported");
  auto client = std::make_shared<SSEClient>(*id);
  HttpReply reply;
  reply.response.result(http::status::ok);
  reply.response.set(http::field::content_type, "text/event-stream");
  reply.response.set(http::field::cache_control, "no-cache");
  reply.response.set(http::field::connection, "keep-alive");
  reply.response.set(http::field::access_control_allow_origin, "*");
  reply.stream = [&api, client](tcp::socket& socket) { return runStream(api, client, socket); };
  return reply;
}

}  // namespace pf
