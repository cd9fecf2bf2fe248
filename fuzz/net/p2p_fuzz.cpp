// Opened packets of the direct path (probes, chunks, NACKs in any mix), sealed
// datagrams, candidate texts and STUN answers, all from the network.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/p2p_endpoint.hpp"
#include "net/stun.hpp"

namespace {

constexpr std::array<uint8_t, 32> kKey{7};

struct World {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  p2p::EndpointPtr host;
  p2p::PeerAddr sink = p2p::PeerAddr::v4({127, 0, 0, 1}, 9);  // the discard port: answers go nowhere
  World() {
    setenv("VN_CONFIG", "/tmp/od-fuzz-p2p", 0);
    unsetenv("VN_NOP2P");
    host = *p2p::P2pEndpoint::open(kKey, crypto::Side::Host, p2p::make_stop_flag(), {clock, {}});
    host->set_confirmed_peer(sink);
    host->direct_up = true;
    // Some history so NACKs find something to resend.
    std::vector<uint8_t> picture(5000, 0x25);
    for (int i = 0; i < 3; ++i) p2p::send_picture(*host, picture);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  p2p::Reassembly r;
  auto start = w.clock->now();
  // Records: [mode][length][bytes], until the input ends.
  size_t i = 0;
  while (i + 2 <= size) {
    uint8_t mode = data[i];
    size_t len = std::min<size_t>(data[i + 1] * 8u, size - i - 2);
    std::span<const uint8_t> rec(data + i + 2, len);
    i += 2 + len;
    switch (mode % 5) {
      case 0:
      case 1:
        if (!rec.empty()) p2p::handle_packet(*w.host, rec, w.sink, r, start);
        break;
      case 2:
        if (auto p = w.host->open_datagram(rec)) p2p::handle_packet(*w.host, *p, w.sink, r, start);
        break;
      case 3:
        (void)p2p::PeerAddr::parse(std::string(rec.begin(), rec.end()));
        break;
      case 4: {
        p2p::TransactionId id{};
        if (rec.size() >= 20) std::copy(rec.begin() + 8, rec.begin() + 20, id.begin());
        if (p2p::stun_answer_matches(rec, id)) (void)p2p::stun_mapped_address(rec);
        break;
      }
    }
    w.clock->advance(std::chrono::milliseconds(mode >> 3));
    (void)r.take_ready(w.clock->now(), mode);
    (void)r.nack_lists(w.clock->now(), mode);
  }
  return 0;
}
