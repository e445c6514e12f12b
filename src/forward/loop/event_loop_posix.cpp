#include "forward/loop/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace pf {

namespace {

// Tags of the loop's own descriptors in epoll's data; sockets carry their Watch's address.
char wakeTag;
char timerTag;

constexpr int kBatch = 256;

void drainCounter(int fd) {
  std::uint64_t value = 0;
  // Non-blocking: nothing to read is fine, the counter was drained by an earlier wake-up.
  [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
}

int checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

}  // namespace

EventLoop::EventLoop(RingUse ringUse) : ringUse_(ringUse) {
  epollReady_.loop = this;
  epollFd_ = checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
  wakeFd_ = checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
  timerFd_ = checked(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create");
  for (auto [fd, tag] : {std::pair{wakeFd_, &wakeTag}, std::pair{timerFd_, &timerTag}}) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = tag;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
  }
}

EventLoop::~EventLoop() {
  // Operations in flight hold their owners: those let go first, with the ring already out of
  // reach, so that an owner going away closes its sockets without queueing anything.
  auto ring = std::move(ring_);
  ring.reset();
  while (first_) {
    Watch& watch = *first_;
    unlink(watch);
    ::close(watch.fd);
    watch.fd = -1;
    // The handler may let go of its owner here, which may close other sockets of it.
    watch.handler->onLoopClosed();
  }
  // Queued work may own objects that close their sockets or post through this loop: drop it
  // while the loop still stands, out of the containers it might touch.
  std::vector<Task> posted;
  {
    std::lock_guard lock(postMu_);
    posted.swap(posted_);
  }
  posted.clear();
  std::unordered_map<TimerId, Task> timers;
  timers.swap(timers_);
  timers.clear();
  std::vector<Task> deferred;
  deferred.swap(deferred_);
  deferred.clear();
  for (int fd : {timerFd_, wakeFd_, epollFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

int EventLoop::add(Watch& watch) { return registerFd(watch, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET); }

int EventLoop::addListener(Watch& watch) { return registerFd(watch, EPOLLIN | EPOLLET | EPOLLEXCLUSIVE); }

int EventLoop::registerFd(Watch& watch, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &watch;
  ++controlCalls_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, watch.fd, &ev) != 0) return errno;
  link(watch);
  watch.inEpoll_ = true;
  return 0;
}

void EventLoop::track(Watch& watch) {
  link(watch);
  watch.inEpoll_ = false;
}

int EventLoop::watchErrors(Watch& watch) {
  if (watch.fd < 0 || watch.inEpoll_ || watch.errorsOnly_) return 0;
  epoll_event ev{};
  // No event asked for: epoll reports errors and hang-ups whatever it is asked, once per change.
  ev.events = EPOLLET;
  ev.data.ptr = &watch;
  ++controlCalls_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, watch.fd, &ev) != 0) return errno;
  watch.errorsOnly_ = true;
  return 0;
}

void EventLoop::sweep() {
  for (Watch* watch = first_; watch; watch = watch->next_) {
    if (!watch->inEpoll_ && !watch->errorsOnly_) watch->handler->onSweep();
  }
  after(kSweepInterval, [this] { sweep(); });
}

int EventLoop::release(Watch& watch) {
  if (watch.fd < 0) return -1;
  if (watch.inEpoll_ || watch.errorsOnly_) {
    ++controlCalls_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, watch.fd, nullptr);
    watch.errorsOnly_ = false;
  }
  unlink(watch);
  const int fd = watch.fd;
  watch.fd = -1;
  if (dispatching_) closedInBatch_.push_back(&watch);
  return fd;
}

void EventLoop::close(Watch& watch) {
  if (watch.fd < 0) return;
  // Closing drops the registration with the last reference to the socket; an explicit
  // removal would only cost a system call. Not so for a socket the ring also holds: the ring's
  // operations keep it alive past the close, and epoll could report it after its watch is gone.
  if (watch.errorsOnly_) {
    ++controlCalls_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, watch.fd, nullptr);
    watch.errorsOnly_ = false;
  }
  unlink(watch);
  // Epoll may still report a registered socket until the close is made: those close at once.
  if (Ring* ring = watch.inEpoll_ ? nullptr : this->ring()) {
    ring->close(watch.fd);
  } else {
    ::close(watch.fd);
  }
  watch.fd = -1;
  if (dispatching_) closedInBatch_.push_back(&watch);
}

void EventLoop::link(Watch& watch) {
  watch.prev_ = nullptr;
  watch.next_ = first_;
  if (first_) first_->prev_ = &watch;
  first_ = &watch;
  registered_.fetch_add(1, std::memory_order_relaxed);
}

void EventLoop::unlink(Watch& watch) {
  if (watch.prev_) watch.prev_->next_ = watch.next_;
  else first_ = watch.next_;
  if (watch.next_) watch.next_->prev_ = watch.prev_;
  watch.prev_ = watch.next_ = nullptr;
  registered_.fetch_sub(1, std::memory_order_relaxed);
}

void EventLoop::post(Task task) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(postMu_);
    wasEmpty = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // One wake-up per batch of posts: the loop takes the whole queue at once.
  if (wasEmpty) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
}

