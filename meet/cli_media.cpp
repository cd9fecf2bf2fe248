#include "meet/cli_media.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "base/overload.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/api/meetings_api.hpp"
#include "meet/cli_meet.hpp"
#include "meet/media_session.hpp"
#include "meet/rtc/meetrtc.hpp"
#include "meet/rtc/send.hpp"
#include "meet/running.hpp"

namespace cli_meet {
namespace {

using namespace std::chrono_literals;
using meetrtc::RtcEvent;
using Clock = std::chrono::steady_clock;

std::string stats_line(const meetrtc::RtcStats& s) {
  char buf[400];
  std::snprintf(buf, sizeof buf,
                "stats verbunden=%d gesendet=%llu empfangen=%llu bild_gesendet=%llu schirm_gesendet=%llu "
                "bild_empfangen=%llu bytes_raus=%llu bytes_rein=%llu ton_verworfen=%llu ton_verdeckt=%llu "
                "bandbreite=%llu pegel=%.3f ton_stau=%u",
                s.verbunden ? 1 : 0, (unsigned long long)s.gesendet, (unsigned long long)s.empfangen,
                (unsigned long long)s.bild_gesendet, (unsigned long long)s.schirm_gesendet,
                (unsigned long long)s.bild_empfangen, (unsigned long long)s.bytes_raus,
                (unsigned long long)s.bytes_rein, (unsigned long long)s.ton_verworfen,
                (unsigned long long)s.ton_verdeckt, (unsigned long long)s.bandbreite, double(s.pegel), s.ton_stau);
  return buf;
}

// A moving test picture, NV12.
void test_picture(std::vector<uint8_t>& nv12, uint32_t w, uint32_t h, uint64_t n, uint8_t tint) {
  nv12.resize(size_t(w) * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) nv12[size_t(y) * w + x] = uint8_t((x + y + n * 4) & 0xFF);
  for (size_t i = size_t(w) * h; i < nv12.size(); ++i) nv12[i] = tint;
}

double seconds_of(const MeetArgs& o) { return o.seconds > 0 ? o.seconds : 10; }

int usage_error(const char* option, const std::string& err, const char* usage) {
  std::fprintf(stderr, "ondara %s: %s\n\n%s", option, err.c_str(), usage);
  return 1;
}

}  // namespace

const char* sound_test_usage() {
  return "usage: ondara --meetton (--create TITLE | --join ID PASSWORD) [--name NAME] [--key KEY] [--seconds N]\n"
         "\n"
         "Joins the meeting on the meeting server of VN_MEET, sends a 440 Hz test tone and x264 test\n"
         "pictures on the camera and the screen track for N seconds (10), prints the transport's\n"
         "statistics once a second and leaves. Exit status 0 when voice and pictures were sent.\n";
}

const char* receive_test_usage() {
  return "usage: ondara --meetempfang (--create TITLE | --join ID PASSWORD) [--name NAME] [--key KEY]\n"
         "                           [--seconds N]\n"
         "\n"
         "Joins the meeting on the meeting server of VN_MEET for N seconds (10) and prints what\n"
         "arrives: the transport's statistics once a second, the voice level and tone frequency,\n"
         "and per track its sender, pictures, keyframes and decoded size. Exit status 0 when voice\n"
         "and pictures arrived.\n";
}

meetrtc::RtcStats run_media_loop(MediaSession& s, double seconds,
                                 const std::function<void(const meetrtc::RtcEvent&)>& on_media,
                                 const std::function<void()>& each_round,
                                 const std::function<std::string(const meetrtc::RtcStats&)>& stats_line) {
  const auto end = Clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
  auto next_stats = Clock::now() + 1s;
  while (Clock::now() < end && !s.transport_ended && !s.left) {
    s.pump(on_media);
    each_round();
    if (Clock::now() >= next_stats) {
      next_stats += 1s;
      std::printf("%s\n", stats_line(meetrtc::read_stats(*s.rtc.stats)).c_str());
    }
    std::this_thread::sleep_for(5ms);
  }
  auto st = meetrtc::read_stats(*s.rtc.stats);
  std::printf("%s\n", stats_line(st).c_str());
  return st;
}

double tone_frequency(const std::vector<int16_t>& s, double rate) {
  std::vector<size_t> crossings;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(i);
  if (crossings.size() < 2) return 0;
  return rate * double(crossings.size() - 1) / double(crossings.back() - crossings.front());
}

int sound_test(size_t position, const std::vector<std::string>& args) {
  std::string err;
  auto o = parse_meet_args(position, args, err);
  if (!o) return usage_error("--meetton", err, sound_test_usage());
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto s = MediaSession::join(*o, "meetton");
  if (!s) {
    std::fprintf(stderr, "ondara --meetton: %s\n", s.error().text().c_str());
    return 1;
  }
  s->raw({{"t", "publish"}, {"mid", s->rtc.mid_camera}});
  s->raw({{"t", "publish"}, {"mid", s->rtc.mid_screen}, {"screen", true}});
  auto cam = meetvideo::VideoEncoder::create(320, 240, 10, 300'000);
  auto screen = meetvideo::VideoEncoder::create(640, 360, 10, 500'000);
  if (!cam || !screen) {
    std::fprintf(stderr, "ondara --meetton: %s\n", (cam ? screen.error() : cam.error()).text().c_str());
    return 1;
  }
  auto start = Clock::now();
  auto next_voice = start, next_picture = start;
  float phase = 0;
  uint64_t n = 0;
  std::vector<uint8_t> nv12;
  auto on_media = [&](const RtcEvent& e) {
    if (auto* k = std::get_if<RtcEvent::KeyframeRequest>(&e.v)) (k->screen ? screen : cam)->encoder.force_keyframe();
  };
  auto each_round = [&] {
    auto now = Clock::now();
    while (next_voice <= now) {
      s->rtc.voice_tx.send(meetrtc::test_tone_frame(phase));
      next_voice += 20ms;
    }
    if (next_picture <= now) {
      next_picture += 100ms;
      ++n;
      for (auto* enc : {&*cam, &*screen}) {
        test_picture(nv12, enc->width, enc->height, n, enc == &*cam ? 90 : 160);
        auto packets = enc->encode_nv12(nv12);
        if (!packets) continue;
        for (auto& p : *packets) (enc == &*cam ? s->rtc.camera_tx : s->rtc.screen_tx).send(std::move(p.data));
      }
    }
  };
  auto st = run_media_loop(*s, seconds_of(*o), on_media, each_round, stats_line);
  s->leave();
  if (s->transport_ended && !s->ended.empty()) {
    std::fprintf(stderr, "ondara --meetton: %s\n", s->ended.c_str());
    return 1;
  }
  bool ok = st.verbunden && st.gesendet > 0 && st.bild_gesendet > 0 && st.schirm_gesendet > 0;
  std::printf("result %s\n", ok ? "ok" : "nothing sent");
  return ok ? 0 : 1;
}

int receive_test(size_t position, const std::vector<std::string>& args) {
  std::string err;
  auto o = parse_meet_args(position, args, err);
  if (!o) return usage_error("--meetempfang", err, receive_test_usage());
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto s = MediaSession::join(*o, "meetempfang");
  if (!s) {
    std::fprintf(stderr, "ondara --meetempfang: %s\n", s.error().text().c_str());
    return 1;
  }
  struct TrackCount {
    uint64_t pictures = 0, keyframes = 0;
  };
  std::map<std::pair<uint64_t, bool>, TrackCount> tracks;
  std::map<uint64_t, std::vector<int16_t>> voice;  // per source, the latest second
  float peak = 0;
  uint64_t chunks = 0;
  meetvideo::VideoReceiver decoder(h264::nv12_to_rgba);
  auto on_media = [&](const RtcEvent& e) {
    if (auto* v = std::get_if<RtcEvent::Voice>(&e.v)) {
      ++chunks;
      auto& buf = voice[v->source];
      buf.insert(buf.end(), v->samples.begin(), v->samples.end());
      if (buf.size() > 48000) buf.erase(buf.begin(), buf.end() - 48000);
      for (int16_t x : v->samples) peak = std::max(peak, std::abs(float(x)) / 32768.0f);
    } else if (auto* p = std::get_if<RtcEvent::Video>(&e.v)) {
      auto& t = tracks[{p->peer, p->screen}];
      ++t.pictures;
      t.keyframes += p->keyframe;
      decoder.decode(p->peer * 2 + (p->screen ? 1 : 0), p->data);
    }
  };
  (void)run_media_loop(*s, seconds_of(*o), on_media, [] {}, stats_line);
  for (auto& [source, samples] : voice)
    std::printf("voice source=%llu chunks=%llu peak=%.3f tone_hz=%.1f\n", (unsigned long long)source,
                (unsigned long long)chunks, double(peak), tone_frequency(samples));
  uint64_t decoded_total = 0;
  for (auto& [key, t] : tracks) {
    uint64_t id = key.first * 2 + (key.second ? 1 : 0);
    auto pic = decoder.pictures.find(id);
    uint64_t decoded = decoder.counts.count(id) ? decoder.counts.at(id) : 0;
    decoded_total += decoded;
    std::printf("pictures peer=%llu screen=%d count=%llu keyframes=%llu decoded=%llu size=%ux%u\n",
                (unsigned long long)key.first, key.second ? 1 : 0, (unsigned long long)t.pictures,
                (unsigned long long)t.keyframes, (unsigned long long)decoded,
                pic == decoder.pictures.end() ? 0u : pic->second.width,
                pic == decoder.pictures.end() ? 0u : pic->second.height);
  }
  s->leave();
  if (s->transport_ended && !s->ended.empty()) {
    std::fprintf(stderr, "ondara --meetempfang: %s\n", s->ended.c_str());
    return 1;
  }
  bool ok = chunks > 0 && decoded_total > 0;
  std::printf("result %s\n", ok ? "ok" : "nothing arrived");
  return ok ? 0 : 1;
}

}  // namespace cli_meet
