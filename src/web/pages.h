#pragma once
#include <span>
#include <string_view>

namespace web {
// The login page and the dashboard, compiled into the binary at build time.
extern const std::string_view kLoginPage;
extern const std::string_view kIndexPage;

// A script module of the pages (src/web/js), compiled in beside them and served at `path`.
struct Script {
  std::string_view path;
  std::string_view body;
  std::string_view contentType;
};
extern const std::span<const Script> kScripts;

// The modules the login page loads: open like the page itself, while every other one waits
// for a session like the dashboard.
inline constexpr std::string_view kLoginScripts[] = {"/js/alert.js", "/js/login.js"};
}  // namespace web
