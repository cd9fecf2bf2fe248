// The meeting tick's own work against what it cannot avoid, in the same run:
// - an avatar picture (drawing + NV12) against a plain gradient fill of the canvas
//   with the same conversion (kept when "ratio" stays at 4 or below);
// - a tick with 30 queued events and six participants' video against decoding
//   that video alone (kept when "ratio" stays at 1.2 or below).
#include <vector>

#include "bench/codec/bench_util.hpp"
#include "media/codec/meetcam_convert.hpp"
#include "meet/ui/meet_avatar.hpp"
#include "meet/ui/meet_events.hpp"

namespace {

// Times two pieces of meeting work, each as a pair of lambdas run together in every iteration, so
// that both halves meet the same load on the machine. This function fills the reference canvas for
// the avatar pair, and both canvases then go through the same NV12 conversion, which leaves the
// drawing as the difference. The tick pair fills the event queues first and then sets one
// handle_event call against a bare receiver given the same keyframes. Canvases, receivers and the
// meeting outlive the loop, so later iterations reuse them.
void gradient(avatar::Canvas& c) {
  c.pixels.resize(size_t{avatar::kWidth} * avatar::kHeight * 3);
  for (uint32_t y = 0; y < avatar::kHeight; ++y) {
    // The factor grows down the canvas and the cast drops the fraction: at y = 180 it is 1.125,
    // which gives 19, 27, 45.
    const double f = 1.0 + 0.25 * y / 360.0;
    const uint8_t r = static_cast<uint8_t>(17 * f), g = static_cast<uint8_t>(24 * f), b = static_cast<uint8_t>(40 * f);
    uint8_t* p = c.pixels.data() + size_t{y} * avatar::kWidth * 3;
    for (uint32_t x = 0; x < avatar::kWidth; ++x, p += 3) {
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
}

void BM_AvatarPictureVsGradientFill(benchmark::State& st) {
  avatar::Canvas ours, ref;
  std::vector<uint8_t> nv12a, nv12b;
  avatar::Frame f;
  benchpair::Pair p;
  for (auto _ : st) {
    p.run(
        [&] {
          // f carries over from one iteration to the next, so the pictures follow each other in
          // one sequence; render needs the lid value that advance returns, so advance comes first.
          const float lid = avatar::advance(f, 0.4f);
          avatar::render(ours, {1, 1, 2, 3, 1, 2, 3}, f, lid);
          ++f.n;
          meetcam::convert_rgb_frame(ours.pixels, avatar::kWidth, avatar::kHeight, avatar::kWidth, avatar::kHeight, nv12a);
        },
        [&] {
          gradient(ref);
          meetcam::convert_rgb_frame(ref.pixels, avatar::kWidth, avatar::kHeight, avatar::kWidth, avatar::kHeight, nv12b);
        });
    benchmark::DoNotOptimize(nv12a.data());
    benchmark::DoNotOptimize(nv12b.data());
  }
  p.report(st);
}
BENCHMARK(BM_AvatarPictureVsGradientFill)->Unit(benchmark::kMicrosecond);

constexpr int kPeople = 6;
constexpr uint32_t kVw = 320, kVh = 240;

// One keyframe per participant, each a different picture.
std::vector<base::Bytes> keyframes() {
  std::vector<base::Bytes> out;
  for (int i = 0; i < kPeople; ++i) {
    auto enc = meetvideo::VideoEncoder::create(kVw, kVh, 20, 500'000);
    // A short list tells the caller that no encoder could be opened.
    if (!enc) return out;
    std::vector<uint8_t> pic(size_t{kVw} * kVh * 3 / 2);
    // The factor i + 3 makes the pictures differ: at k = 16 the first holds 3 and the sixth 8.
    for (size_t k = 0; k < pic.size(); ++k) pic[k] = static_cast<uint8_t>((k * (i + 3)) >> 4);
    enc->encoder.force_keyframe();
    auto units = enc->encode_nv12(pic);
    base::Bytes au;
    if (units)
      for (auto& u : *units) au.insert(au.end(), u.data.begin(), u.data.end());
    out.push_back(std::move(au));
  }
  return out;
}

void BM_TickWithEventsAndSixVideosVsDecodingAlone(benchmark::State& st) {
  const auto frames = keyframes();
  // The loops below index frames up to kPeople - 1, so a short list must end the run here.
  if (frames.size() != kPeople) {
    st.SkipWithError("no encoder");
    return;
  }
  auto state = std::make_shared<meetsig::SharedState>();
  state->state.ich = 1;
  auto [tx, rx] = meetsig::command_channel();
  auto [etx, erx] = base::channel<meetsig::MeetEvent>();
  meetui::MeetRuntime rt;
  rt.sig.emplace(std::move(erx), std::move(tx), state);
  meetrtc::MeetRtc rtc;
  auto [mtx, mrx] = base::channel<meetrtc::RtcEvent>();
  rtc.events = std::move(mrx);
  meetrtc::RtcShared shared;
  rtc.stats = shared.stats;
  rtc.voice_muted = shared.voice_muted;
  rtc.stop = shared.stop;
  rtc.tracks = shared.tracks;
  rtc.playout = shared.playout;
  rtc.answers = shared.answers;
  rtc.backlog = shared.backlog;
  auto m = meetui::wrap_running(std::move(rt), std::move(rtc));
  meetvideo::VideoReceiver alone(h264::nv12_to_rgba);
  benchpair::Pair p;
  for (auto _ : st) {
    for (int i = 0; i < 30; ++i) {
      // Senders are 2 to 7, the same numbers as the videos below. Six is a multiple of three, so
      // each sender keeps one kind of event: 2 and 5 send Zeiger, 3 and 6 Tippt, 4 and 7 Bereich.
      const uint64_t who = 2 + i % kPeople;
      switch (i % 3) {
        case 0: etx.send(meetsig::ev::Zeiger{who, 0.01f * i, 0.5f}); break;
        case 1: etx.send(meetsig::ev::Tippt{who, i % 2 == 0}); break;
        default: etx.send(meetsig::ev::Bereich{who, 0.1f, 0.1f, 0.5f, 0.5f}); break;
      }
    }
    for (int i = 0; i < kPeople; ++i)
      mtx.send(meetrtc::RtcEvent{meetrtc::RtcEvent::Video{frames[i], "H264", uint64_t(2 + i), false, true}});
    // Everything was queued before this point, so the cost of sending lies in neither lambda.
    p.run([&] { meetui::handle_event(*m); },
          [&] {
            for (int i = 0; i < kPeople; ++i) alone.decode(uint64_t(2 + i), frames[i]);
          });
  }
  benchmark::DoNotOptimize(m->camera_rx.total);
  benchmark::DoNotOptimize(alone.total);
  p.report(st);
  // Nothing has read the command channel until now; it is emptied after the report, outside the
  // measured pair.
  while (rx.try_recv()) {
  }
}
BENCHMARK(BM_TickWithEventsAndSixVideosVsDecodingAlone)->Unit(benchmark::kMillisecond);

}  // namespace
