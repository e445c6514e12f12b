/*
 * Resolves host names on a pool of detached threads and hands each answer to everyone who asked
 * for that name and port. A request files its callback under its key in waiting_ and queues the
 * key only when no entry exists yet; a worker takes the key, runs the resolver, removes the entry
 * and calls the callbacks. One mutex guards the queue, the waiters and the counters, and it is
 * released while the resolver or a callback runs. Detached threads cannot be joined, so the
 * destructor waits for their count to reach zero.
 */
#include "forward/upstream/name_lookups.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace pf {

namespace {

namespace asio = boost::asio;

// An idle look-up thread waits this long for more before it ends.
constexpr std::chrono::seconds kIdleThreadLife{30};

// getaddrinfo's failure as Asio's resolver reports it.
boost::system::error_code lookupError(int code) {
  switch (code) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
#if defined(EAI_SYSTEM)
    case EAI_SYSTEM:
      // The code only says that the reason is in errno, so errno has to be read before another
      // call can overwrite it.
      return {errno, boost::system::system_category()};
#endif
    default:
      return asio::error::host_not_found;
  }
}

LookupAnswer resolve(const std::string& host, const std::string& port) {
  LookupAnswer answer;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the list from repeating each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  // What Asio's resolver asks by default: only families this machine has an address of.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (code != 0) {
    answer.error = lookupError(code);
    return answer;
  }
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (!entry->ai_addr) continue;
    asio::ip::tcp::endpoint endpoint;
    // The endpoint's storage is fixed, so an entry that would not fit is skipped before the raw
    // copy.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    answer.port = endpoint.port();
    answer.addresses.push_back(endpoint.address());
  }
  ::freeaddrinfo(list);
  return answer;
}

}  // namespace

NameLookups::NameLookups(std::size_t maxThreads, Resolver resolver)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), resolver_(resolver ? std::move(resolver) : Resolver(resolve)) {}

NameLookups::~NameLookups() {
  std::vector<Done> dropped;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    // Takes the callbacks of keys still queued. Keys a worker has already taken keep their entry
    // in waiting_, and that worker answers them before its thread ends.
    for (const Key& key : queue_) {
      auto it = waiting_.find(key);
      if (it == waiting_.end()) continue;
      for (auto& done : it->second) dropped.push_back(std::move(done));
      waiting_.erase(it);
    }
    queue_.clear();
    wake_.notify_all();
    threadsGone_.wait(lock, [&] { return threads_ == 0; });
  }
  LookupAnswer aborted;
  aborted.error = asio::error::operation_aborted;
  for (auto& done : dropped) done(aborted);
}

NameLookups& NameLookups::process() {
  static auto* lookups = new NameLookups();
  return *lookups;
}

void NameLookups::lookup(const std::string& host, const std::string& port, Done done) {
  std::lock_guard lock(mu_);
  Key key{host, port};
  auto [it, fresh] = waiting_.try_emplace(key);
  it->second.push_back(std::move(done));
  // An existing entry means the key is queued or being resolved, so the callback just added will
  // get that answer.
  if (!fresh) return;
  queue_.push_back(std::move(key));
  if (idle_ > 0) {
    wake_.notify_one();
  } else if (threads_ < maxThreads_) {
    // Counted under the lock before the thread starts, so the destructor cannot miss a thread that
    // has yet to run. At the limit the key stays queued until a worker comes back for it.
    ++threads_;
    std::thread([this] { work(); }).detach();
  }
}

std::size_t NameLookups::begun() const {
  std::lock_guard lock(mu_);
  return begun_;
}

void NameLookups::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    // The condition is tested before sleeping, so a new thread takes the key it was started for at
    // once.
    const bool woke = wake_.wait_for(lock, kIdleThreadLife, [&] { return closing_ || !queue_.empty(); });
    --idle_;
    // Ends on a timeout without work, or on closing, when the destructor has emptied the queue.
    if (!woke || queue_.empty()) break;
    Key key = std::move(queue_.front());
    queue_.pop_front();
    ++begun_;
    lock.unlock();
    LookupAnswer answer = resolver_(key.first, key.second);
    lock.lock();
    // Whoever asked meanwhile shares this answer; a later ask starts a new look-up.
    std::vector<Done> waiters = std::move(waiting_[key]);
    waiting_.erase(key);
    lock.unlock();
    for (auto& done : waiters) done(answer);
    lock.lock();
  }
  // Notified with the lock held, so the destructor cannot go on to destroy the condition variable
  // during the call.
  if (--threads_ == 0) threadsGone_.notify_all();
}

}  // namespace pf
