#include "forward/relay/pipe_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace pf {
namespace {

// Catches splice pipes that take descriptors past their share: with the limit reached, a bulk
// relay gets no pipe (it copies through a buffer) until one is closed.
TEST(PipePool, OpensNoMorePipesThanItsLimit) {
#ifndef __linux__
  GTEST_SKIP() << "pipes serve splice(2), which only Linux has";
#else
  // The pool may keep pipes from earlier tests of this thread: count from what it hands out.
  std::vector<Pipe> taken;
  PipePool::setLimit(0);
  for (auto pipe = PipePool::take(); pipe && taken.size() < 64; pipe = PipePool::take()) taken.push_back(*pipe);
  EXPECT_LT(taken.size(), 64u) << "a limit of 0 hands out new pipes without end";
  for (const Pipe& p : taken) PipePool::discard(p);
  taken.clear();
  PipePool::setLimit(2);
  for (int i = 0; i < 3; ++i) {
    if (auto pipe = PipePool::take()) taken.push_back(*pipe);
  }
  EXPECT_EQ(taken.size(), 2u);
  PipePool::discard(taken.back());
  taken.pop_back();
  auto again = PipePool::take();
  EXPECT_TRUE(again.has_value()) << "a closed pipe frees its place";
  if (again) taken.push_back(*again);
  for (const Pipe& p : taken) PipePool::discard(p);
  PipePool::setLimit(4096);
#endif
}

}  // namespace
}  // namespace pf
