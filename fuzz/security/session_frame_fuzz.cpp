#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "security/session_cipher.hpp"

// Frames from the network into both forms; then a frame of the input's bytes
// sealed by the peer must open to them again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> key{};
  key[0] = 1;
  crypto::SessionCipher host(key, crypto::Side::Host), viewer(key, crypto::Side::Viewer);
  base::ByteView in(data, size);
  (void)host.open_in_order(in);
  (void)host.open(in);
  auto frame = viewer.seal(in);
  auto plain = host.open_in_order(frame);
  if (!plain || *plain != base::Bytes(in.begin(), in.end())) std::abort();
  auto shared = viewer.seal_shared(in);
  if (!host.open(shared)) std::abort();
  return 0;
}
