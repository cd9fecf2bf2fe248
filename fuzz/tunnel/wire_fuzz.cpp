// Bytes a gateway may send before and inside the tunnel: the handshake answer with
// its port list, yamux frame headers and stream requests. Accepted values must encode back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tunnel/proto/handshake.hpp"
#include "tunnel/proto/stream_request.hpp"
#include "tunnel/proto/yamux_frame.hpp"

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
  return 0;
}
