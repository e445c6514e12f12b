#include "api/event_stream.h"

#include <fmt/format.h>

#include <algorithm>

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

namespace {

// State shared by the stream, the dispatcher's wake-ups and the watcher of the connection.
struct StreamState {
  explicit StreamState(asio::any_io_executor ex) : wake(ex) {}
  asio::steady_timer wake;
  bool pending = false;
  bool gone = false;
};

// How long a stream may go on after its session expired or its API token was revoked.
constexpr auto kSessionLookPeriod = std::chrono::seconds(1);

std::string eventBlock(const TaskEvent& event) {
  return fmt::format("event: {}\ndata: {}\n\n", event.Type.empty() ? "task" : event.Type,
                     encodeJson(eventToJson(event)));
}

// A browser that leaves closes its connection: notice it by reading.
asio::awaitable<void> watchConnection(StreamConnection& connection, std::shared_ptr<StreamState> state) {
  co_await connection.waitUntilPeerCloses();
  state->gone = true;
  state->wake.cancel();
}

// What the guard let the stream in on: a session, or an API token when `apiTokenId` is set.
struct StreamCredential {
  std::string sessionId;
  std::string apiTokenId;
};

asio::awaitable<void> runStream(ApiContext& api, std::shared_ptr<SSEClient> client,
                                StreamCredential credential, StreamConnection& connection) {
  TaskManager& manager = api.manager;
  auto executor = connection.executor();
  auto state = std::make_shared<StreamState>(executor);
  // The dispatcher runs on its own thread: it only posts a wake-up to this stream's loop.
  client->channel.setNotifier([state, executor] {
    asio::post(executor, [state] {
      state->pending = true;
      state->wake.cancel();
    });
  });
  // A logout or a password change ends the session on a handler's thread: wake the loop, which
  // then finds the session gone. A revoked token is found by the once-a-second look.
  SessionStore::EndWatch watch;
  if (credential.apiTokenId.empty()) {
    watch = manager.panelState().sessions().watchEnd(
        credential.sessionId, [state, executor] { asio::post(executor, [state] { state->wake.cancel(); }); });
  }
  // Asked before every block, so that nothing reaches a browser whose session has ended.
  auto sessionLive = [&] {
    if (!credential.apiTokenId.empty()) return manager.panelState().apiTokens().holds(credential.apiTokenId);
    return manager.panelState().sessions().live(credential.sessionId, manager.now());
  };
  manager.events().addSubscriber(client);

  Duration ping = manager.settings().ssePingInterval;
  if (ping <= Duration::zero()) ping = std::chrono::seconds(30);
  asio::co_spawn(executor, watchConnection(connection, state), asio::detached);

  bool ok = sessionLive();
  if (ok) {
    ok = co_await connection.writeChunk(fmt::format("event: connected\ndata: {{\"message\":\"SSE连接成功\",\"retry\":{}}}\n\n",
                            manager.settings().sseRetry));
  }
  auto nextPing = std::chrono::steady_clock::now() + ping;
  while (ok && !state->gone && sessionLive()) {
    state->pending = false;
    while (ok) {
      auto event = client->channel.tryPop();
      if (!event) break;
      ok = sessionLive();
      if (ok) ok = co_await connection.writeChunk(eventBlock(**event));
    }
    if (!ok || state->gone) break;
    if (state->pending) continue;
    // Expiry is wall-clock time, which can jump, and announces itself to nobody: look again
    // at least once a second.
    state->wake.expires_at(std::min(nextPing, std::chrono::steady_clock::now() + kSessionLookPeriod));
    auto [ec] = co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto tick = std::chrono::steady_clock::now();
    if (ec || tick < nextPing) continue;
    if (!sessionLive()) break;
    // A late tick (the loop or the client's socket stalled) starts a full interval afresh:
    // the ticks missed meanwhile are dropped, not sent back to back.
    nextPing = std::max(nextPing + ping, tick + ping);
    ok = co_await connection.writeChunk(fmt::format("event: ping\ndata: {{\"time\":\"{}\"}}\n\n",
                                                 formatClock(std::chrono::system_clock::now())));
  }
  manager.events().removeSubscriber(client->id);
  client->channel.setNotifier(nullptr);
  connection.cancel();
}

}  // namespace

HttpReply handleSSE(ApiContext& api, const RequestContext& ctx) {
  auto id = generateSessionID();
  if (!id) return plainTextReply(http::status::internal_server_error, "SSE not supported");
  auto client = std::make_shared<SSEClient>(*id);
  HttpReply reply;
  reply.response.result(http::status::ok);
  reply.response.set(http::field::content_type, "text/event-stream");
  reply.response.set(http::field::cache_control, "no-cache");
  reply.response.set(http::field::connection, "keep-alive");
  reply.response.set(http::field::access_control_allow_origin, "*");
  // The guard let the request in on this session or token; the stream lasts as long as it does.
  StreamCredential credential{ctx.apiTokenId.empty() ? sessionOf(ctx.request).value_or("") : "", ctx.apiTokenId};
  reply.stream = [&api, client, credential](StreamConnection& connection) {
    return runStream(api, client, credential, connection);
  };
  return reply;
}

}  // namespace pf
