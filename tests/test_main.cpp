#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A peer that vanishes mid-write must give an error, not kill the test run.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
