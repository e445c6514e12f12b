#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <array>

#include "api/stream_connection.h"

namespace pf {

// A streamed answer's connection over one of the panel's streams: a plain `beast::tcp_stream`
// or a TLS stream over one. One read (the wait for the close) and one write may be under way
// at once, which both kinds of stream allow.
template <typename Stream>
class StreamConnectionOver final : public StreamConnection {
 public:
  explicit StreamConnectionOver(Stream& stream) : stream_(stream) {}

  boost::asio::any_io_executor executor() override { return stream_.get_executor(); }

  boost::asio::awaitable<bool> writeChunk(std::string_view data) override {
    namespace asio = boost::asio;
    auto [ec, n] = co_await asio::async_write(
        stream_, boost::beast::http::make_chunk(asio::buffer(data.data(), data.size())),
        asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  boost::asio::awaitable<void> waitUntilPeerCloses() override {
    namespace asio = boost::asio;
    std::array<char, 512> sink;
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }

  void cancel() override {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).socket().cancel(ignored);
  }

 private:
  Stream& stream_;
};

}  // namespace pf
