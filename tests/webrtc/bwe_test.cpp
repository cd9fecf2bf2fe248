// The send estimate fed with transport-wide feedback built here from a simulated path:
// a sender, an optional bottleneck (a queue drained at a fixed rate), a fixed base delay
// and a receiver that reports every 100 ms. Time is a manual clock.
#include "webrtc/bwe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace {

using namespace webrtc;
using namespace std::chrono_literals;
using Clock = SendEstimator::Clock;

// Transport numbers wrap their 16 bits within the first second, and the receiver's clock
// starts just before its 24-bit reference time (64 ms units) wraps.
constexpr uint64_t kFirstSeq = 65'400;
constexpr int64_t kReceiverStartUs = (int64_t(1) << 24) * 64'000 - 200'000;

struct Path {
  SendEstimator est{2'000'000, 2'500'000};
  Clock::time_point t0 = Clock::time_point{} + 1h, now = t0;
  uint64_t seq = kFirstSeq;
  double capacity_bps = 0;  // 0: no bottleneck
  int pictures_per_second = 0;  // 0: evenly paced packets
  int64_t base_delay_us = 40'000;
  // Which packet is lost / how many microseconds later it arrives than its queue says.
  std::function<bool(uint64_t seq)> lose = [](uint64_t) { return false; };
  std::function<int64_t(uint64_t seq)> jitter_us = [](uint64_t s) { return int64_t(s % 3) * 500 - 500; };
  // What reaches the sender of each feedback the receiver sends (default: it, at once).
  std::function<std::vector<TransportFeedback>(TransportFeedback)> deliver = [](TransportFeedback f) {
    return std::vector<TransportFeedback>{std::move(f)};
  };
  // The sender's rate; by default it follows the estimate, as the meeting's encoders do.
  std::function<double()> send_bps = [this] { return double(est.value()); };

  struct Packet {
    uint64_t seq;
    std::optional<int64_t> arrival_us;  // receiver clock
  };
  std::vector<Packet> unreported;
  double queue_free_us = 0, next_send_us = 0;
  bool overused = false;
  uint8_t count = 0;

  double elapsed_us() const { return double(std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count()); }
  // The queue's wait a packet sent now would see, in milliseconds.
  double queue_ms() const { return std::max(0.0, queue_free_us - elapsed_us()) / 1000; }

  void send(size_t bytes) {
    est.on_sent(seq, bytes, now);
    double out = elapsed_us();
    if (capacity_bps > 0) queue_free_us = out = std::max(out, queue_free_us) + double(bytes) * 8e6 / capacity_bps;
    std::optional<int64_t> at;
    if (!lose(seq)) at = kReceiverStartUs + base_delay_us + int64_t(out) + jitter_us(seq);
    unreported.push_back({seq++, at});
  }

  // Everything up to the last packet that has arrived by now; the lost ones among them
  // show as missing, as a receiver writes it.
  std::optional<TransportFeedback> feedback() {
    int64_t receiver_now = kReceiverStartUs + int64_t(elapsed_us());
    size_t n = 0;
    for (size_t i = 0; i < unreported.size(); ++i)
      if (unreported[i].arrival_us && *unreported[i].arrival_us <= receiver_now) n = i + 1;
    if (n == 0) return std::nullopt;
    TransportFeedback f;
    f.base_seq = uint16_t(unreported[0].seq);
    f.feedback_count = count++;
    int64_t first = INT64_MAX;
    for (size_t i = 0; i < n; ++i)
      if (unreported[i].arrival_us) first = std::min(first, *unreported[i].arrival_us);
    int64_t units = first / 64'000;
    f.reference_time = uint32_t(units) & 0xFFFFFF;
    int64_t prev = units * 64'000;
    for (size_t i = 0; i < n; ++i) {
      if (!unreported[i].arrival_us) {
        f.deltas.push_back(std::nullopt);
        continue;
      }
      auto d = int16_t((*unreported[i].arrival_us - prev) / 250);
      f.deltas.push_back(d);
      prev += int64_t(d) * 250;
    }
    unreported.erase(unreported.begin(), unreported.begin() + long(n));
    return f;
  }

  // Runs for `d` with 1200-byte packets at the sender's rate and feedback every 100 ms;
  // returns the estimate after each feedback.
  std::vector<uint64_t> run(Clock::duration d) {
    std::vector<uint64_t> out;
    auto end = now + d;
    auto next_feedback = now + 100ms;
    for (; now < end; now += 1ms) {
      while (pictures_per_second == 0 && next_send_us <= elapsed_us()) {
        send(1200);
        next_send_us += 1200 * 8e6 / std::max(send_bps(), 1.0);
      }
      // A picture's packets leave together, as an encoder without a pacer sends them.
      while (pictures_per_second > 0 && next_send_us <= elapsed_us()) {
        const double bytes = send_bps() / 8 / pictures_per_second;
        for (double left = bytes; left > 0; left -= 1200) send(size_t(std::min(left, 1200.0)));
        next_send_us += 1e6 / pictures_per_second;
      }
      if (now >= next_feedback) {
        next_feedback += 100ms;
        if (auto f = feedback())
          for (auto& g : deliver(std::move(*f))) est.on_feedback(g, now);
        overused = overused || est.usage() == BandwidthUsage::Overusing;
        out.push_back(est.value());
      }
    }
    if (next_send_us < elapsed_us()) next_send_us = elapsed_us();
    return out;
  }
};

