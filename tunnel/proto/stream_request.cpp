/*
 * Parses the request that opens a tunnel stream: one kind byte, a 16-bit number, then a body that
 * depends on the kind. Replay lets this blocking-style code run over asynchronous streams: a short
 * read notes how much is missing and fails, the driver fetches more and calls the parser again
 * from the start.
 */
#include "tunnel/proto/stream_request.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace stream {

namespace {
// The refusal is best effort: the reason to report is the request's fault.
Result<Request> refuse(proto::Stream& s, Error e) {
  (void)reply_status(s, reply::BadRequest);
  return std::unexpected(std::move(e));
}
}  // namespace

Status Replay::read_exact(std::span<uint8_t> out) {
  if (pos + out.size() > have.size()) {
    // Nothing is copied and pos stays put. With 3 bytes held and read, asking for 8 sets missing
    // to 8; a nonzero missing tells the driver this failure only means more input is needed.
    missing = pos + out.size() - have.size();
    return base::fail("request incomplete");
  }
  std::copy_n(have.begin() + static_cast<std::ptrdiff_t>(pos), out.size(), out.begin());
  pos += out.size();
  return base::ok();
}

Status Replay::write_all(base::ByteView data) {
  written.insert(written.end(), data.begin(), data.end());
  return base::ok();
}

Status Replay::close_write() {
  closed = true;
  return base::ok();
}

void Replay::rewind() {
  // have is kept, since the next attempt reads it again; written is cleared so a reply is not
  // collected twice.
  pos = 0;
  missing = 0;
  written.clear();
  closed = false;
}

Status reply_status(proto::Stream& s, uint8_t status) {
  const std::array<uint8_t, 1> b{status};
  if (auto r = s.write_all(b); !r) return r;
  return s.flush();
}

Result<Request> read_request(proto::Stream& s) {
  std::array<uint8_t, 3> head{};
  if (auto r = s.read_exact(head); !r) return std::unexpected(r.error());
  Request req{head[0], static_cast<uint16_t>(head[1] << 8 | head[2]), {}};
  switch (req.kind) {
    case kind::Open: return req;
    case kind::Ping: {
      // The answer echoes the kind and the 8 bytes that follow the header; the header's number is
      // dropped.
      std::array<uint8_t, 9> answer{kind::Ping};
      if (auto r = s.read_exact(std::span(answer).subspan(1)); !r) return std::unexpected(r.error());
      if (auto r = s.write_all(answer); !r) return std::unexpected(r.error());
      if (auto r = s.flush(); !r) return std::unexpected(r.error());
      if (auto r = s.close_write(); !r) return std::unexpected(r.error());
      req.port_id = 0;
      return req;
    }
    case kind::Ports: {
      const uint16_t count = req.port_id;
      req.port_id = 0;
      if (count > ports::kMaxEntries) return refuse(s, Error("port list too long (" + std::to_string(count) + ")"));
      base::Bytes body(std::size_t{count} * 4);
      // A short read returns without a refusal, because over a Replay it may only mean the body
      // has not arrived yet.
      if (!body.empty())
        if (auto r = s.read_exact(body); !r) return std::unexpected(r.error());
      auto list = ports::decode(count, body);
      if (!list) return refuse(s, list.error());
      req.list = std::move(*list);
      return req;
    }
    default: return refuse(s, Error("unknown stream kind " + std::to_string(req.kind)));
  }
}

}  // namespace stream
