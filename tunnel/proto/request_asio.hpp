// Reading a stream request over a multiplexed stream. Include only from .cpp files.
#pragma once

#include "tunnel/proto/mux_asio.hpp"
#include "tunnel/proto/stream_request.hpp"

namespace stream {

// Reads no byte past the request, so a connection's first bytes stay on the stream.
template <class T>
boost::asio::awaitable<Result<Request>> read_request(std::shared_ptr<mux::Conn<T>> conn, uint32_t id) {
  Replay r;
  for (;;) {
    r.rewind();
    auto req = read_request(r);
    if (r.missing == 0) {
      if (!r.written.empty()) {
        auto w = co_await conn->write_all(id, r.written);
        if (!w && req) co_return std::unexpected(w.error());  // a ping that was not answered
      }
      if (r.closed) (void)conn->close_write(id);
      co_return req;
    }
    const std::size_t have = r.have.size();
    r.have.resize(have + r.missing);
    auto n = co_await conn->read_some(id, std::span(r.have).subspan(have));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return base::fail("read: end of stream");
    r.have.resize(have + *n);
  }
}

}  // namespace stream
