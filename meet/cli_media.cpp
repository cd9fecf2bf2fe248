/*
 * Two command-line tests of a meeting's sound and pictures, made to run against each other: one
 * sends a tone and generated pictures, the other measures what arrives. The sender draws its
 * clock's milliseconds into each picture as black and white blocks, and the receiver reads them
 * back after decoding to get the delay, which works only when both run on one machine. Both join a
 * session, hand their callbacks to run_media_loop(), which pumps it, then leave and turn the
 * totals into the exit status.
 */
#include "meet/cli_media.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/thread.hpp"
#include "base/overload.hpp"
#include "media/audio/threadprio.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/meet_video.hpp"
#include "net/meetings_api.hpp"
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

// A moving test picture, NV12, with fresh grain in every picture so that the encoder
// spends the rate it was given, as on a camera's picture.
void test_picture(std::vector<uint8_t>& nv12, uint32_t w, uint32_t h, uint64_t n, uint8_t tint) {
  nv12.resize(size_t(w) * h * 3 / 2);
  uint32_t grain = uint32_t(n) * 2654435761u + 1;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      grain = grain * 1664525u + 1013904223u;
      // The mask leaves at most 191 and the grain's top six bits at most 63, so the largest sum,
      // 254, fits a byte. n * 4 moves the pattern four pixels per picture.
      nv12[size_t(y) * w + x] = uint8_t(((x + y + n * 4) & 0xBF) + (grain >> 26));
    }
  for (size_t i = size_t(w) * h; i < nv12.size(); ++i) nv12[i] = tint;
}

// The stamp is 40 blocks of 16 x 16 pixels, 20 to a row: 320 x 32 pixels, just the width of the
// camera test picture. 32 blocks carry the value, 8 its check.
constexpr uint32_t kBlock = 16, kPerRow = 20, kBits = 40;

