// Viewer and host endpoints in one process on loopback with their real tasks:
// the host's pictures move onto the direct path once probes succeed, and back to
// the relay (send_picture says not sent) when the path is cut, paused or refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "app/host_state.hpp"
#include "net/codec.hpp"
#include "net/p2p_endpoint.hpp"
#include "net/p2p_start.hpp"
#include "net/p2p_tasks.hpp"
#include "net/stun_query.hpp"
#include "relay/stun_server.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using p2p::PeerAddr;

constexpr std::array<uint8_t, 32> kSessionKey{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                              7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2};

// Short turns so the test runs fast; the rules stay the same.
p2p::PathTiming fast_timing() {
  p2p::PathTiming t;
  t.probe_interval = 20ms;
  t.direct_interval = 50ms;
  t.pause_check = 20ms;
  t.silence_limit = 400ms;
  t.relay_pause = 1500ms;
  return t;
}

class CollectingSink final : public p2p::PictureSink {
 public:
  void push(uint32_t width, uint32_t, bool, std::vector<uint8_t> data) override {
    std::lock_guard lk(mu);
    pictures.push_back({width, std::move(data)});
  }
  void pictures_lost() override { ++lost_calls; }
  size_t count() {
    std::lock_guard lk(mu);
    return pictures.size();
  }
  std::mutex mu;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pictures;
  std::atomic<int> lost_calls{0};
};

template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = 15s) {
  return testsupport::eventually(f, limit, 5ms);
}

std::vector<uint8_t> picture(uint32_t n, size_t size) {
  proto::Video v{n, 480, n % 10 == 0, std::vector<uint8_t>(size, uint8_t(n))};
  return proto::encode(v);
}

// The host's send pipeline in small: each picture goes direct or, when not sent, over the "relay".
struct HostPipeline {
  p2p::EndpointPtr ep;
  std::vector<uint32_t> relayed, direct;
  void send(uint32_t n, size_t size = 5000) {
    auto m = picture(n, size);
    if (ep && p2p::send_picture(*ep, m)) direct.push_back(n);
    else relayed.push_back(n);
  }
};

class Path : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer_stop = p2p::make_stop_flag();
    host_stop = p2p::make_stop_flag();
    viewer = *p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Viewer, viewer_stop, {nullptr, fast_timing()});
    host = *p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Host, host_stop, {nullptr, fast_timing()});
    host_state = app_core::make_host_state({});
    viewer_state = app_core::make_host_state({});
    sink = std::make_shared<CollectingSink>();
  }
  void TearDown() override {
    std::weak_ptr<p2p::P2pEndpoint> v = viewer, h = host;
    viewer_stop->store(true);
    host_stop->store(true);
    viewer.reset();
    host.reset();
    pipeline.ep.reset();
    // No task outlives its stop flag for long.
    EXPECT_TRUE(wait_until([&] { return v.expired() && h.expired(); }, 2s));
  }
  void exchange_and_start() {
    viewer->add_peer_candidates({"127.0.0.1:" + std::to_string(host->local_port())});
    host->add_peer_candidates({"127.0.0.1:" + std::to_string(viewer->local_port())});
    p2p::probe_loop(viewer, viewer_state);
    p2p::receive_loop(viewer, sink, viewer_state);
    p2p::probe_loop(host, host_state);
    p2p::receive_loop(host, nullptr, host_state);
    pipeline.ep = host;
  }

  p2p::StopFlag viewer_stop, host_stop;
  p2p::EndpointPtr viewer, host;
  std::shared_ptr<app_core::HostState> host_state, viewer_state;
  std::shared_ptr<CollectingSink> sink;
  HostPipeline pipeline;
};

