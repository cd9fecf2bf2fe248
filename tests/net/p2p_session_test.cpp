// A host session and a viewer session through od-relay with its STUN responder:
// the host's Video moves onto the direct path, falls back to the relay when the
// path is cut, and stays on the relay with VN_NOP2P.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/thread.hpp"
#include "host/host_auth.hpp"
#include "host/session_start.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/h264_encoder.hpp"
#include "host/host_control.hpp"
#include "net/p2p_endpoint.hpp"
#include "net/stun_query.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_ports.hpp"
#include "viewer/session/viewer_session.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;

template <class F>
bool eventually(F&& pred, std::chrono::milliseconds timeout = 15000ms) {
  return testsupport::eventually(pred, timeout, 5ms);
}

// A UDP port on loopback that was free a moment ago, for the relay's STUN responder.
uint16_t free_udp_port() {
  return testsupport::free_loopback_port(SOCK_DGRAM);
}

// The host's screen pipeline for the test: a small H.264 key picture every 30 ms,
// queued through the session's real send pipeline until the session ends.
std::optional<std::string> video_media(hostside::SessionMedia media) {
  base::spawn_named("test-video", [media = std::move(media)]() mutable {
    std::vector<uint8_t> rgb(64 * 48 * 3), nv12;
    for (uint8_t n = 0; !media.cells->ended.load(); ++n) {
      std::fill(rgb.begin(), rgb.end(), n);
      h264::rgb_to_nv12(rgb, 64, 48, nv12);
      // A fresh encoder each time: every picture decodes on its own, whatever was lost before.
      auto enc = h264::H264Encoder::open(64, 48, 30, 400'000);
      if (!enc) return;
      auto packets = enc->encode_nv12(nv12);
      if (packets)
        for (auto& p : *packets)
          if (!media.sink(proto::Video{64, 48, p.key, p.data})) return;
      std::this_thread::sleep_for(30ms);
    }
  }).detach();
  return std::string("Verbunden - Testvideo");
}

// The relay task of the host runs for the life of the process; after the test its
// retries would write into whatever VN_CONFIG names by then. Once parked, the clock holds
// the task in its next wait until the process ends.
class ParkingClock final : public base::Clock {
 public:
  time_point now() const override { return real_->now(); }
  std::chrono::system_clock::time_point wall_now() const override { return real_->wall_now(); }
  void sleep_for(duration d) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return park_; });
    if (!park_) return;
    ++parked_;
    cv_.wait(lk, [] { return false; });
  }
  void park() {
    std::lock_guard lk(mu_);
    park_ = true;
    cv_.notify_all();
  }
  bool parked() {
    std::lock_guard lk(mu_);
    return parked_ > 0;
  }

 private:
  std::shared_ptr<base::Clock> real_ = base::system_clock();
  std::mutex mu_;
  std::condition_variable cv_;
  bool park_ = false;
  int parked_ = 0;
};

