/*
 * Answers STUN Binding Requests from one UDP socket on one thread. StunServer::start parses the
 * address, binds, queues the first receive and then starts the thread; each completed receive
 * passes its datagram to stun_answer, sends the result and queues the next. The two counters are
 * atomic because other threads may read them meanwhile.
 */
#include "relay/stun_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "base/thread.hpp"
#include "net/stun.hpp"

namespace relay {
namespace asio = boost::asio;
using udp = asio::ip::udp;

std::optional<std::vector<uint8_t>> stun_answer(std::span<const uint8_t> d, const std::array<uint8_t, 4>& ip,
                                                uint16_t port) {
  // Binding Request with the magic cookie; its attributes are not needed.
  if (d.size() < 20 || d[0] != 0x00 || d[1] != 0x01) return std::nullopt;
  if (d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xA4 || d[7] != 0x42) return std::nullopt;
  // The big-endian length leaves out the 20-byte header: bytes 00 08 need a datagram of at least
  // 28 bytes. Extra trailing bytes are accepted.
  size_t length = size_t(d[2]) << 8 | d[3];
  if (length % 4 != 0 || 20 + length > d.size()) return std::nullopt;
  p2p::TransactionId id;
  // The 12-byte transaction ID is echoed so the client can match the answer to its request.
  std::copy(d.begin() + 8, d.begin() + 20, id.begin());
  return p2p::stun_binding_response(id, p2p::Ipv4Address{ip, port});
}

// `from` and `buf` belong to the one pending receive. `io` comes before `socket`, which is built
// on it and must be destroyed first.
struct StunServer::Impl {
  asio::io_context io;
  udp::socket socket{io};
  udp::endpoint from;
  std::array<uint8_t, 1500> buf{};
  std::atomic<uint64_t> answered{0}, dropped{0};
  std::jthread thread;

  void receive() {
    socket.async_receive_from(asio::buffer(buf), from, [this](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec && from.address().is_v4()) {
        auto answer = stun_answer(std::span(buf.data(), n), from.address().to_v4().to_bytes(), from.port());
        if (answer) {
          ++answered;  // counted first, so a reader that got the answer sees the count
          boost::system::error_code send_ec;
          socket.send_to(asio::buffer(*answer), from, 0, send_ec);
        } else {
          ++dropped;
        }
      }
      // Queued last because the next receive overwrites `from` and `buf`. Errors other than an
      // abort also come here, so one failed receive does not end the service.
      receive();
    });
  }
};

StunServer::StunServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StunServer::~StunServer() {
  // Stopping makes run() return; the join must finish before `impl_` goes, as the thread uses it
  // through a raw pointer.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<StunServer>> StunServer::start(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return base::fail("stun: listen address needs a port: " + listen);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(listen.substr(0, colon), ec);
  if (ec) return base::fail("stun: not an IPv4 address: " + listen);
  unsigned long port = 0;
  try {
    port = std::stoul(listen.substr(colon + 1));
  } catch (...) {
    // Out of range on purpose, so text that is no number meets the same error as a port above
    // 65535.
    port = 70000;
  }
  if (port > 65535) return base::fail("stun: bad port: " + listen);

  auto impl = std::make_unique<Impl>();
  impl->socket.open(udp::v4(), ec);
  if (!ec) impl->socket.bind(udp::endpoint(addr, uint16_t(port)), ec);
  if (ec) return base::fail("stun: cannot listen on " + listen + ": " + ec.message());
  // Must precede the thread: run() returns at once when no work is queued.
  impl->receive();
  Impl* raw = impl.get();
  impl->thread = base::spawn_named("stun", [raw] { raw->io.run(); });
  return std::unique_ptr<StunServer>(new StunServer(std::move(impl)));
}

uint16_t StunServer::port() const { return impl_->socket.local_endpoint().port(); }
uint64_t StunServer::answered() const { return impl_->answered; }
uint64_t StunServer::dropped() const { return impl_->dropped; }

}  // namespace relay
