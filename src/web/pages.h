#pragma once
#include <string_view>

namespace web {
// The login page and the dashboard, compiled into the binary at build time.
extern const std::string_view kLoginPage;
extern const std::string_view kIndexPage;
}  // namespace web