TEST_F(Path, PicturesGoDirectOnceProbesSucceedAndFallBackWhenCut) {
  pipeline.ep = host;
  pipeline.send(0);  // before any probe: relay
  exchange_and_start();
  ASSERT_TRUE(wait_until([&] { return host->direct_up && viewer->direct_up; }));
  ASSERT_TRUE(wait_until([&] { return host_state->status.get().starts_with("Verbunden - direkter Weg ("); }));
  EXPECT_EQ(host_state->direct_path, 1);

  for (uint32_t n = 1; n <= 20; ++n) pipeline.send(n, n == 5 ? 200'000 : 5000);
  EXPECT_EQ(pipeline.relayed, std::vector<uint32_t>{0});
  ASSERT_EQ(pipeline.direct.size(), 20u);
  ASSERT_TRUE(wait_until([&] { return sink->count() == 20; }));
  {
    std::lock_guard lk(sink->mu);
    for (uint32_t n = 1; n <= 20; ++n) {
      EXPECT_EQ(sink->pictures[n - 1].first, n);
      EXPECT_EQ(sink->pictures[n - 1].second.size(), n == 5 ? 200'000u : 5000u);
    }
  }
  EXPECT_EQ(viewer_state->path_pictures, 20u);
  EXPECT_EQ(viewer_state->direct_path, 1);

  // Cut the line: after the silence limit the host stops using the path and
  // every picture is reported not sent, so the caller's relay carries on.
  host->simulate_cut(true);
  viewer->simulate_cut(true);
  ASSERT_TRUE(wait_until([&] { return !host->direct_up; }));
  EXPECT_FALSE(host->confirmed_peer());
  EXPECT_TRUE(wait_until([&] { return host_state->status.get() == "Verbunden - ueber Relay"; }));
  size_t relayed_before = pipeline.relayed.size();
  for (uint32_t n = 21; n <= 30; ++n) pipeline.send(n);
  EXPECT_EQ(pipeline.relayed.size(), relayed_before + 10);

  // The line comes back: probing from the candidates brings the path up again.
  host->simulate_cut(false);
  viewer->simulate_cut(false);
  ASSERT_TRUE(wait_until([&] { return host->direct_up.load(); }));
  pipeline.send(31);
  EXPECT_EQ(pipeline.direct.back(), 31u);
  EXPECT_TRUE(wait_until([&] { return sink->count() == 21; }));
}

TEST_F(Path, LostChunksAreRecoveredThroughNacks) {
  exchange_and_start();
  ASSERT_TRUE(wait_until([&] { return host->direct_up && viewer->direct_up; }));
  pipeline.send(0, 6000);
  ASSERT_TRUE(wait_until([&] { return sink->count() == 1; }));
  // The viewer misses every chunk of one picture; its NACK brings them back.
  viewer->simulate_cut(true);
  pipeline.send(1, 6000);
  std::this_thread::sleep_for(30ms);
  viewer->simulate_cut(false);
  pipeline.send(2, 6000);
  ASSERT_TRUE(wait_until([&] { return sink->count() == 3; }));
  EXPECT_GE(host->chunks_resent, 5u);
  EXPECT_GE(viewer->nacks_sent, 1u);
  EXPECT_EQ(viewer->pictures_lost, 0u);
  std::lock_guard lk(sink->mu);
  for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(sink->pictures[n].first, n);
}

TEST_F(Path, ARelayPauseMovesPicturesToTheRelayUntilItEnds) {
  exchange_and_start();
  ASSERT_TRUE(wait_until([&] { return host->direct_up && viewer->direct_up; }));
  // The viewer's loss verdict: it stops answering, so the host's path goes silent too.
  viewer->start_relay_pause();
  ASSERT_TRUE(wait_until([&] { return !viewer->direct_up && !host->direct_up; }));
  pipeline.send(1);
  EXPECT_EQ(pipeline.relayed, std::vector<uint32_t>{1});
  // After the pause probing starts again from all candidates.
  ASSERT_TRUE(wait_until([&] { return host->direct_up && viewer->direct_up; }));
  pipeline.send(2);
  EXPECT_EQ(pipeline.direct, std::vector<uint32_t>{2});
}

// The same pair on a manual clock: silence and the loss verdict follow the
// clock exactly, while the tasks turn on short real timers.
class ManualPath : public Path {
 protected:
  void SetUp() override {
    clock = std::make_shared<base::ManualClock>();
    viewer_stop = p2p::make_stop_flag();
    host_stop = p2p::make_stop_flag();
    auto t = fast_timing();
    t.silence_limit = 3s;
    t.relay_pause = 60s;
    viewer = *p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Viewer, viewer_stop, {clock, t});
    host = *p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Host, host_stop, {clock, t});
    host_state = app_core::make_host_state({});
    viewer_state = app_core::make_host_state({});
    sink = std::make_shared<CollectingSink>();
  }
  std::shared_ptr<base::ManualClock> clock;
};

