// Pictures per second over the direct path on loopback (64 KiB and 1 MiB): the
// whole way (chunk, seal, send, receive, open, reassemble, hand on) and the
// receiver's reassembly alone.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/codec.hpp"
#include "net/p2p_endpoint.hpp"
#include "net/p2p_tasks.hpp"

namespace {

using namespace std::chrono_literals;
// Measures picture transfer in three ways: through two connected endpoints in this process,
// through bare UDP sockets, and through splitting and reassembly with no socket at all. The
// endpoint run sends from host to viewer and waits for the sink to account for each picture before
// the next goes out, so it measures one picture at a time and not a filled pipe. The plain run
// takes its datagram count from the same chunking function. All three count only the pictures that
// came through complete.
constexpr std::array<uint8_t, 32> kKey{42};

// Both counters change under mu and each change wakes the waiter, so a lost picture ends the wait
// in BM_DirectPath just as a delivered one does.
class CountingSink final : public p2p::PictureSink {
 public:
  void push(uint32_t, uint32_t, bool, std::vector<uint8_t>) override {
    std::lock_guard lk(mu);
    ++count;
    cv.notify_all();
  }
  void pictures_lost() override {
    std::lock_guard lk(mu);
    ++lost;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0, lost = 0;
};

std::vector<uint8_t> video(size_t bytes) {
  proto::Video v{1920, 1080, false, std::vector<uint8_t>(bytes, 0x5A)};
  return proto::encode(v);
}

void BM_DirectPath(benchmark::State& state) {
  auto v = *p2p::P2pEndpoint::open(kKey, crypto::Side::Viewer, p2p::make_stop_flag());
  auto h = *p2p::P2pEndpoint::open(kKey, crypto::Side::Host, p2p::make_stop_flag());
  auto sink = std::make_shared<CountingSink>();
  // Each side needs the other's port, so both endpoints must be open before candidates are
  // exchanged.
  v->add_peer_candidates({"127.0.0.1:" + std::to_string(h->local_port())});
  h->add_peer_candidates({"127.0.0.1:" + std::to_string(v->local_port())});
  p2p::probe_loop(v, nullptr);
  // Pictures travel one way, so only the viewer's receive loop gets a sink.
  p2p::receive_loop(v, sink, nullptr);
  p2p::probe_loop(h, nullptr);
  p2p::receive_loop(h, nullptr, nullptr);
  // Polls for up to 500 x 10 ms, about 5 s.
  for (int i = 0; i < 500 && !h->direct_up; ++i) std::this_thread::sleep_for(10ms);
  if (!h->direct_up) {
    state.SkipWithError("direct path did not come up");
    return;
  }
  auto msg = video(size_t(state.range(0)));
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!p2p::send_picture(*h, msg)) {
      state.SkipWithError("picture not sent");
      break;
    }
    ++sent;
    std::unique_lock lk(sink->mu);
    // With four pictures delivered and one lost, sent = 5 is met. The condition is tested before
    // sleeping, so a picture that arrived before the lock was taken is not missed; the 2 s limit
    // keeps a silent loss from hanging the run.
    sink->cv.wait_for(lk, 2s, [&] { return sink->count + sink->lost >= sent; });
  }
  state.SetItemsProcessed(int64_t(sink->count));
  state.SetBytesProcessed(int64_t(sink->count * msg.size()));
  state.counters["lost"] = double(sink->lost);
  state.counters["resent"] = double(h->chunks_resent);
  v->stop();
  h->stop();
}
// Wall time is used because much of an iteration is spent waiting for the sink, which this
// thread's CPU time would leave out.
BENCHMARK(BM_DirectPath)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the same bytes in 1200-byte datagrams between two plain loopback
// sockets, nothing sealed, nothing put together.
void BM_PlainUdp(benchmark::State& state) {
  using boost::asio::ip::udp;
  boost::asio::io_context io;
  udp::socket tx(io, udp::endpoint(udp::v4(), 0)), rx(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  rx.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
  tx.set_option(boost::asio::socket_base::send_buffer_size(4 << 20));
  // Lets the draining loops end with an error when the socket is empty; a blocking receive would
  // hang there.
  rx.non_blocking(true);
  auto to = rx.local_endpoint();
  const size_t bytes = size_t(state.range(0));
  const size_t count = p2p::chunk_count(bytes);
  std::vector<uint8_t> datagram(1238, 0x5A), buf(65536);
  uint64_t pictures = 0;
  for (auto _ : state) {
    size_t got = 0;
    // Draining after each send keeps the receive buffer from filling up during a large picture.
    for (size_t i = 0; i < count; ++i) {
      tx.send_to(boost::asio::buffer(datagram), to);
      boost::system::error_code ec;
      while (rx.receive(boost::asio::buffer(buf), 0, ec), !ec) ++got;
    }
    boost::system::error_code ec;
    while (got < count) {
      rx.receive(boost::asio::buffer(buf), 0, ec);
      if (ec) break;
      ++got;
    }
    // Adds 1 only when every datagram was received.
    pictures += got == count;
  }
  state.SetItemsProcessed(int64_t(pictures));
  state.SetBytesProcessed(int64_t(pictures * bytes));
}
BENCHMARK(BM_PlainUdp)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Reassembly(benchmark::State& state) {
  auto msg = video(size_t(state.range(0)));
  p2p::Reassembly r;
  uint32_t id = 0;
  // The same moment is passed to every call, so the length of the run has no influence on
  // reassembly.
  base::Clock::time_point now(std::chrono::seconds(1));
  uint64_t pictures = 0;
  for (auto _ : state) {
    // Splitting and parsing lie inside the timed loop and are part of the figure. A new id per
    // iteration makes each one a new picture.
    auto chunks = *p2p::split_picture(id, msg);
    for (auto& c : chunks) {
      auto view = *p2p::parse_chunk(c);
      r.insert_chunk(view.picture_id, view.index, view.count, view.bytes, now);
    }
    auto ready = r.take_ready(now, 1);
    pictures += ready.size();
    benchmark::DoNotOptimize(ready);
    ++id;
  }
  state.SetItemsProcessed(int64_t(pictures));
  state.SetBytesProcessed(int64_t(pictures * msg.size()));
}
BENCHMARK(BM_Reassembly)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