void EventLoop::stop() {
  stopped_.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::defer(Task task) { deferred_.push_back(std::move(task)); }

void EventLoop::runDeferred() {
  // Work deferred by these tasks waits for the next turn, after a look at the sockets.
  deferredRunning_.swap(deferred_);
  for (auto& task : deferredRunning_) task();
  deferredRunning_.clear();
}

EventLoop::TimerId EventLoop::after(Duration delay, Task task) {
  const TimerId id = nextTimer_++;
  const auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::max(delay, Duration::zero()));
  timers_.emplace(id, std::move(task));
  dueTimes_.push(Due{at, id});
  if (at < armedAt_) armTimer();
  return id;
}

void EventLoop::cancel(TimerId id) { timers_.erase(id); }

void EventLoop::armTimer() {
  // Cancelled timers leave their times behind; they are dropped when they reach the top.
  while (!dueTimes_.empty() && !timers_.contains(dueTimes_.top().id)) dueTimes_.pop();
  itimerspec spec{};
  armedAt_ = Clock::time_point::max();
  if (!dueTimes_.empty()) {
    armedAt_ = dueTimes_.top().at;
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(armedAt_.time_since_epoch()).count();
    // Zero would disarm the timer: a time already past becomes the earliest instant there is.
    if (since <= 0) since = 1;
    spec.it_value.tv_sec = static_cast<time_t>(since / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(since % 1'000'000'000);
  }
  ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EventLoop::runTimers() {
  drainCounter(timerFd_);
  const auto now = Clock::now();
  // Timers made by the ones running now wait for the next wake-up, even when already due.
  const TimerId limit = nextTimer_;
  std::vector<Task> due;
  while (!dueTimes_.empty() && dueTimes_.top().at <= now) {
    const Due next = dueTimes_.top();
    if (next.id >= limit) break;
    dueTimes_.pop();
    auto it = timers_.find(next.id);
    if (it == timers_.end()) continue;
    due.push_back(std::move(it->second));
    timers_.erase(it);
  }
  armedAt_ = Clock::time_point::max();
  for (auto& task : due) task();
  armTimer();
}

void EventLoop::runPosted() {
  drainCounter(wakeFd_);
  {
    std::lock_guard lock(postMu_);
    running_.swap(posted_);
  }
  for (auto& task : running_) task();
  running_.clear();
}

void EventLoop::run() {
  if (ringUse_ == RingUse::IfAvailable && !ring_) ring_ = Ring::open();
  if (ring_) {
    runOnRing();
  } else {
    runOnEpoll();
  }
}

void EventLoop::runOnEpoll() {
  epoll_event events[kBatch];
  while (!stopped_.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(epollFd_, events, kBatch, deferred_.empty() ? -1 : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "epoll_wait");
    }
    dispatch(events, n);
  }
}

// The loop waits in the ring: completions of reads and writes, and the epoll descriptor's
// readiness (sockets, posts, timers), all come back through one wait.
void EventLoop::runOnRing() {
  epoll_event events[kBatch];
  ringRunning_ = true;
  ring_->pollEvery(epollReady_, epollFd_, POLLIN);
  after(kSweepInterval, [this] { sweep(); });
  // Whatever epoll holds from before the ring was watching it.
  epollPending_ = true;
  while (!stopped_.load(std::memory_order_relaxed)) {
    ring_->submitAndRun(deferred_.empty() && !epollPending_ ? 1 : 0);
    if (!epollReady_.inFlight()) ring_->pollEvery(epollReady_, epollFd_, POLLIN);
    int n = 0;
    if (epollPending_) {
      epollPending_ = false;
      n = ::epoll_wait(epollFd_, events, kBatch, 0);
      if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll_wait");
      // A full batch may leave more behind, which brings no new wake-up.
      if (n == kBatch) epollPending_ = true;
    }
    dispatch(events, std::max(n, 0));
  }
  // Only this thread may hand the ring work: what the last turn queued (closes) goes now.
  ring_->submit();
  ringRunning_ = false;
}

// An error (the descriptor cannot be polled any more) is left to epoll_wait to report.
void EventLoop::EpollReady::complete(int, unsigned) { loop->epollPending_ = true; }

void EventLoop::dispatch(const epoll_event* events, int n) {
  dispatching_ = true;
  for (int i = 0; i < n; ++i) {
    void* tag = events[i].data.ptr;
    if (tag == &wakeTag) {
      runPosted();
      continue;
    }
    if (tag == &timerTag) {
      runTimers();
      continue;
    }
    auto* watch = static_cast<Watch*>(tag);
    if (!closedInBatch_.empty() &&
        std::find(closedInBatch_.begin(), closedInBatch_.end(), watch) != closedInBatch_.end()) {
      continue;
    }
    const std::uint32_t ev = events[i].events;
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) watch->readable = true;
    if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) watch->writable = true;
    if (ev & (EPOLLRDHUP | EPOLLHUP)) watch->peerClosed = true;
    if (ev & EPOLLERR) watch->failed = true;
    watch->handler->onReady(ev);
  }
  runDeferred();
  dispatching_ = false;
  closedInBatch_.clear();
}

}  // namespace pf