TEST_F(ManualPath, ThreeSecondsOfSilenceExactlyKeepThePathAnythingLongerEndsIt) {
  exchange_and_start();
  ASSERT_TRUE(wait_until([&] { return host->direct_up && viewer->direct_up; }));
  host->simulate_cut(true);
  viewer->simulate_cut(true);
  std::this_thread::sleep_for(30ms);  // datagrams on their way are gone
  clock->advance(3s);
  std::this_thread::sleep_for(200ms);  // several direct passes
  EXPECT_TRUE(host->direct_up);
  EXPECT_TRUE(viewer->direct_up);
  clock->advance(1ns);
  EXPECT_TRUE(wait_until([&] { return !host->direct_up && !viewer->direct_up; }));
  uint32_t n = 0;
  pipeline.send(n);
  EXPECT_EQ(pipeline.relayed.size(), 1u);
}

TEST_F(ManualPath, FiveBadLossWindowsPauseThePathAndThePicturesTakeTheRelay) {
  exchange_and_start();
  ASSERT_TRUE(wait_until([&] { return host->direct_up && viewer->direct_up; }));
  uint32_t n = 0;
  size_t delivered = 0;
  for (int window = 0; window < 5; ++window) {
    pipeline.send(n++);
    ASSERT_TRUE(wait_until([&] { return sink->count() == delivered + 1; }));
    // Two pictures vanish on the line, then one arrives behind the gap.
    host->simulate_cut(true);
    pipeline.send(n++);
    pipeline.send(n++);
    host->simulate_cut(false);
    pipeline.send(n++);
    std::this_thread::sleep_for(100ms);
    // Past the give-up wait, the history's age and the window's second.
    clock->advance(2s);
    ASSERT_TRUE(wait_until([&] { return sink->count() == delivered + 2; })) << window;
    delivered += 2;
    EXPECT_EQ(viewer->pictures_lost, uint64_t(2 * (window + 1)));
  }
  EXPECT_GE(sink->lost_calls, 5);
  // The path's thread takes the fifth window after the picture behind it was delivered.
  EXPECT_TRUE(wait_until([&] { return viewer->relay_pause_active(); }));
  ASSERT_TRUE(wait_until([&] { return !viewer->direct_up; }));
  // The viewer no longer answers: once the host's path is silent, pictures go over the relay.
  clock->advance(3s + 1ms);
  ASSERT_TRUE(wait_until([&] { return !host->direct_up; }));
  size_t relayed = pipeline.relayed.size();
  pipeline.send(n++);
  EXPECT_EQ(pipeline.relayed.size(), relayed + 1);
  // Sixty seconds after the verdict the path is tried again.
  clock->advance(60s);
  ASSERT_TRUE(wait_until([&] { return host->direct_up && viewer->direct_up; }));
  pipeline.send(n++);
  EXPECT_EQ(pipeline.direct.back(), n - 1);
}

TEST(PathRefused, NoP2pLeavesEveryPictureOnTheRelay) {
  setenv("VN_NOP2P", "1", 1);
  auto ep = p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Host, p2p::make_stop_flag());
  unsetenv("VN_NOP2P");
  ASSERT_FALSE(ep);
  HostPipeline pipeline;  // the host session runs without an endpoint
  for (uint32_t n = 0; n < 3; ++n) pipeline.send(n);
  EXPECT_EQ(pipeline.relayed.size(), 3u);
}

