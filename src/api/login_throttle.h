#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/time_text.h"

namespace pf {

// Password guesses per client address. A fixed window opens with an address's first failed
// login; after `maxFailures` failures in it, that address's logins are refused without looking
// at the password until the window has passed. A fixed window needs one time and one count per
// address, and bounds both the guesses (five a minute) and the lock-out (at most a minute from
// the first failure), where a sliding one would keep every failure's time.
class LoginThrottle {
 public:
  struct Limits {
    int maxFailures = 5;
    Duration window = std::chrono::minutes(1);
    // Beyond this many addresses, ended windows go first, then the oldest.
    std::size_t maxAddresses = 10000;
  };
  explicit LoginThrottle(Limits limits);
  LoginThrottle() : LoginThrottle(Limits{}) {}

  // Whether a login from `address` may have its password checked now. An admitted attempt
  // counts as a failure until `succeeded` clears the address, so that logins running at
  // the same time cannot get past the count.
  bool admit(const std::string& address, SysTime now);
  void succeeded(const std::string& address);

  std::size_t addressCount() const;
  void clear();

 private:
  struct Window {
    SysTime opened;
    int failures;
  };
  bool ended(const Window& window, SysTime now) const;
  void makeRoom(SysTime now);

  const Limits limits_;
  mutable std::mutex windowsMu_;
  std::unordered_map<std::string, Window> windows_;
};

// The throttle the login handler uses: one for the process, like its sessions.
LoginThrottle& loginThrottle();

}  // namespace pf