// CRC-8 with polynomial 0x07, low byte first. For the value 1 the remainder is 0x07 after the
// first byte, then 0x15, 0x6B and finally 0x16.
uint8_t check_bits(uint32_t v) {
  uint8_t crc = 0;
  for (int i = 0; i < 4; ++i) {
    crc ^= uint8_t(v >> (8 * i));
    for (int k = 0; k < 8; ++k) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// Milliseconds of the machine's monotonic clock: the same in every process on it.
uint32_t stamp_now() {
  // The cut to 32 bits wraps after about 49.7 days; differences taken in uint32_t stay right
  // across the wrap.
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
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
         "pictures on the camera and the screen track for N seconds (10), each with the time it was\n"
         "made drawn into its top rows, prints the transport's statistics once a second and leaves.\n"
         "Exit status 0 when voice and pictures were sent.\n";
}

const char* receive_test_usage() {
  return "usage: ondara --meetempfang (--create TITLE | --join ID PASSWORD) [--name NAME] [--key KEY]\n"
         "                           [--seconds N] [--save-camera PATH]\n"
         "\n"
         "Joins the meeting on the meeting server of VN_MEET for N seconds (10) and prints what\n"
         "arrives: the transport's statistics once a second, the voice level and tone frequency,\n"
         "and per track its sender, pictures, keyframes and decoded size, and the picture delay read\n"
         "from the time stamps of --meetton's pictures. Exit status 0 when voice and pictures arrived.\n"
         "--save-camera writes the newest camera picture as a PPM file.\n";
}

// Drives a joined session until the time is up, the transport ends or the meeting is left, and
// returns the last statistics. on_media is handed to pump() and each_round runs once after it;
// neither may block for long, since the next pump waits for them.
meetrtc::RtcStats run_media_loop(MediaSession& s, double seconds,
                                 const std::function<void(const meetrtc::RtcEvent&)>& on_media,
                                 const std::function<void()>& each_round,
                                 const std::function<std::string(const meetrtc::RtcStats&)>& stats_line) {
  const auto end = Clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
  auto next_stats = Clock::now() + 1s;
  ShownTexts shown;
  while (Clock::now() < end && !s.transport_ended && !s.left) {
    s.pump(on_media);
    each_round();
    print_shown_texts(*s.rt, shown);
    if (Clock::now() >= next_stats) {
      // Adding to the planned time, not to now, keeps the lines one second apart on average when a
      // round runs late.
      next_stats += 1s;
      std::printf("%s\n", stats_line(meetrtc::read_stats(*s.rtc.stats)).c_str());
    }
    std::this_thread::sleep_for(5ms);
  }
  // Read again after the loop, so that a session that ended early still yields a closing line and
  // the counts for the exit status.
  auto st = meetrtc::read_stats(*s.rtc.stats);
  std::printf("%s\n", stats_line(st).c_str());
  return st;
}

namespace {

// A decoded picture as a binary PPM (RGB), written whole or not at all.
bool save_ppm(const std::string& path, const meetvideo::TrackPicture& p) {
  // A buffer shorter than the stated size would be read past its end below.
  if (p.rgba.size() < size_t(p.width) * p.height * 4) return false;
  std::string out = "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
  out.reserve(out.size() + size_t(p.width) * p.height * 3);
  for (size_t i = 0; i < size_t(p.width) * p.height; ++i) out.append(reinterpret_cast<const char*>(&p.rgba[4 * i]), 3);
  return bool(base::write_file_atomic(path, out));
}

}  // namespace

// Draws one block per bit, low bit first, left to right and then down; a picture too small for the
// stamp is left as it is. Bit 32, the first check bit, lands in column 12 of the second row, at x
// 192, y 16.
void stamp_picture(std::vector<uint8_t>& nv12, uint32_t w, uint32_t h, uint32_t value) {
  if (w < kBlock * kPerRow || h < kBlock * (kBits / kPerRow) || nv12.size() < size_t(w) * h * 3 / 2) return;
  const uint64_t bits = uint64_t(value) | uint64_t(check_bits(value)) << 32;
  for (uint32_t k = 0; k < kBits; ++k) {
    // 235 and 16 are white and black in video-range luma, far enough apart to survive coarse
    // coding.
    const uint8_t luma = (bits >> k) & 1 ? 235 : 16;
    const uint32_t x0 = (k % kPerRow) * kBlock, y0 = (k / kPerRow) * kBlock;
    for (uint32_t y = y0; y < y0 + kBlock; ++y) {
      std::fill_n(nv12.begin() + std::ptrdiff_t(size_t(y) * w + x0), kBlock, luma);
      // A chroma row serves two luma rows and holds U and V side by side in w bytes, so x0 and the
      // width of 16 apply unchanged.
      if (y % 2 == 0)  // no colour under the stamp
        std::fill_n(nv12.begin() + std::ptrdiff_t(size_t(w) * h + size_t(y / 2) * w + x0), kBlock, uint8_t(128));
    }
  }
}

// Undoes stamp_picture() on a decoded picture, which must still have its original size for the
// blocks to be found. Gives nothing when the picture is too small or the check bits disagree.
std::optional<uint32_t> read_stamp(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  if (w < kBlock * kPerRow || h < kBlock * (kBits / kPerRow) || rgba.size() < size_t(w) * h * 4) return std::nullopt;
  uint64_t bits = 0;
  for (uint32_t k = 0; k < kBits; ++k) {
    // Only the inner 8 x 8 pixels count, since coding blurs the edge between a white and a black
    // block.
    const uint32_t x0 = (k % kPerRow) * kBlock + 4, y0 = (k / kPerRow) * kBlock + 4;
    uint32_t sum = 0;
    for (uint32_t y = y0; y < y0 + 8; ++y)
      for (uint32_t x = x0; x < x0 + 8; ++x) {
        const uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
        // The weights add up to 256, so the shift gives a brightness from 0 to 255, and the mean
        // of the 64 pixels is compared with the middle of that range.
        sum += (77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8;
      }
    if (sum / 64 >= 128) bits |= uint64_t(1) << k;
  }
  const auto value = uint32_t(bits);
  if (uint8_t(bits >> 32) != check_bits(value)) return std::nullopt;
  return value;
}

// Counts rising zero crossings and divides the periods between the first and the last by their
// distance. At 48,000 samples a second, 11 crossings spread over 1091 samples make 10 periods and
// about 440 Hz. Silence, or fewer than two crossings, gives 0.
double tone_frequency(const std::vector<int16_t>& s, double rate) {
  std::vector<size_t> crossings;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(i);
  if (crossings.size() < 2) return 0;
  return rate * double(crossings.size() - 1) / double(crossings.back() - crossings.front());
}

// Announces both tracks before anything is sent on them, then sends until the time is up. Voice
// comes from its own thread, pictures from each_round on this one.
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
  auto next_picture = start;
  uint64_t n = 0;
  // The tone leaves from a thread of its own at audio priority, as a microphone's frames
  // do: coding two pictures in this loop on a busy machine held it back by up to 70 ms.
  std::jthread tone([tx = s->rtc.voice_tx, start](std::stop_token stop) {
    base::set_current_thread_name("meetton-tone");
    threadprio::raise_current_thread(threadprio::ThreadClass::Audio);
    float phase = 0;
    // Each wake sends every frame that has come due: 65 ms after the start, those for 0, 20, 40
    // and 60 ms go out together and the next is due at 80.
    for (auto next = start; !stop.stop_requested(); std::this_thread::sleep_until(next))
      for (auto now = Clock::now(); next <= now; next += 20ms) tx.send(meetrtc::test_tone_frame(phase));
  });
  std::vector<uint8_t> nv12;
  auto on_media = [&](const RtcEvent& e) {
    if (auto* k = std::get_if<RtcEvent::KeyframeRequest>(&e.v)) (k->screen ? screen : cam)->encoder.force_keyframe();
  };
  auto each_round = [&] {
    auto now = Clock::now();
    // As the meeting's own senders do: no picture is coded while video waits to leave (in
    // the pacer, or still on its way there); the pictures come as soon as it has left
    // (asked once for both, so that the camera's picture does not always hold the screen's
    // back).
    if (next_picture <= now &&
        !meetrtc::hold_pictures(s->rtc.backlog.get(), s->rtc.camera_tx.backlog() + s->rtc.screen_tx.backlog())) {
      // A short delay is made up, a long one is not: 350 ms late for the picture due at 0, the
      // next would be due at 100, already past, so it is set to 450 and no burst follows.
      next_picture += 100ms;
      if (next_picture <= now) next_picture = now + 100ms;
      ++n;
      for (auto* enc : {&*cam, &*screen}) {
        test_picture(nv12, enc->width, enc->height, n, enc == &*cam ? 90 : 160);
        // Stamped just before coding, so that the measured delay includes the encoder's time.
        stamp_picture(nv12, enc->width, enc->height, stamp_now());
        auto packets = enc->encode_nv12(nv12);
        if (!packets) continue;
        for (auto& p : *packets) (enc == &*cam ? s->rtc.camera_tx : s->rtc.screen_tx).send(std::move(p.data));
      }
    }
  };
  auto st = run_media_loop(*s, seconds_of(*o), on_media, each_round, stats_line);
  // Assigning an empty jthread asks the tone to stop and joins it, so no frame is sent once
  // leave() runs.
  tone = {};
  s->leave();
  if (s->transport_ended && !s->ended.empty()) {
    std::fprintf(stderr, "ondara --meetton: %s\n", s->ended.c_str());
    return 1;
  }
  bool ok = st.verbunden && st.gesendet > 0 && st.bild_gesendet > 0 && st.schirm_gesendet > 0;
  std::printf("result %s\n", ok ? "ok" : "nothing sent");
  return ok ? 0 : 1;
}

// Gathers counts, delays and the latest voice samples per sender while the loop runs, and prints
// the report from them afterwards.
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
  // Pictures are what the decoder made; what it could not decode (another codec, or
  // pictures before the first keyframe) is counted apart.
  struct TrackCount {
    uint64_t pictures = 0, keyframes = 0, undecoded = 0;
    std::string codec;
  };
  // The picture delay per track, from the stamps drawn into the pictures: over all and
  // after the track's first 3 s.
  struct Delays {
    std::optional<Clock::time_point> first;
    uint64_t stamps = 0, unread = 0;
    uint32_t max_ms = 0, max_after_ms = 0;
    std::vector<uint32_t> after;
  };
  std::map<std::pair<uint64_t, bool>, Delays> delays;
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
      // Keeping the newest 48,000 samples bounds the memory and measures the tone on the end of
      // the run.
      if (buf.size() > 48000) buf.erase(buf.begin(), buf.end() - 48000);
      for (int16_t x : v->samples) peak = std::max(peak, std::abs(float(x)) / 32768.0f);
    } else if (auto* p = std::get_if<RtcEvent::Video>(&e.v)) {
      auto& t = tracks[{p->peer, p->screen}];
      t.codec = p->codec;
      t.keyframes += p->keyframe;
      // One number per track: peer 7 has 14 for the camera and 15 for the screen. The report below
      // works it out the same way.
      const uint64_t id = p->peer * 2 + (p->screen ? 1 : 0);
      // Success is judged by the decoder's own count: only a change across the decode() call means
      // a new picture.
      const uint64_t before = decoder.counts.count(id) ? decoder.counts.at(id) : 0;
      if (p->codec == "H264") decoder.decode(id, p->data);
      const bool decoded = decoder.counts.count(id) && decoder.counts.at(id) != before;
      t.pictures += decoded;
      t.undecoded += !decoded;
      if (decoded) {
        auto& d = delays[{p->peer, p->screen}];
        const auto now = Clock::now();
        if (!d.first) d.first = now;
        const auto& pic = decoder.pictures[id];
        if (auto stamp = read_stamp(pic.rgba, pic.width, pic.height)) {
          ++d.stamps;
          // Unsigned subtraction holds across the wrap: 5 minus 4,294,967,290 is 11.
          const uint32_t ms = stamp_now() - *stamp;
          d.max_ms = std::max(d.max_ms, ms);
          if (now - *d.first >= 3s) {
            d.max_after_ms = std::max(d.max_after_ms, ms);
            d.after.push_back(ms);
          }
        } else {
          ++d.unread;
        }
      }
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
    std::printf("pictures peer=%llu screen=%d codec=%s count=%llu undecodable=%llu keyframes=%llu decoded=%llu size=%ux%u\n",
                (unsigned long long)key.first, key.second ? 1 : 0, t.codec.c_str(), (unsigned long long)t.pictures,
                (unsigned long long)t.undecoded, (unsigned long long)t.keyframes, (unsigned long long)decoded,
                pic == decoder.pictures.end() ? 0u : pic->second.width,
                pic == decoder.pictures.end() ? 0u : pic->second.height);
  }
  if (!o->save_camera.empty()) {
    for (auto& [key, t] : tracks) {
      // Camera ids are the even ones. The map is sorted by peer, so the picture saved is that of
      // the lowest peer number whose camera was decoded.
      auto pic = decoder.pictures.find(key.first * 2);
      if (key.second || pic == decoder.pictures.end()) continue;
      if (!save_ppm(o->save_camera, pic->second))
        std::fprintf(stderr, "ondara --meetempfang: cannot write %s\n", o->save_camera.c_str());
      break;
    }
  }
  for (auto& [key, d] : delays) {
    uint32_t median = 0;
    // With no stamps after 3 s the median stays 0. nth_element puts just the middle value in
    // place: of 10, 20, 30 and 40, index 2 gives 30, the upper of the two middle ones.
    if (!d.after.empty()) {
      std::nth_element(d.after.begin(), d.after.begin() + std::ptrdiff_t(d.after.size() / 2), d.after.end());
      median = d.after[d.after.size() / 2];
    }
    std::printf("delay peer=%llu screen=%d stamps=%llu unread=%llu max_ms=%u after3s=%zu max_after3s_ms=%u "
                "median_after3s_ms=%u\n",
                (unsigned long long)key.first, key.second ? 1 : 0, (unsigned long long)d.stamps,
                (unsigned long long)d.unread, d.max_ms, d.after.size(), d.max_after_ms, median);
  }
  s->leave();
  if (s->transport_ended && !s->ended.empty()) {
    std::fprintf(stderr, "ondara --meetempfang: %s\n", s->ended.c_str());
    return 1;
  }
  // Pictures that arrived but could not be decoded do not count towards success.
  bool ok = chunks > 0 && decoded_total > 0;
  std::printf("result %s\n", ok ? "ok" : "nothing arrived");
  return ok ? 0 : 1;
}

}  // namespace cli_meet
