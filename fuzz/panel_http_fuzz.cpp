// The panel's request path: raw bytes as a connection would deliver them, read with the
// server's parser settings (panel_server.cpp: request_parser<string_body>, body limit
// kMaxRequestBody, Beast's default header limit; header then body, a body over the limit still
// answered with bodyTooLarge), each complete request routed through the real route table of
// routes.cpp to the real handlers, its answer finished and written as the server does.
// Pipelined requests on one connection are served in turn, as the session loop does.
//
// No listener, dial or look-up may happen here:
//  - "/api/task/start" opens listeners and "/api/settings/webport" binds a probe socket and
//    asks the server to move: both stay behind the real session guard, but the handler behind
//    it is replaced by a stand-in answer, so they are left out;
//  - "/api/events" is not registered at all: live events are off (no stream, no dispatcher);
//  - "/api/settings/get" asks getLocalIP, which is given a fixed address instead of the public
//    look-up.
// Every other route runs for real on a fresh manager per input, in a private directory, with
// a password set and one live session whose cookie the seeds carry, so that the guarded
// handlers are reached.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "api/api_context.h"
#include "api/auth.h"
#include "api/router.h"
#include "cmd/panel_server.h"
#include "cmd/routes.h"
#include "common/json_record.h"
#include "forward/loop/workers.h"
#include "fuzz_support.h"
#include "handler_schemas.h"
#include "registry_snapshot.h"
#include "tasks/task_manager.h"
#include "web/pages.h"

namespace pf {
namespace {

using fuzz::check;
using fuzz::fail;

// The session cookie the seeds send: session=<this>.
constexpr const char* kFuzzSession = "5e55105e55105e55105e55105e55105e55105e55105e55105e55105e55105e55";
constexpr const char* kFuzzPassword = "fuzz-password";
// Requests served from one input at most, like a client pipelining on one connection.
constexpr int kMaxRequestsPerInput = 8;

// A connection's bytes for Beast's synchronous reads: what is left, then end of stream.
class InputStream {
 public:
  explicit InputStream(std::string_view data) : rest_(data) {}

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(rest_.data(), rest_.size()));
    rest_.remove_prefix(n);
    return n;
  }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
};

Workers& idleWorkers() {
  // Only the left-out handlers post to the workers; one idle loop satisfies the context.
  static Workers workers(1);
  return workers;
}

void seedState(TaskManager& manager) {
  // One derivation for the whole run: a salted hash costs tens of milliseconds.
  static const std::string stored = hashPassword(kFuzzPassword);
  manager.panelState().setPasswordHash(stored);
  manager.panelState().sessions().add(kFuzzSession, fuzz::fixedNow() + kSessionLifetime, fuzz::fixedNow());
  TaskInfo one;
  one.ID = "task_1";
  one.Name = "web";
  one.ListenPort = "18080";
  one.TargetAddr = "127.0.0.1:80";
  one.Status = TaskStatus::Stopped;
  TaskInfo two;
  two.ID = "task_2";
  two.Name = "multi";
  two.ListenPort = "18081";
  two.TargetAddr = "127.0.0.1:81";
  two.TargetAddrs = {"127.0.0.1:81", "127.0.0.1:82"};
  two.Status = TaskStatus::Stopped;
  for (const auto& info : {one, two}) manager.registry().restoreTask(std::make_shared<ForwardTask>(info));
}

void buildRouter(Router& router, ApiContext& api) {
  registerRoutes(router, api);
  check(!router.has("/api/events"), "no event stream route without live events");
  auto leftOut = [](const RequestContext&) {
    return plainTextReply(http::status::not_found, "left out of the fuzzed router");
  };
  router.handle("/api/task/start", requireAuth(api, leftOut));
  router.handle("/api/settings/webport", requireAuth(api, leftOut));
}

// What a client reads back must be the answer that was built: no header may split the message.
// It is read as the answer to a GET: the server writes the body whatever the method.
// `head`: the answer to a HEAD request, whose length names a body that is not sent.
void checkWireForm(const HttpResponse& response, bool head) {
  std::ostringstream wire;
  wire << response;
  const std::string bytes = wire.str();
  InputStream in(bytes);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.skip(head);
  boost::system::error_code ec;
  http::read(in, buffer, parser, ec);
  check(!ec, "the written answer parses", ec.message() + "\n" + bytes.substr(0, 2000));
  const auto& back = parser.get();
  check(back.result() == response.result(), "status survives the wire");
  check(back.body() == response.body(), "body survives the wire");
  for (const auto& field : response) {
    check(back[field.name_string()] == response[field.name_string()], "header survives the wire",
          std::string(field.name_string()) + ": " + std::string(field.value()));
  }
  check(buffer.size() == 0, "nothing follows the answer", bytes.substr(0, 2000));
}

bool hasLiveSession(TaskManager& manager, const HttpRequest& request) {
  auto id = findCookie(request, "session");
  if (!id) return false;
  return manager.panelState().sessions().live(*id, manager.now());
}

bool isOpenPath(const std::string& path) {
  // The login page's own modules and style sheet are served without a session, like the page.
  if (web::loginPageLoads(path)) return true;
  return path == "/login" || path == "/api/auth/login" || path == "/api/auth/logout" || path == "/api/auth/check";
}

