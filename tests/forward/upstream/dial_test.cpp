#include "forward/upstream/dial.h"

#include <gtest/gtest.h>

#include "forward/loopback.h"
#include "forward/upstream/dial_carriers.h"
#include "forward/upstream/self_target.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// One dial of one address, on each carrier of a TCP dial: the same texts everywhere.
class DialTcp : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<test::DialCarrier> carrier = test::makeCarrier(GetParam());
};

// Catches a dial that reports success before the connection exists, or words a failure
// differently from the other carriers.
TEST_P(DialTcp, ConnectsOrNamesTheFailure) {
  test::TcpServer target([](int fd) { test::readToEnd(fd); });
  auto ok = carrier->dialOne(target.address(), 2s, 0);
  ASSERT_TRUE(ok) << ok.error.value_or("");
  EXPECT_EQ(ok.peerPort, target.port());

  const test::RefusingPort refusingTarget;
  const std::string refusing = refusingTarget.address();
  const std::string own = "127.0.0.1:" + std::to_string(target.port());
  struct Case {
    std::string address;
    std::uint16_t ownPort;
    std::string error;
  };
  const Case cases[] = {
      {refusing, 0, "dial tcp " + refusing + ": connect: connection refused"},
      {"127.0.0.1", 0, "dial tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:65536", 0, "dial tcp 127.0.0.1:65536: invalid port"},
      {own, target.port(), "dial tcp " + own + ": " + kErrOwnListener},
  };
  for (const auto& c : cases) {
    auto failed = carrier->dialOne(c.address, 2s, c.ownPort);
    EXPECT_FALSE(failed) << c.address;
    EXPECT_EQ(failed.error, c.error);
  }
}

// Catches a dial time-out that never fires: the silent target drops every new handshake, so
// the attempt hangs until the dial's own time limit ends it.
TEST_P(DialTcp, SilentTargetTimesOut) {
  test::SilentTarget silent;
  auto begin = std::chrono::steady_clock::now();
  auto result = carrier->dialOne(silent.address(), 300ms, 0);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error, "dial tcp " + silent.address() + ": i/o timeout");
  EXPECT_GE(took, 250ms);
}

INSTANTIATE_TEST_SUITE_P(Carriers, DialTcp, ::testing::ValuesIn(test::carrierNames(false)),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pf
