// Bytes a gateway may send before and inside the tunnel: the handshake answer with
// its port list, yamux frames through the session engine and stream requests. Accepted values must encode back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "tunnel/proto/handshake.hpp"
#include "tunnel/proto/stream_request.hpp"
#include "tunnel/proto/yamux_frame.hpp"
#include "tunnel/proto/yamux_session.hpp"

namespace {
struct BufStream : proto::Stream {
  const uint8_t* p;
  size_t left;
  BufStream(const uint8_t* d, size_t n) : p(d), left(n) {}
  Status read_exact(std::span<uint8_t> out) override {
    if (out.size() > left) return base::fail("end of stream");
    std::memcpy(out.data(), p, out.size());
    p += out.size();
    left -= out.size();
    return base::ok();
  }
  Status write_all(base::ByteView) override { return base::ok(); }
  Status flush() override { return base::ok(); }
  Status close_write() override { return base::ok(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= yamux::kHeaderSize) {
    auto h = yamux::decode({data, yamux::kHeaderSize});
    if (h && std::memcmp(yamux::encode(*h).data(), data, yamux::kHeaderSize) != 0) std::abort();
  }
  BufStream s(data, size);
  (void)handshake::client(s, 2, 2);
  BufStream l(data, size);
  auto list = ports::read_list(l);
  if (list && ports::encode(*list) != base::Bytes(data, data + 2 + list->size() * 4)) std::abort();
  BufStream r(data, size);
  (void)stream::read_request(r);

  // The whole input as yamux traffic, in pieces whose sizes the input picks.
  yamux::Session session(yamux::Role::Server);
  uint8_t buf[4096];
  for (size_t off = 0; off < size;) {
    const size_t n = std::min<size_t>(size - off, 1 + data[off] % 64);
    if (!session.receive({data + off, n})) break;
    off += n;
    while (auto id = session.accept()) {
      if (*id % 3 == 0) session.release(*id);
    }
    for (const auto& e : session.take_events()) {
      if (e.kind == yamux::Event::Readable) (void)session.read(e.id, buf);
      if (e.kind == yamux::Event::ReadEnd) session.release(e.id);
    }
    if (session.stream_count() > 512) std::abort();
  }
  // Whatever the engine answers must be well-formed frames.
  const base::Bytes out = session.take_output();
  for (size_t off = 0; off + yamux::kHeaderSize <= out.size();) {
    auto h = yamux::decode({out.data() + off, yamux::kHeaderSize});
    if (!h) std::abort();
    off += yamux::kHeaderSize + (h->type == yamux::Type::Data ? h->length : 0);
  }
  return 0;
}
