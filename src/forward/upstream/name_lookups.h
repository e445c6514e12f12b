#pragma once
// Host-name look-ups for the dials, off the data path.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pf {

// What one look-up found: the name's addresses with the port, or the resolver's error
// (asio's netdb and addrinfo errors, so that it reads as the resolver's would).
struct LookupAnswer {
  boost::system::error_code error;
  std::vector<boost::asio::ip::address> addresses;
  std::uint16_t port = 0;
};

// Runs the system's resolver on threads of its own, several names at once: a slow name holds
// up its own dials, not every dial of the process. Dials that ask for the same name and port
// while a look-up of it is under way wait for that one rather than start another. At most
// `maxThreads` look-ups run at a time; threads end after a while without work.
class NameLookups {
 public:
  using Done = std::function<void(const LookupAnswer&)>;
  // What answers one look-up; empty: the system's resolver. Tests put in one they control.
  using Resolver = std::function<LookupAnswer(const std::string& host, const std::string& port)>;

  explicit NameLookups(std::size_t maxThreads = 16, Resolver resolver = {});
  // Waits for the look-ups under way; those not yet begun are answered with operation_aborted.
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The process's, for every dial. Never destroyed: a look-up may outlast everything else.
  static NameLookups& process();

  // Looks `host` and `port` (a number or a service name) up; `done` runs on a look-up thread.
  void lookup(const std::string& host, const std::string& port, Done done);

  // For tests: look-ups begun so far (shared ones count once).
  std::size_t begun() const;

 private:
  using Key = std::pair<std::string, std::string>;
  void work();

  const std::size_t maxThreads_;
  const Resolver resolver_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable threadsGone_;
  // Names waiting for a thread, in order; each name's waiters, from its first ask to its answer.
  std::deque<Key> queue_;
  std::map<Key, std::vector<Done>> waiting_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t begun_ = 0;
  bool closing_ = false;
};

// The same as an Asio operation: the answer comes to the completion handler through `executor`.
template <typename Token>
auto asyncLookup(boost::asio::any_io_executor executor, const std::string& host, const std::string& port,
                 Token&& token) {
  return boost::asio::async_initiate<Token, void(LookupAnswer)>(
      [executor](auto handler, const std::string& host, const std::string& port) {
        // The look-up thread holds the handler until it posts it back; Done must be copyable.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        NameLookups::process().lookup(host, port, [executor, held](const LookupAnswer& answer) {
          boost::asio::post(executor, [held, answer]() mutable { std::move(*held)(std::move(answer)); });
        });
      },
      token, host, port);
}

}  // namespace pf
