// The two tasks of the direct path: probing (finds a working address and watches
// it) and receiving (reassembles, asks for lost chunks, judges the loss).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/host_state.hpp"
#include "app/logs.hpp"
#include "net/codec.hpp"
#include "net/p2p_tasks.hpp"
#include "net/p2p_loss.hpp"
#include "net/p2p_endpoint_impl.hpp"
#include "net/runtime.hpp"

namespace p2p {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// Sleeps `d`, waking early when the stop flag is set.
awaitable<void> sleep_unless_stopped(P2pEndpoint& ep, milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto end = std::chrono::steady_clock::now() + d;
  while (!ep.stopped()) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The stop flag is polled, not signalled, so the sleep is cut into slices of at most 50 ms. A
    // stop is noticed after about one slice, however long `d` is.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(left, milliseconds(50)));
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
  }
}

uint64_t ms_since(P2pEndpoint& ep, P2pEndpoint::time_point start) {
  auto d = ep.clock().now() - start;
  // A negative difference becomes 0 here; cast to unsigned it would turn into a huge value.
  return d.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<milliseconds>(d).count());
}

// Each pass either sits out a relay pause or sends probes: to the confirmed peer while the path is
// up, otherwise to every candidate. The task itself only clears direct_up, and it clears the
// confirmed peer along with it.
awaitable<void> probe_task(EndpointPtr ep, std::shared_ptr<app_core::HostState> state) {
  const auto start = ep->clock().now();
  const auto& timing = ep->timing();
  bool shown = false;
  auto show = [&](bool direct) {
    shown = direct;
    show_path_state(state.get(), *ep, direct);
  };
  while (!ep->stopped()) {
    if (ep->relay_pause_active()) {
      // exchange lets the teardown run once per drop, not on every check during the pause. If
      // direct_up is raised again meanwhile, the next check lowers it again.
      if (ep->direct_up.exchange(false)) {
        ep->set_confirmed_peer(std::nullopt);
        show(false);
      }
      co_await sleep_unless_stopped(*ep, timing.pause_check);
      continue;
    }
    // Read once, so that the targets, the silence check and the sleep of this pass agree on the
    // mode.
    const bool direct = ep->direct_up.load();
    std::vector<PeerAddr> targets;
    if (direct) {
      if (auto peer = ep->confirmed_peer()) targets.push_back(*peer);
    } else {
      targets = ep->peer_candidates();
    }
    const uint64_t value = ms_since(*ep, start);
    for (const auto& t : targets) send_probe(*ep, t, PacketKind::Probe, value);

    // Silence must exceed the limit, not just reach it. With direct_up cleared, the next pass goes
    // back to probing all candidates.
    if (direct && ep->clock().now() - ep->last_received() > timing.silence_limit) {
      ep->direct_up.store(false);
      ep->set_confirmed_peer(std::nullopt);
      show(false);
      main::capture_log("p2p: direkte Verbindung verloren");
    }
    // `shown` holds what was last displayed, so the status is set once per change. direct_up is
    // read again because the silence check may just have cleared it.
    if (direct && ep->direct_up.load() && !shown) show(true);
    co_await sleep_unless_stopped(*ep, direct ? timing.direct_interval : timing.probe_interval);
  }
}

// Waits up to `wait` for one datagram; its length, or none on time-out or error.
awaitable<std::optional<size_t>> receive_one(udp::socket& socket, std::vector<uint8_t>& buf, udp::endpoint& from,
                                             milliseconds wait) {
  boost::system::error_code ec;
  // A datagram already waiting is taken at once, without setting up a timer and a race.
  if (socket.available(ec) > 0 && !ec) {
    size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) co_return n;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, wait);
  // The first to finish cancels the other. as_tuple turns a receive error into an ordinary result,
  // so an error also ends the race with index 0 and has to be checked below.
  auto got = co_await (socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(use_awaitable)));
  if (got.index() == 1) co_return std::nullopt;
  auto [rec, n] = std::get<0>(got);
  if (!rec) co_return n;
  // A receive error counts as a time-out; wait it out so a failing socket cannot spin.
  asio::steady_timer pause(ex, wait);
  co_await pause.async_wait(asio::as_tuple(use_awaitable));
  co_return std::nullopt;
}

