#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "common/time_text.h"

namespace pf {

class RateLimiter;
class BufferPool;

struct CopyOptions {
  RateLimiter* limiter = nullptr;
  Duration readTimeout{};  // zero: no read deadline
  BufferPool* buffers = nullptr;
  // Pass end of stream on by shutting down the sending side of `to`.
  bool halfCloseOnEnd = true;
  bool allowSplice = true;
};

// How one direction ended.
enum class CopyEnd { EndOfStream, ReadError, WriteError, TimedOut };

// Copies one direction of a relay until end of stream, an error, the read deadline
// or the stop closing a socket. Holds no buffer while it waits for data; bulk flows
// move through a pipe with splice after a few full reads. Every chunk is added to
// `counter` as soon as it is written. Both sockets must be in non-blocking mode.
boost::asio::awaitable<CopyEnd> copyWithBuffer(boost::asio::ip::tcp::socket& to,
                                               boost::asio::ip::tcp::socket& from,
                                               std::atomic<std::int64_t>& counter, CopyOptions options);

}  // namespace pf
