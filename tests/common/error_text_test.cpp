/*
 * Provokes real socket errors on loopback, then goes through a table of error codes, checking that
 * errorText gives each its fixed wording. The first test takes one port through two states: held
 * by a listener, so a second bind fails, and then closed, so a connect is refused.
 */
#include "common/error_text.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/port_claim.h"

namespace pf {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Catches system wording leaking into refusals: the texts the operator sees for the common
// socket errors are the same on every system, as the system itself reports them.
TEST(ErrorText, RealSocketErrorsReadAlike) {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor holder(io);
  holder.open(tcp::v4());
  claimListenPort(holder, true, ec);
  holder.bind({asio::ip::address_v4::loopback(), 0});
  holder.listen();
  const auto port = holder.local_endpoint().port();

  tcp::acceptor second(io);
  second.open(tcp::v4());
  claimListenPort(second, true, ec);
  // The overload with ec reports the expected failure there instead of throwing, and the checks
  // below reuse that code.
  second.bind({asio::ip::address_v4::loopback(), port}, ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(errorText(ec), "address already in use");
  EXPECT_EQ(listenErrorText("tcp", "0.0.0.0:8080", "bind", ec),
            "listen tcp 0.0.0.0:8080: bind: address already in use");
  // With an empty step name, the text drops both the step and its colon.
  EXPECT_EQ(listenErrorText("udp", "0.0.0.0:53", "", ec), "listen udp 0.0.0.0:53: address already in use");

  // Once the holder is closed nothing listens on the port, which turns the next connect into a
  // refusal.
  holder.close();
  tcp::socket client(io);
  client.connect({asio::ip::address_v4::loopback(), port}, ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(errorText(ec), "connection refused");
}

TEST(ErrorText, Table) {
  namespace error = asio::error;
  const std::pair<boost::system::error_code, const char*> cases[] = {
      {error::connection_reset, "connection reset by peer"},
      {error::timed_out, "connection timed out"},
      {error::host_unreachable, "no route to host"},
      {error::no_descriptors, "too many open files"},
      {error::eof, "end of file"},
      {error::operation_aborted, "operation canceled"},
  };
  for (const auto& [ec, text] : cases) EXPECT_EQ(errorText(ec), text) << ec.message();
}

}  // namespace
}  // namespace pf