// The whole start: both sides gather on a loopback STUN responder, offer through
// their session queues, take each other's offers and come up direct.
TEST_F(Path, CandidateExchangeThroughTheOffersBringsThePathUp) {
  auto stun = relay::StunServer::start("127.0.0.1:0");
  ASSERT_TRUE(stun);
  p2p::set_stun_servers({"127.0.0.1:" + std::to_string((*stun)->port())});
  p2p::set_local_ip_override("127.0.0.1");

  auto [viewer_tx, viewer_rx] = base::channel<proto::Msg>();
  viewer_state->outgoing.set(viewer_tx);
  auto [host_tx, host_rx] = base::channel<std::vector<uint8_t>>();
  p2p::EncodedSink host_out = [tx = host_tx](std::vector<uint8_t> m) mutable { return tx.send(std::move(m)); };

  p2p::start_viewer_path(viewer, sink, viewer_state);
  p2p::start_host_path(host, host_out, host_state);

  auto viewer_msg = viewer_rx.recv_timeout(5s);
  auto host_bytes = host_rx.recv_timeout(5s);
  p2p::set_stun_servers({});
  p2p::set_local_ip_override(std::nullopt);
  ASSERT_TRUE(viewer_msg && host_bytes);
  auto* viewer_offer = std::get_if<proto::P2pOffer>(&*viewer_msg);
  auto host_msg = proto::decode(*host_bytes);
  ASSERT_TRUE(viewer_offer && host_msg);
  auto* host_offer = std::get_if<proto::P2pOffer>(&*host_msg);
  ASSERT_TRUE(host_offer);
  EXPECT_EQ(host_offer->token, 0u);
  // Local and STUN candidate coincide on loopback: one candidate each.
  EXPECT_EQ(viewer_offer->addrs, std::vector<std::string>{"127.0.0.1:" + std::to_string(viewer->local_port())});
  EXPECT_EQ(host_offer->addrs, std::vector<std::string>{"127.0.0.1:" + std::to_string(host->local_port())});

  viewer->add_peer_candidates(host_offer->addrs);
  host->add_peer_candidates(viewer_offer->addrs);
  ASSERT_TRUE(wait_until([&] { return host->direct_up && viewer->direct_up; }));
  pipeline.ep = host;
  pipeline.send(7);
  EXPECT_EQ(pipeline.direct, std::vector<uint32_t>{7});
  EXPECT_TRUE(wait_until([&] { return sink->count() == 1; }));
}

TEST(PathGather, AFailingServerIsSkippedAndTheFirstAnswerEndsTheSearch) {
  auto stun = relay::StunServer::start("127.0.0.1:0");
  ASSERT_TRUE(stun);
  std::string good = "127.0.0.1:" + std::to_string((*stun)->port());
  p2p::set_stun_servers({"entry-without-port", good, "127.0.0.1:1"});
  p2p::set_local_ip_override("127.0.0.1");
  auto ep = *p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Host, p2p::make_stop_flag());
  auto [tx, rx] = base::channel<std::vector<uint8_t>>();
  p2p::start_host_path(ep, [tx = tx](std::vector<uint8_t> m) mutable { return tx.send(std::move(m)); }, nullptr);
  auto bytes = rx.recv_timeout(5s);
  p2p::set_stun_servers({});
  p2p::set_local_ip_override(std::nullopt);
  ep->stop();
  ASSERT_TRUE(bytes);
  auto msg = proto::decode(*bytes);
  ASSERT_TRUE(msg);
  // The third server (nothing listens there) was never asked: the offer came at once.
  EXPECT_EQ(std::get<proto::P2pOffer>(*msg).addrs,
            std::vector<std::string>{"127.0.0.1:" + std::to_string(ep->local_port())});
  EXPECT_EQ((*stun)->answered(), 1u);
}

TEST(PathGather, LoopbackIsNeverOfferedWithoutTheTestOverride) {
  auto stun = relay::StunServer::start("127.0.0.1:0");
  ASSERT_TRUE(stun);
  p2p::set_stun_servers({"127.0.0.1:" + std::to_string((*stun)->port())});
  auto ep = *p2p::P2pEndpoint::open(kSessionKey, crypto::Side::Host, p2p::make_stop_flag());
  auto [tx, rx] = base::channel<std::vector<uint8_t>>();
  p2p::start_host_path(ep, [tx = tx](std::vector<uint8_t> m) mutable { return tx.send(std::move(m)); }, nullptr);
  auto bytes = rx.recv_timeout(5s);
  p2p::set_stun_servers({});
  ep->stop();
  ASSERT_TRUE(bytes);
  auto msg = proto::decode(*bytes);
  ASSERT_TRUE(msg);
  for (const auto& a : std::get<proto::P2pOffer>(*msg).addrs) EXPECT_FALSE(a.starts_with("127.")) << a;
}

}  // namespace