uint64_t lowest(const std::vector<uint64_t>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

TEST(SendEstimate, SteadyDelayKeepsTheRateAndGrowsItOnlyWithTrafficThatShowsIt) {
  struct Case {
    const char* name;
    double send_bps;
    uint64_t end_min, end_max;
  };
  // 1.6 Mbit/s may grow to 1.5 times that; a voice-sized flow shows nothing above the seed.
  for (auto c : {Case{"busy", 1'600'000, 2'350'000, 2'450'000}, Case{"quiet", 40'000, 2'000'000, 2'000'000}}) {
    SCOPED_TRACE(c.name);
    Path p;
    p.send_bps = [&] { return c.send_bps; };
    auto rates = p.run(10s);
    ASSERT_FALSE(rates.empty());
    EXPECT_FALSE(p.overused);
    EXPECT_GE(lowest(rates), 2'000'000u);
    EXPECT_GE(rates.back(), c.end_min);
    EXPECT_LE(rates.back(), c.end_max);
  }
}

// A sender that follows its estimate into a 1 Mbit/s bottleneck: the growing queue brings
// the rate under the capacity within a few feedbacks, the queue drains, and once the
// bottleneck is gone the rate climbs back.
TEST(SendEstimate, AGrowingQueueLowersTheRateWhichRecoversAfterTheQueueDrains) {
  Path p;
  p.capacity_bps = 1'000'000;
  auto first = p.run(3s);
  auto under = std::find_if(first.begin(), first.end(), [](uint64_t r) { return r < 1'000'000; });
  ASSERT_NE(under, first.end()) << "the estimate never went under the bottleneck";
  // Feedbacks until then; the receiver's reference time wraps on the way, which must not
  // cost the detector its history.
  EXPECT_LE(under - first.begin(), 4);
  EXPECT_TRUE(p.overused);
  EXPECT_GE(lowest(first), 500'000u);  // down to what the receiver got, not to the floor

  auto settled = p.run(4s);
  EXPECT_LT(p.queue_ms(), 150);
  EXPECT_GE(lowest(settled), 500'000u);
  EXPECT_LE(settled.back(), 1'150'000u);

  p.capacity_bps = 0;
  p.overused = false;
  auto freed = p.run(25s);
  EXPECT_FALSE(p.overused);
  EXPECT_GE(lowest(freed), lowest(settled));
  EXPECT_GE(freed.back(), 2'000'000u);
}

// Feedback that arrives twice, late, out of order or not at all, packets that overtake each
// other, a stray report of numbers never sent and a receiver clock that jumps: the steady
// path's estimate neither falls nor sees a queue.
TEST(SendEstimate, FaultyFeedbackDoesNotMoveTheEstimate) {
  using Deliver = std::function<std::vector<TransportFeedback>(TransportFeedback)>;
  std::optional<TransportFeedback> held;
  int n = 0;
  struct Case {
    const char* name;
    Deliver deliver;
    std::function<int64_t(uint64_t)> jitter;
    bool same_end = true;  // lost feedback hides arrivals, so the received rate shows less
  };
  auto plain_jitter = [](uint64_t s) { return int64_t(s % 3) * 500 - 500; };
  std::vector<Case> cases{
      {"in order", [](TransportFeedback f) { return std::vector{f}; }, plain_jitter},
      {"twice", [](TransportFeedback f) { return std::vector{f, f}; }, plain_jitter},
      {"every third lost",
       [&](TransportFeedback f) { return ++n % 3 == 0 ? std::vector<TransportFeedback>{} : std::vector{f}; },
       plain_jitter, false},
      {"pairs swapped",
       [&](TransportFeedback f) {
         if (!held) {
           held = f;
           return std::vector<TransportFeedback>{};
         }
         auto out = std::vector{f, *held};
         held.reset();
         return out;
       },
       plain_jitter},
      {"packets overtaking", [](TransportFeedback f) { return std::vector{f}; },
       [](uint64_t s) { return s % 10 == 0 ? int64_t(8'000) : 0; }},
      {"stray and jumping",
       [&](TransportFeedback f) {
         auto stray = f;
         stray.base_seq = uint16_t(f.base_seq + 20'000);  // never sent
         std::vector out{stray, f};
         if (++n == 30)
           for (auto& g : out) g.reference_time = (g.reference_time + 0x400000) & 0xFFFFFF;
         return out;
       },
       plain_jitter},
  };
  std::optional<uint64_t> reference;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    n = 0;
    held.reset();
    Path p;
    p.deliver = c.deliver;
    p.jitter_us = c.jitter;
    p.send_bps = [] { return 1'600'000.0; };
    auto rates = p.run(8s);
    ASSERT_FALSE(rates.empty());
    EXPECT_FALSE(p.overused);
    EXPECT_GE(lowest(rates), 2'000'000u);
    if (!reference) reference = rates.back();
    if (c.same_end) {
      EXPECT_GE(double(rates.back()), 0.95 * double(*reference));
    }
  }
}

// Every packet held 80-160 ms at random (so that about half of them overtake others), the
// receiver reporting what has arrived every 100 ms: spread, not a trend. Without a
// bottleneck the estimate stays within a fifth of the clean path's; into a 1 Mbit/s
// bottleneck it still comes down under the capacity. Paced packets, and pictures whose
// packets leave together ten times a second.
TEST(SendEstimate, JitterIsNotReadAsAQueueButABottleneckBehindItStillIs) {
  struct Case {
    const char* name;
    bool jitter;
    double capacity_bps;
  } cases[] = {{"clean", false, 0}, {"jittery", true, 0}, {"jittery into 1 Mbit/s", true, 1'000'000}};
  for (int pictures : {0, 10}) {
    std::vector<uint64_t> ends;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (pictures ? ", pictures" : ", paced"));
      Path p;
      p.capacity_bps = c.capacity_bps;
      p.pictures_per_second = pictures;
      // 40-80 ms on the way to the relay and again on the way from it.
      std::mt19937 rng(7);
      std::uniform_int_distribution<int64_t> spread(0, 40'000);
      p.jitter_us = [&](uint64_t) { return c.jitter ? spread(rng) + spread(rng) : int64_t(0); };
      auto rates = p.run(20s);
      ASSERT_GT(rates.size(), 100u);
      // The last 5 s on average: what the sender settled at.
      double settled = 0;
      for (size_t i = rates.size() - 50; i < rates.size(); ++i) settled += double(rates[i]) / 50;
      ends.push_back(uint64_t(settled));
      if (c.capacity_bps == 0) {
        // From the second second on, never a fifth under the clean path's.
        const std::vector<uint64_t> after_start(rates.begin() + 20, rates.end());
        EXPECT_GE(double(lowest(after_start)), 0.8 * double(ends.front()))
            << "delay " << p.est.delay_based() << " loss " << p.est.loss_based();
      } else {
        EXPECT_TRUE(p.overused);
        EXPECT_LT(settled, c.capacity_bps);
        EXPECT_LT(p.queue_ms(), 400);
      }
    }
    std::printf("send estimate over the last 5 s, %s: clean %llu kbit/s, 80-160 ms jitter %llu kbit/s, "
                "jitter into 1 Mbit/s %llu kbit/s\n",
                pictures ? "10 pictures/s" : "paced", (unsigned long long)ends[0] / 1000,
                (unsigned long long)ends[1] / 1000, (unsigned long long)ends[2] / 1000);
  }
}

TEST(SendEstimate, LossAndDelayEachLowerTheRateAndLossActsOnTheDelayLimitedOne) {
  {
    SCOPED_TRACE("a fifth lost on a steady path");
    Path p;
    p.lose = [](uint64_t s) { return s % 5 == 0; };
    auto rates = p.run(5s);
    EXPECT_FALSE(p.overused);
    EXPECT_LT(rates.back(), 1'400'000u);
    EXPECT_EQ(p.est.value(), p.est.loss_based());
  }
  {
    SCOPED_TRACE("a twentieth lost: held");
    Path p;
    p.lose = [](uint64_t s) { return s % 20 == 0; };
    auto rates = p.run(5s);
    EXPECT_EQ(lowest(rates), 2'000'000u);
    EXPECT_EQ(rates.back(), 2'000'000u);
  }
  {
    SCOPED_TRACE("loss on top of a queue");
    Path p;
    p.capacity_bps = 1'000'000;
    p.send_bps = [] { return 1'600'000.0; };  // a sender that does not listen keeps the queue growing
    p.run(3s);
    uint64_t delay_limited = p.est.value();
    EXPECT_EQ(delay_limited, p.est.delay_based());
    EXPECT_LT(delay_limited, 1'000'000u);
    p.lose = [](uint64_t s) { return s % 4 == 0; };
    p.run(2500ms);
    EXPECT_LT(double(p.est.value()), 0.9 * double(delay_limited));
    // Receiver reports say the same loss again: feedback already counted it.
    uint64_t before = p.est.value();
    p.est.on_loss(255, p.now + 10s);
    EXPECT_EQ(p.est.value(), before);
  }
}

}  // namespace