// Copies the endpoint's counters into the shared state and passes a Video message to the sink. The
// chunk counters shown are those of the previous turn, because receive_task stores the new ones
// after delivery.
void deliver(const Bytes& message, P2pEndpoint& ep, PictureSink& sink, app_core::HostState* state) {
  if (state) {
    auto& c = state->p2p_counters;
    c.missing.store(ep.chunks_lost.load());
    c.recovered.store(ep.chunks_recovered.load());
    c.requests.store(ep.nacks_sent.load());
    c.given_up.store(ep.pictures_lost.load());
    // Bytes are counted before decoding, so a message that does not decode, or is no Video, still
    // adds to path_bytes but not to path_pictures.
    state->path_bytes.fetch_add(message.size());
  }
  auto msg = proto::decode(message);
  if (!msg) return;
  auto* video = std::get_if<proto::Video>(&*msg);
  if (!video) return;
  if (state) state->path_pictures.fetch_add(1);
  sink.push(video->width, video->height, video->key, std::move(video->data));
}

// Each turn takes at most one datagram and then does the timed work: hand on pictures, give up old
// ones, send NACKs, judge the loss. The bounded wait keeps that work going when nothing arrives.
awaitable<void> receive_task(EndpointPtr ep, std::shared_ptr<PictureSink> sink,
                             std::shared_ptr<app_core::HostState> state) {
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(65536);
  Reassembly reassembly;
  const auto start = ep->clock().now();
  LossWindow window;
  uint64_t lost_reported = 0;
  auto& socket = ep->net().socket;
  while (!ep->stopped()) {
    udp::endpoint from;
    if (auto n = co_await receive_one(socket, buf, from, ep->timing().receive_wait)) {
      if (auto packet = ep->open_datagram(std::span<const uint8_t>(buf.data(), *n)))
        handle_packet(*ep, *packet, from_endpoint(from), reassembly, start);
    }

    const auto now = ep->clock().now();
    const uint32_t rtt = ep->round_trip_ms.load();
    const uint64_t lost_before = reassembly.pictures_lost;
    auto ready = reassembly.take_ready(now, rtt);
    const auto delivered = uint32_t(ready.size());
    // Only what this take_ready call gave up, as a difference of the running total.
    const auto lost = uint32_t(reassembly.pictures_lost - lost_before);

    if (reassembly.take_loss_flag()) {
      // Reports the growth since the last report: with 4 reported and 7 lost now, 3 are added. The
      // sink is told once per turn, however many pictures that covers, and before this turn's
      // pictures are pushed.
      uint64_t growth = reassembly.pictures_lost - lost_reported;
      lost_reported = reassembly.pictures_lost;
      ep->pictures_lost.fetch_add(std::max<uint64_t>(growth, 1));
      if (sink) sink->pictures_lost();
    }
    if (sink)
      for (const auto& message : ready) deliver(message, *ep, *sink, state.get());

    // nack_lists marks each listed picture as asked for and counts the request, so it is called
    // only when there is a peer to send to.
    if (auto peer = ep->confirmed_peer(); peer && ep->direct_up.load()) {
      for (const auto& list : reassembly.nack_lists(now, rtt))
        ep->send_packet(nack_packet(list.picture_id, list.indices), *peer);
    }
    // The reassembly belongs to this task alone; other threads read these copies.
    ep->chunks_lost.store(reassembly.chunks_lost);
    ep->chunks_recovered.store(reassembly.chunks_recovered);
    ep->nacks_sent.store(reassembly.nacks_sent);

    // update stands first so that the window is fed on every turn, even while the path is down. A
    // window with 2 lost and 30 delivered is bad (40 > 32); with 38 delivered it is not (40 > 40
    // fails).
    if (window.update(now, delivered, lost) && ep->direct_up.load()) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(ep->timing().relay_pause).count();
      main::capture_log("p2p: direct path loses too many pictures despite resends - relay for " +
                        std::to_string(secs) + " s");
      ep->start_relay_pause();
    }
  }
}

}  // namespace

void probe_loop(EndpointPtr ep, std::shared_ptr<app_core::HostState> state) {
  // Each task on a strand of its own: a receive raced against a timer must not complete on two
  // runtime threads at once.
  asio::co_spawn(asio::make_strand(main::runtime()), probe_task(std::move(ep), std::move(state)), asio::detached);
}

void receive_loop(EndpointPtr ep, std::shared_ptr<PictureSink> sink, std::shared_ptr<app_core::HostState> state) {
  asio::co_spawn(asio::make_strand(main::runtime()), receive_task(std::move(ep), std::move(sink), std::move(state)), asio::detached);
}

}  // namespace p2p
