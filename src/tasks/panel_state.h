#pragma once
#include <string>

#include "common/guarded.h"
#include "tasks/api_tokens.h"
#include "tasks/session_store.h"

namespace pf {

// The panel's port until the operator chooses another.
inline constexpr const char* kDefaultWebPort = "9999";

// What the panel keeps of its own: its port, the password digest, the login sessions and the
// API tokens, each guarded on its own.
class PanelState {
 public:
  std::string getWebPort() const { return webPort_.copy(); }
  void setWebPort(std::string port) { webPort_.replace(std::move(port)); }
  std::string getPasswordHash() const { return passwordHash_.copy(); }
  void setPasswordHash(std::string hash) { passwordHash_.replace(std::move(hash)); }
  // Replaces the stored text only if no change came in since `old` was read.
  bool upgradePasswordHash(const std::string& old, std::string hash) {
    return passwordHash_.replaceIf(old, std::move(hash));
  }

  SessionStore& sessions() { return sessions_; }
  const SessionStore& sessions() const { return sessions_; }
  ApiTokens& apiTokens() { return apiTokens_; }
  const ApiTokens& apiTokens() const { return apiTokens_; }

 private:
  Guarded<std::string> webPort_{kDefaultWebPort};
  Guarded<std::string> passwordHash_;
  SessionStore sessions_;
  ApiTokens apiTokens_;
};

}  // namespace pf
