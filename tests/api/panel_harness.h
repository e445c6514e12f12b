#pragma once
// A whole control panel in the test process: manager, workers, the real route table and
// the HTTP server on a free port. Requests go over real loopback HTTP.
#include <future>
#include <nlohmann/json.hpp>

#include "api/api_context.h"
#include "api/auth.h"
#include "api/task_start_stop.h"
#include "cmd/panel_server.h"
#include "cmd/routes.h"
#include "common/atomic_file.h"
#include "http_client.h"
#include "test_support.h"

namespace pf::test {

class PanelHarness {
 public:
  // `listen` as the panel's start-up made it: a bind address, HTTPS.
  explicit PanelHarness(Settings s = {}, std::function<SysTime()> clock = nullptr, PanelListen listen = {}) {
    TaskManager::Options options{
        .configPath = dir_ / "tasks.json", .console = &console_.console(), .workers = workers_.get()};
    if (clock) options.clock = std::move(clock);
    // Like a fresh process: no failed logins of an earlier test count against this one.
    loginThrottle().clear();
    manager_ = std::make_unique<TaskManager>(s, options);
    api_ = std::make_unique<ApiContext>(ApiContext{*manager_, *workers_, restart_});
    // No public-address look-ups from tests.
    api_->getLocalIP = [] { return std::string("198.51.100.7"); };
    registerRoutes(router_, *api_);
    server_ = std::make_shared<PanelServer>(runtime_, router_, "0", PanelLimits{}, std::move(listen));
    serving_ = std::async(std::launch::async, [srv = server_] { return srv->serve(); });
    waitFor([&] { return server_->boundPort() != 0; });
  }
  ~PanelHarness() {
    server_->shutdown(std::chrono::seconds(1));
    serving_.wait();
    manager_->runs().stopAllTasks();
    // No relay may still be running when the manager goes, and the task runs it frees hold
    // sockets and timers of the loops: stop the loops, free the manager, then the loops.
    workers_->stop();
    manager_.reset();
    workers_.reset();
  }

  std::uint16_t port() const { return server_->boundPort(); }
  TaskManager& manager() { return *manager_; }
  CapturedConsole& console() { return console_; }
  const TempDir& dir() const { return dir_; }
  // The task file once the saves asked for so far are written (changes save on the file's own
  // thread); nullopt when there is none.
  std::optional<std::string> taskFileText() {
    manager_->taskFile().flush();
    return readWholeFile(dir_ / "tasks.json");
  }
  RestartChannel& restartChannel() { return restart_; }

  // A request with the session cookie of the last login (if any) and, for `script`,
  // the header that marks a script request.
  std::optional<HttpResult> request(const std::string& method, const std::string& target,
                                    const std::string& body = {}, bool script = true) {
    Headers headers;
    if (!cookie_.empty()) headers.emplace_back("Cookie", "session=" + cookie_);
    if (script) headers.emplace_back("X-Requested-With", "XMLHttpRequest");
    return httpRequestWith(port(), method, target, body, headers);
  }
  // The envelope of a JSON answer; null when the request failed or the answer is not JSON.
  nlohmann::ordered_json call(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto r = request(method, target, body);
    if (!r) return nullptr;
    return nlohmann::ordered_json::parse(r->body, nullptr, false);
  }
  // Logs in (setting the password on first use) and keeps the session cookie.
  bool login(const std::string& password = "secret") {
    auto r = request("POST", "/api/auth/login", R"({"password":")" + password + "\"}");
    if (!r) return false;
    std::string setCookie(r->response[http::field::set_cookie]);
    auto start = setCookie.find("session=");
    if (start == std::string::npos) return false;
    start += 8;
    cookie_ = setCookie.substr(start, setCookie.find(';', start) - start);
    return !cookie_.empty();
  }
  // The passwordHash the task file holds now: "<no file>" or "<no key>" when there is none.
  std::string savedPasswordHash() const {
    auto text = readWholeFile(dir_ / "tasks.json");
    if (!text) return "<no file>";
    return nlohmann::json::parse(*text, nullptr, false).value("passwordHash", "<no key>");
  }
  void setCookie(std::string value) { cookie_ = std::move(value); }
  const std::string& cookie() const { return cookie_; }
  // The route table the server answers with, for requests a test builds itself (over TLS, say).
  const Router& router() const { return router_; }
  // The loop that serves the panel's sockets, event streams included.
  boost::asio::io_context& panelLoop() { return runtime_.io(); }

 private:
  TempDir dir_;
  CapturedConsole console_;
  RestartChannel restart_{1};
  std::unique_ptr<Workers> workers_ = std::make_unique<Workers>(2);
  std::unique_ptr<TaskManager> manager_;
  std::unique_ptr<ApiContext> api_;
  Router router_;
  PanelRuntime runtime_{4};
  std::shared_ptr<PanelServer> server_;
  std::future<std::optional<std::string>> serving_;
  std::string cookie_;
};

}  // namespace pf::test
