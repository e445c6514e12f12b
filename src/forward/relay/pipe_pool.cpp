#include "forward/relay/pipe_pool.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <vector>

#include "common/per_thread.h"

namespace pf {
namespace {

constexpr std::size_t kKeepPerThread = 32;
std::atomic<std::size_t> pipeLimit{4096};
std::atomic<std::size_t> pipesOpen{0};
// Without splice(2) (other systems) pipes are of no use to the relay.
#ifdef __linux__
std::atomic<bool> spliceRefused{false};
#else
std::atomic<bool> spliceRefused{true};
#endif

std::vector<Pipe>& localPipes() {
  return perThread([] { return std::vector<Pipe>(); });
}

}  // namespace

std::optional<Pipe> PipePool::take() {
  auto& pipes = localPipes();
  if (!pipes.empty()) {
    Pipe p = pipes.back();
    pipes.pop_back();
    return p;
  }
#ifndef __linux__
  return std::nullopt;
#else
  // A slot first, so that threads taking pipes at the same moment cannot pass the limit.
  if (pipesOpen.fetch_add(1, std::memory_order_relaxed) >= pipeLimit.load(std::memory_order_relaxed)) {
    pipesOpen.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    pipesOpen.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // A larger pipe moves more per system call; it is a hint the kernel may cap.
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  return Pipe{fds[0], fds[1]};
#endif
}

void PipePool::giveBack(Pipe pipe) {
  auto& pipes = localPipes();
  if (pipes.size() < kKeepPerThread) {
    pipes.push_back(pipe);
    return;
  }
  discard(pipe);
}

void PipePool::discard([[maybe_unused]] Pipe pipe) {
#ifdef __linux__
  ::close(pipe.readFd);
  ::close(pipe.writeFd);
#endif
  pipesOpen.fetch_sub(1, std::memory_order_relaxed);
}

void PipePool::setLimit(std::size_t pipes) { pipeLimit.store(pipes, std::memory_order_relaxed); }

bool PipePool::available() { return !spliceRefused.load(std::memory_order_relaxed); }

void PipePool::markUnavailable() { spliceRefused.store(true, std::memory_order_relaxed); }

}  // namespace pf
