#pragma once
#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>

namespace web {
// The login page and the dashboard, compiled into the binary at build time.
extern const std::string_view kLoginPage;
extern const std::string_view kIndexPage;

// A file the pages load (a script module from src/web/js, a style sheet from src/web/css),
// compiled in beside them and served at `path`.
struct Asset {
  std::string_view path;
  std::string_view body;
  std::string_view contentType;
};
extern const std::span<const Asset> kScripts;
extern const std::span<const Asset> kStyles;

// The modules and the style sheet the login page loads: open like the page itself, while every
// other file waits for a session like the dashboard.
inline constexpr std::string_view kLoginScripts[] = {"/js/alert.js", "/js/login.js"};
inline constexpr std::string_view kLoginStyles[] = {"/css/login.css"};

inline bool loginPageLoads(std::string_view path) {
  return std::ranges::find(kLoginScripts, path) != std::end(kLoginScripts) ||
         std::ranges::find(kLoginStyles, path) != std::end(kLoginStyles);
}
}  // namespace web
