#include "forward/relay/buffer_pool.h"

#include <unordered_map>

#include "common/per_thread.h"

namespace pf {

BufferPool::BufferPool(std::size_t bufferSize, std::size_t keepPerThread)
    : size_(bufferSize == 0 ? 1 : bufferSize), keep_(keepPerThread) {}

std::vector<BufferPool::Buffer>& BufferPool::localList() {
  // Keyed by size: buffers of one size are interchangeable between pools.
  auto& lists = perThread([] { return std::unordered_map<std::size_t, std::vector<Buffer>>(); });
  return lists[size_];
}

BufferPool::Buffer BufferPool::take() {
  auto& list = localList();
  if (list.empty()) return Buffer(new std::byte[size_]);  // not zeroed: every use writes before it reads
  Buffer b = std::move(list.back());
  list.pop_back();
  return b;
}

void BufferPool::put(Buffer buffer) {
  if (!buffer) return;
  auto& list = localList();
  if (list.size() < keep_) list.push_back(std::move(buffer));
}

}  // namespace pf