// Without a live session no route may change what the task file keeps (the password is set, so
// a login cannot set the first one), and a guarded route answers with the way to log in.
void checkGuard(const HttpRequest& request, const HttpReply& reply, const fuzz::RegistrySnapshot& before,
                TaskManager& manager) {
  check(fuzz::takeSnapshot(manager) == before, "a request without a session changes nothing",
        std::string(request.target()));
  if (isOpenPath(requestPath(request))) return;
  const auto& response = reply.response;
  if (response.result() == http::status::found) {
    check(response[http::field::location] == "/login", "the guard redirects to the login page");
    return;
  }
  auto envelope = nlohmann::json::parse(response.body(), nullptr, false);
  check(envelope.is_object() && envelope.value("success", true) == false, "the guard refuses",
        response.body());
}

// Once the file has been written, every change is in it: a manager loading it now holds what
// this one holds.
void checkSaved(TaskManager& manager, const std::filesystem::path& file, const HttpRequest& request) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  TaskManager reader(fuzz::quietSettings(), fuzz::managerOptions(file));
  reader.taskFile().load();
  check(std::filesystem::exists(file, ec), "the saved file loads", std::string(request.target()));
  auto inMemory = fuzz::takeSnapshot(manager);
  auto onDisk = fuzz::takeSnapshot(reader);
  check(inMemory == onDisk, "every change is saved",
        std::string(request.target()) + "\nmemory:\n" + inMemory.describe() + "disk:\n" + onDisk.describe());
}

void checkAnswer(const HttpReply& reply, const HttpRequest& request) {
  check(!reply.stream, "no route streams here");
  const auto& response = reply.response;
  const auto type = response[http::field::content_type];
  if (type == "application/json") {
    const std::string& body = response.body();
    check(body.ends_with("\n"), "an envelope ends with a line feed", body);
    auto envelope = nlohmann::json::parse(body, nullptr, false);
    check(!envelope.is_discarded() && envelope.is_object(), "an envelope is a JSON object", body);
    check(envelope.contains("success") && envelope["success"].is_boolean(), "envelope success", body);
    check(envelope.contains("message") && envelope["message"].is_string(), "envelope message", body);
    // What the task list shows, a batch import takes back: every listed record, its start time
    // among them, decodes with the schema the add and batch handlers read tasks with.
    if (requestPath(request) == "/api/tasks" && envelope["success"] == true) {
      check(envelope.contains("data") && envelope["data"].is_array(), "the task list is an array", body);
      const std::string batch = "{\"tasks\":" + envelope["data"].dump() + "}";
      check(decodeRecord(batch, fuzz::kBatchSchema, Trailing::Reject).has_value(),
            "a listed task decodes as a task again", body);
    }
  }
  // The answer as the server sends it. One to HEAD must carry no body: a client on a
  // kept-alive connection would take it for the next answer.
  HttpResponse wire = response;
  finishAnswer(wire, request, request.keep_alive());
  const bool head = request.method() == http::verb::head;
  if (head) check(wire.body().empty(), "a HEAD answer carries no body", std::string(request.target()));
  checkWireForm(wire, head);
}

}  // namespace
}  // namespace pf

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pf;
  static fuzz::ScratchDir dir;
  static RestartChannel restart{1};
  dir.clear();

  TaskManager manager(fuzz::quietSettings(), fuzz::managerOptions(dir / "tasks.json"));
  seedState(manager);
  ApiContext api{manager, idleWorkers(), restart, [] { return std::string("192.0.2.1"); }};
  Router router;
  buildRouter(router, api);

  InputStream connection(std::string_view(reinterpret_cast<const char*>(data), size));
  boost::beast::flat_buffer buffer;
  for (int served = 0; served < kMaxRequestsPerInput; ++served) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    boost::system::error_code ec;
    http::read_header(connection, buffer, parser, ec);
    bool tooLarge = ec == http::error::body_limit;
    if (ec && !tooLarge) break;
    if (!tooLarge && !parser.is_done()) {
      http::read(connection, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        tooLarge = true;
      } else if (ec) {
        break;
      }
    }
    HttpRequest request = parser.release();
    bool keepAlive = request.keep_alive() && !tooLarge;

    const bool live = hasLiveSession(manager, request);
    const auto before = fuzz::takeSnapshot(manager);
    RequestContext ctx{request, tooLarge};
    HttpReply reply;
    try {
      reply = router.route(ctx);
    } catch (const std::exception& e) {
      // The server would answer 500 with the text; no handler means to throw, so it is a fault.
      fail("a handler threw", e.what());
    }
    reply.response.version(request.version());
    reply.response.keep_alive(keepAlive);
    reply.response.prepare_payload();
    checkAnswer(reply, request);
    if (!live) checkGuard(request, reply, before, manager);
    checkSaved(manager, dir / "tasks.json", request);
    // A refused oversized body is drained and the connection closed.
    if (!keepAlive) break;
  }
  // The stand-in for the port handler never asks the server loop to move.
  check(restart.size() == 0, "no request asked the server to move");
  dir.clear();
  return 0;
}
