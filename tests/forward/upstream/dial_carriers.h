#pragma once
// Every way the engine carries a dial, behind one face, so that one table of cases drives them
// all: TCP and UDP, on Asio (Windows, and the pool and probes elsewhere) and on the own event
// loop (Linux).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forward/upstream/dial.h"
#include "forward/upstream/target_rotation.h"
#include "forward/loopback.h"
#ifdef __linux__
#include <sys/socket.h>

#include "forward/loop/event_loop.h"
#include "forward/udp/udp_target_dial.h"
#include "forward/upstream/loop_connection.h"
#include "forward/upstream/loop_dial.h"
#endif

namespace pf::test {

// A listener whose accept queue is full: it drops every new handshake, so a connect to it
// hangs until the dial's own time limit (or a stop) ends it.
class SilentTarget {
 public:
  SilentTarget() : listener_(listenWithoutBacklog()), port_(boundPort(listener_)) {
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setNonBlocking(fd, true);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~SilentTarget() {
    for (int fd : fillers_) closeSocket(fd);
    closeSocket(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_;
  std::uint16_t port_;
  std::vector<int> fillers_;
};

// What a dial gave: the peer's port once connected, or the failure's text.
struct Dialled {
  std::uint16_t peerPort = 0;
  Failure error;
  explicit operator bool() const { return peerPort != 0; }
};

class DialCarrier {
 public:
  virtual ~DialCarrier() = default;
  virtual bool udp() const = 0;
  // One dial of `address` alone; TCP carriers only.
  virtual Dialled dialOne(const std::string& address, Duration timeout, std::uint16_t ownPort) = 0;
  // One dial through the task's rotation. With `stopAfter`, the dial's owner stops that long
  // after the dial began; the carriers that have no stop of their own return nullopt then.
  // `client`: the address the dial is for (the source hash picks by it).
  virtual std::optional<Dialled> rotate(TaskTraffic& task, const std::vector<std::string>& targets,
                                        RotationPolicy policy,
                                        std::optional<std::chrono::milliseconds> stopAfter = std::nullopt,
                                        boost::asio::ip::address client = {}) = 0;
};

// Dials on an io_context of its own thread.
class AsioCarrier final : public DialCarrier {
 public:
  explicit AsioCarrier(bool udp) : udp_(udp), thread_([this] { io_.run(); }) {}
  ~AsioCarrier() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  bool udp() const override { return udp_; }

  Dialled dialOne(const std::string& address, Duration timeout, std::uint16_t ownPort) override {
    auto dialled =
        boost::asio::co_spawn(io_, dialTcp(io_.get_executor(), address, timeout, ownPort), boost::asio::use_future)
            .get();
    return outcome(dialled);
  }

  std::optional<Dialled> rotate(TaskTraffic& task, const std::vector<std::string>& targets, RotationPolicy policy,
                                std::optional<std::chrono::milliseconds> stopAfter,
                                boost::asio::ip::address client) override {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    DialStopped isStopped = [stopped] { return stopped->load(); };
    std::thread stopper;
    if (stopAfter) {
      stopper = std::thread([stopped, delay = *stopAfter] {
        std::this_thread::sleep_for(delay);
        *stopped = true;
      });
    }
    Dialled result;
    if (udp_) {
      result = outcome(boost::asio::co_spawn(
                           io_, dialWithRotationUdp(task, targets, io_.get_executor(), policy, isStopped, client),
                           boost::asio::use_future)
                           .get());
    } else {
      result = outcome(
          boost::asio::co_spawn(io_, dialWithRotation(task, targets, io_.get_executor(), policy, isStopped, client),
                                boost::asio::use_future)
              .get());
    }
    if (stopper.joinable()) stopper.join();
    return result;
  }

 private:
  template <typename Result>
  static Dialled outcome(const Result& dialled) {
    Dialled out;
    out.error = dialled.error;
    if (dialled.socket) out.peerPort = dialled.socket->remote_endpoint().port();
    return out;
  }

  const bool udp_;
  boost::asio::io_context io_;
  // Made before the thread starts, or run() could return at once for lack of work.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

#ifdef __linux__
inline std::uint16_t peerPortOf(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
  return peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
}

// Dials on an own event loop of its own thread.
class LoopCarrier final : public DialCarrier {
 public:
  explicit LoopCarrier(bool udp) : udp_(udp), thread_([this] { loop_.run(); }) {}
  ~LoopCarrier() override {
    loop_.stop();
    thread_.join();
  }
  bool udp() const override { return udp_; }

  Dialled dialOne(const std::string& address, Duration timeout, std::uint16_t ownPort) override {
    auto done = std::make_shared<std::promise<Dialled>>();
    auto answer = done->get_future();
    loop_.post([this, done, address, timeout, ownPort] {
      auto connection = std::make_shared<LoopConnection>(loop_);
      dialOnLoop(*connection, connection, address, timeout, ownPort, [connection, done](Failure failure) {
        done->set_value(finish(*connection, std::move(failure)));
      });
    });
    return answer.get();
  }

  std::optional<Dialled> rotate(TaskTraffic& task, const std::vector<std::string>& targets, RotationPolicy policy,
                                std::optional<std::chrono::milliseconds> stopAfter,
                                boost::asio::ip::address client) override {
    auto done = std::make_shared<std::promise<Dialled>>();
    auto answer = done->get_future();
    if (udp_) {
      // A UDP dial on the loop is only ever dropped by its owner, never told of a stop.
      if (stopAfter) return std::nullopt;
      loop_.post([this, done, &task, &targets, policy, client] {
        auto dial = std::make_shared<UdpTargetDial>(task, targets, policy, client);
        stepUdp(dial, done);
      });
      return answer.get();
    }
    loop_.post([this, done, &task, &targets, policy, stopAfter, client] {
      auto connection = std::make_shared<LoopConnection>(loop_);
      dialWithRotationOnLoop(*connection, connection, task, targets, policy, client,
                             [connection, done](Failure failure, TargetLoad load) {
                               // Given back with the connection, before the dial's owner looks.
                               load.release();
                               done->set_value(finish(*connection, std::move(failure)));
                             });
      if (stopAfter) loop_.after(*stopAfter, [connection] { connection->close(); });
    });
    return answer.get();
  }

 private:
  static Dialled finish(LoopConnection& connection, Failure failure) {
    Dialled out;
    out.error = std::move(failure);
    if (!out.error) out.peerPort = peerPortOf(connection.descriptor());
    connection.close();
    return out;
  }

  void stepUdp(std::shared_ptr<UdpTargetDial> dial, std::shared_ptr<std::promise<Dialled>> done) {
    const int fd = dial->step(loop_, [this, dial, done] { stepUdp(dial, done); });
    if (fd == UdpTargetDial::kPending) return;
    Dialled out;
    if (fd < 0) {
      out.error = dial->failure();
    } else {
      out.peerPort = peerPortOf(fd);
      ::close(fd);
      // Given back with the socket, before the dial's owner looks.
      dial->takeLoad().release();
    }
    done->set_value(out);
  }

  const bool udp_;
  EventLoop loop_;
  std::thread thread_;
};
#endif

// The carriers by name, for parameterised tests.
inline std::vector<std::string> carrierNames(bool withUdp) {
  std::vector<std::string> names{"AsioTcp"};
#ifdef __linux__
  names.push_back("LoopTcp");
#endif
  if (withUdp) {
    names.push_back("AsioUdp");
#ifdef __linux__
    names.push_back("LoopUdp");
#endif
  }
  return names;
}

inline std::unique_ptr<DialCarrier> makeCarrier(const std::string& name) {
  const bool udp = name.ends_with("Udp");
#ifdef __linux__
  if (name.starts_with("Loop")) return std::make_unique<LoopCarrier>(udp);
#endif
  return std::make_unique<AsioCarrier>(udp);
}

}  // namespace pf::test