class P2pSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("p2p-session");
    config_.emplace("VN_CONFIG", dir_.c_str());
    stun_ = "127.0.0.1:" + std::to_string(free_udp_port());
    relay_.emplace(std::vector<std::string>{"--insecure", "--stun", stun_});
    p2p::set_stun_servers({stun_});
    p2p::set_local_ip_override("127.0.0.1");
  }
  void TearDown() override {
    viewer_.request_stop();
    if (viewer_.joinable()) viewer_.join();
    clock_->park();
    relay_.reset();
    // The relay task parked and no session left: nothing of the host writes in dir_ any more.
    if (host_) {
      EXPECT_TRUE(eventually([&] { return clock_->parked() && hostside::tunnel_count.load() == 0; }, 10s));
    }
    p2p::set_stun_servers({});
    p2p::set_local_ip_override(std::nullopt);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start_host() {
    app_core::HostStateInit init;
    init.relay_url = relay_->ws_url();
    init.password = "pw 1";
    host_ = app_core::make_host_state(std::move(init));
    hostside::set_session_host_state(host_);
    hostside::set_media_starter(video_media);
    hostside::HostLinkConfig cfg;
    cfg.secret = std::string(64, 'c');
    cfg.shared = host_;
    cfg.clock = clock_;
    cfg.internet_probe = [] { return false; };  // the relay is local: no need to ask the internet
    hostside::spawn_relay_host_loop(std::move(cfg));
    ASSERT_TRUE(eventually([&] { return !host_->host_id.get().empty(); }));
  }

  void start_viewer() {
    app_core::HostStateInit init;
    init.relay_url = relay_->ws_url();
    view_ = app_core::make_host_state(std::move(init));
    viewer::ViewerContext ctx{view_, relay_->ws_url(), {}};
    ctx.options.direct_path.timing.probe_interval = 20ms;
    ctx.options.direct_path.timing.direct_interval = 50ms;
    ctx.options.direct_path.timing.silence_limit = 400ms;
    ctx.options.on_direct_path = [this](std::shared_ptr<p2p::P2pEndpoint> ep) {
      std::lock_guard lk(mu_);
      endpoint_ = std::move(ep);
    };
    viewer_ = std::jthread([ctx = std::move(ctx), id = host_->host_id.get()](std::stop_token st) {
      viewer::run_session(id, ctx, {viewer::Credential::Kind::Password, "pw 1"}, st);
    });
  }

  std::shared_ptr<p2p::P2pEndpoint> endpoint() {
    std::lock_guard lk(mu_);
    return endpoint_;
  }
  uint64_t picture_seq() { return view_->video_picture.get().seq; }
  // True once `more` further pictures were decoded on the viewer.
  bool pictures_keep_coming(uint64_t more = 5) {
    uint64_t from = picture_seq();
    return eventually([&] { return picture_seq() >= from + more; });
  }
  std::string log() { return base::read_file(dir_ / "capture.log").value_or(""); }

  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  ScopedEnv confirm_{"VN_AUTOCONFIRM", "1"};
  ScopedEnv testhost_{"VN_TESTHOST", nullptr};
  ScopedEnv noh264_{"VN_NOH264", nullptr};
  ScopedEnv nolayer_{"VN_NOLAYER", "1"};
  std::filesystem::path dir_;
  std::optional<ScopedEnv> config_;
  std::shared_ptr<ParkingClock> clock_ = std::make_shared<ParkingClock>();
  std::string stun_;
  std::optional<RelayProcess> relay_;
  std::shared_ptr<app_core::HostState> host_, view_;
  std::jthread viewer_;
  std::mutex mu_;
  std::shared_ptr<p2p::P2pEndpoint> endpoint_;
};

TEST_F(P2pSession, VideoTakesTheDirectPathAndFallsBackToTheRelayWhenItIsCut) {
  ScopedEnv nop2p{"VN_NOP2P", nullptr};
  start_host();
  start_viewer();
  ASSERT_TRUE(eventually([&] { return host_->direct_path.load() == 1 && view_->direct_path.load() == 1; }, 10s))
      << log();
  auto ep = endpoint();
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->peer_candidates().size(), 1u);  // the host's offer: one loopback address
  // Pictures come over the path to the decoder.
  EXPECT_TRUE(eventually([&] { return view_->path_pictures.load() > 0; })) << log();
  EXPECT_TRUE(pictures_keep_coming()) << log();

  // Cut: the host hears nothing more, leaves the path and sends Video over the relay.
  ep->simulate_cut(true);
  ASSERT_TRUE(eventually([&] { return host_->direct_path.load() == 0; }, 8s)) << log();
  EXPECT_TRUE(pictures_keep_coming()) << log();

  // The session's end stops the path; its tasks let go of the endpoint.
  viewer_.request_stop();
  viewer_.join();
  EXPECT_TRUE(ep->stopped());
  endpoint_.reset();
  EXPECT_TRUE(eventually([&] { return ep.use_count() == 1; })) << ep.use_count();
}

TEST_F(P2pSession, WithNoP2pEverythingStaysOnTheRelay) {
  ScopedEnv nop2p{"VN_NOP2P", "1"};
  start_host();
  start_viewer();
  ASSERT_TRUE(eventually([&] { return picture_seq() > 0; }, 10s)) << log();
  EXPECT_TRUE(pictures_keep_coming());
  EXPECT_FALSE(endpoint());
  EXPECT_EQ(host_->direct_path.load(), 0);
  EXPECT_EQ(view_->direct_path.load(), 0);
  EXPECT_EQ(view_->picture_kind.load(), app_core::kPictureVideo);
  EXPECT_NE(log().find("p2p aus: per VN_NOP2P abgeschaltet"), std::string::npos) << log();
}

}  // namespace
