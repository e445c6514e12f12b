#include <gtest/gtest.h>

#include <thread>

#include "forward/engine_fixture.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;
using test::kStopOk;

class TrafficSamplingTest : public test::EngineTest {
 protected:
  void echoDatagram(std::uint16_t port, const std::string& data) {
    int fd = test::udpClient();
    ASSERT_TRUE(test::udpSend(fd, port, data));
    EXPECT_EQ(test::udpReceive(fd), data);
    test::closeSocket(fd);
  }
};

// Catches bytes lost at a stop (the last partial second), counted twice when a new run zeroes
// its counters, or lost at a restart: the totals over two runs and a new manager on the same
// folder match what went through the task byte for byte, with no sampler thread running.
TEST_F(TrafficSamplingTest, TotalsAreByteExactAcrossStopStartAndRestart) {
  test::TcpServer target(test::echo);
  test::UdpEcho udpTarget(false, target.port());
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  std::uint64_t sent = 0;

  ASSERT_EQ(start("t1"), kStartOk);
  ASSERT_TRUE(test::echoThrough(port, 300000));
  echoDatagram(port, "datagram");
  sent += 300000 + 8;
  ASSERT_TRUE(test::waitFor([&] { return task->traffic()->BytesSent == static_cast<std::int64_t>(sent); }));
  // The stop's own sample takes these bytes: no sample was taken before it.
  ASSERT_EQ(stop("t1"), kStopOk);
  EXPECT_EQ(manager_->traffic().use("t1").totals.bytesIn, sent);

  ASSERT_EQ(start("t1"), kStartOk);
  EXPECT_EQ(task->traffic()->BytesRecv, 0);
  ASSERT_TRUE(test::echoThrough(port, 12345));
  sent += 12345;
  ASSERT_TRUE(test::waitFor([&] { return task->traffic()->BytesSent == 12345; }));
  manager_->traffic().sampleNow();
  ASSERT_TRUE(test::echoThrough(port, 1));
  sent += 1;
  ASSERT_TRUE(test::waitFor([&] { return task->traffic()->BytesSent == 12346; }));
  // A graceful shutdown: every task stops, the last bytes are sampled and saved.
  ASSERT_FALSE(manager_->Shutdown(10s));

  const auto use = manager_->traffic().use("t1");
  EXPECT_EQ(use.totals.bytesIn, sent);
  EXPECT_EQ(use.totals.bytesOut, sent);
  EXPECT_EQ(use.totals.tcpConnections, 3u);
  EXPECT_EQ(use.totals.udpSessions, 1u);
  EXPECT_EQ(manager_->traffic().use("").totals.bytesIn, sent);
  std::uint64_t inBuckets = 0;
  for (const auto& p : manager_->traffic().series("t1", TrafficRange::Day)) inBuckets += p.bytesIn;
  EXPECT_EQ(inBuckets, sent);

  build(settings_);
  manager_->taskFile().load();
  manager_->traffic().load();
  EXPECT_EQ(manager_->traffic().use("t1").totals.bytesOut, sent);
  EXPECT_EQ(manager_->traffic().use("t1").totals.tcpConnections, 3u);
  EXPECT_EQ(manager_->traffic().use("").totals.bytesOut, sent);
}

}  // namespace
}  // namespace pf
