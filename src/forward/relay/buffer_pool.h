#pragma once
#include <cstddef>
#include <memory>
#include <vector>

namespace pf {

// Reusable byte buffers of one size. Each worker thread keeps its own small free
// list, so taking and returning a buffer costs no lock; a relay takes a buffer only
// while data is in flight and gives it back before it waits again.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::byte[]>;
  BufferPool(std::size_t bufferSize, std::size_t keepPerThread);
  Buffer take();
  void put(Buffer buffer);
  std::size_t bufferSize() const { return size_; }

 private:
  std::vector<Buffer>& localList();
  const std::size_t size_;
  const std::size_t keep_;
};

}  // namespace pf
