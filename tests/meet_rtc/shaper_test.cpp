// The meeting transport over real UDP through a shaper (a small forwarder that holds the
// client's packets in a queue drained at a fixed rate, plus a fixed delay) to a stack peer:
// the transport-wide feedback's delays bring the send estimate, and with it the pictures
// the client sends, under the shaper's rate.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "answerer.hpp"
#include "meet/rtc/meetrtc.hpp"
#include "netns.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Client -> `near` -> queue -> `far` -> peer; the peer's answers go straight back.
class Shaper {
 public:
  Shaper(webrtc::Address target, double rate_bps) : target_(target), rate_bps_(rate_bps) {
    near_ = std::move(*webrtc::UdpSocket::bind(rtctest::kNetnsAddress, 0));
    far_ = std::move(*webrtc::UdpSocket::bind(rtctest::kNetnsAddress, 0));
    (void)near_.set_receive_timeout(1ms);
    (void)far_.set_receive_timeout(5ms);
    forward_ = std::thread([this] { forward(); });
    back_ = std::thread([this] { back(); });
  }
  ~Shaper() {
    stop_ = true;
    forward_.join();
    back_.join();
  }
  webrtc::Address address() const { return *near_.local_address(); }
  // How long a packet arriving now would wait in the queue.
  Clock::duration queue() {
    std::lock_guard lk(mu_);
    return std::max(Clock::duration::zero(), free_at_ - Clock::now());
  }

 private:
  void forward() {
    std::array<uint8_t, 4000> buf{};
    std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> held;
    while (!stop_) {
      auto got = near_.receive(buf);
      auto now = Clock::now();
      if (got && *got) {
        std::lock_guard lk(mu_);
        client_ = (*got)->second;
        auto wire = std::chrono::microseconds(int64_t(double((*got)->first + 28) * 8e6 / rate_bps_));
        free_at_ = std::max(free_at_, now) + wire;
        held.emplace_back(free_at_ + 30ms, std::vector<uint8_t>(buf.begin(), buf.begin() + long((*got)->first)));
      }
      while (!held.empty() && held.front().first <= now) {
        (void)far_.send_to(held.front().second, target_);
        held.pop_front();
      }
    }
  }
  void back() {
    std::array<uint8_t, 4000> buf{};
    while (!stop_) {
      auto got = far_.receive(buf);
      if (!got || !*got) continue;
      std::optional<webrtc::Address> to;
      {
        std::lock_guard lk(mu_);
        to = client_;
      }
      if (to) (void)near_.send_to(std::span(buf.data(), (*got)->first), *to);
    }
  }

  webrtc::UdpSocket near_, far_;
  webrtc::Address target_;
  double rate_bps_;
  std::mutex mu_;
  std::optional<webrtc::Address> client_;
  Clock::time_point free_at_{};
  std::atomic<bool> stop_{false};
  std::thread forward_, back_;
};

class MeetRtcShaper : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = rtctest::enter_private_network();
    ASSERT_TRUE(why.empty()) << why;
  }
};

TEST_F(MeetRtcShaper, ASlowPathBringsTheEstimateAndThePicturesUnderItsRate) {
  constexpr double kRate = 1'200'000;
  rtctest::Answerer far;
  auto h = meetrtc::start(std::nullopt);
  ASSERT_TRUE(h) << h.error().text();

  // The peer learns the shaper as the client's address from the checks; the client only
  // knows the shaper's, so there is no way around it.
  auto offer = webrtc::parse_sdp(h->offer_sdp);
  ASSERT_TRUE(offer);
  for (auto& m : offer->media) m.candidates.clear();
  auto answer = webrtc::parse_sdp(far.answer(webrtc::render_sdp(*offer)));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->media.empty());
  ASSERT_FALSE(answer->media[0].candidates.empty()) << "the far peer offers no address";
  auto target = webrtc::parse_ipv4(answer->media[0].candidates[0].address, answer->media[0].candidates[0].port);
  ASSERT_TRUE(target);
  Shaper shaper(*target, kRate);
  for (auto& m : answer->media)
    for (auto& c : m.candidates) {
      c.address = rtctest::kNetnsAddress;
      c.port = shaper.address().port;
    }
  h->commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{webrtc::render_sdp(*answer)}});

  auto deadline = Clock::now() + 10s;
  while (!meetrtc::read_stats(*h->stats).verbunden && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(meetrtc::read_stats(*h->stats).verbunden) << "no connection through the shaper";
  EXPECT_EQ(meetrtc::read_stats(*h->stats).bandbreite, 2'000'000u);

  // The camera sends what the estimate allows, 25 pictures a second, for up to 15 s.
  uint64_t lowest = UINT64_MAX;
  std::optional<Clock::time_point> under;
  double after_sum = 0;  // the estimate once under the path's rate: paced, it probes around it
  int after_n = 0;
  auto start = Clock::now();
  for (int i = 0; Clock::now() - start < 15s; ++i) {
    uint64_t bw = meetrtc::read_stats(*h->stats).bandbreite;
    lowest = std::min(lowest, bw);
    if (bw < kRate && !under) under = Clock::now();
    if (under) after_sum += double(bw), ++after_n;
    if (under && Clock::now() - *under > 4s) break;  // and it stayed there while the queue drained
    base::Bytes au{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0x99, 0, 0, 0, 1, uint8_t(i % 50 == 0 ? 0x65 : 0x41)};
    au.resize(std::max<size_t>(200, bw / 25 / 8), uint8_t(0x5A + i));
    h->camera_tx.send(au);
    std::this_thread::sleep_until(start + (i + 1) * 40ms);
  }
  ASSERT_TRUE(under) << "the estimate stayed at " << lowest << " bit/s on a " << kRate << " bit/s path";
  ASSERT_GT(after_n, 0);
  EXPECT_LT(after_sum / after_n, kRate);
  EXPECT_GT(lowest, uint64_t(0.15 * kRate));  // down to the path's rate, not to the floor
  EXPECT_LT(shaper.queue(), 1s);              // the queue drained once the pictures got smaller
  EXPECT_GT(far.all<webrtc::MediaData>().size(), 25u);
  h->stop->store(true);
}

}  // namespace
