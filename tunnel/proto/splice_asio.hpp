// Copying between a tunnel stream and a local TCP connection, both ways, with
// half-close and reset carried across. Include only from .cpp files.
#pragma once

#include <boost/asio/socket_base.hpp>

#include "tunnel/proto/mux_asio.hpp"

namespace stream {

enum class End { Closed = 0, Reset = 1 };
inline const char* end_name(End e) { return e == End::Closed ? "Closed" : "Reset"; }

// Closing the socket afterwards sends a TCP reset instead of a normal close.
inline End abort_tcp(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(boost::asio::socket_base::linger(true, 0), ec);
  return End::Reset;
}

// The local socket must run on the connection's strand.
template <class T>
boost::asio::awaitable<End> splice(std::shared_ptr<mux::Conn<T>> conn, uint32_t id,
                                   boost::asio::ip::tcp::socket& local) {
  namespace asio = boost::asio;
  bool local_finished = false;
  std::optional<End> up, down;

  auto local_to_stream = [&]() -> asio::awaitable<End> {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0 && !co_await conn->write_all(id, base::ByteView(buf.data(), n))) co_return abort_tcp(local);
      if (ec == asio::error::eof) {
        local_finished = true;
        if (!conn->close_write(id)) co_return abort_tcp(local);
        co_return End::Closed;
      }
      if (ec) co_return abort_tcp(local);
    }
  };
  auto stream_to_local = [&]() -> asio::awaitable<End> {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto r = co_await conn->read_some(id, buf);
      if (!r) co_return abort_tcp(local);
      if (*r == 0) {
        auto i = conn->info(id);
        if (i && i->write_closed && !local_finished) co_return abort_tcp(local);  // gateway abandoned it
        boost::system::error_code ec;
        local.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        co_return End::Closed;
      }
      auto [ec, n] = co_await asio::async_write(local, asio::buffer(buf.data(), *r), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return abort_tcp(local);
    }
  };

  auto ex = conn->transport().get_executor();
  asio::co_spawn(ex, local_to_stream(), [&](std::exception_ptr, End e) { up = e; conn->notify(); });
  asio::co_spawn(ex, stream_to_local(), [&](std::exception_ptr, End e) { down = e; conn->notify(); });
  bool stopped = false;
  while (!(up && down)) {
    if (!stopped && (up == End::Reset || down == End::Reset)) {
      // The other direction is abandoned: break both of its ends so it returns.
      stopped = true;
      abort_tcp(local);
      boost::system::error_code ec;
      local.close(ec);
      conn->release(id);
    }
    co_await conn->wait();
  }
  co_return (*up == End::Reset || *down == End::Reset) ? End::Reset : End::Closed;
}

}  // namespace stream
