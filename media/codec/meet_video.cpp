/*
 * Encodes meeting pictures to H.264, turns received access units back into RGBA with one decoder
 * per track, and reads the stored quality setting. An encoder is configured once by create and
 * then fed whole NV12 pictures, whose count decides when an extra keyframe is due. On the
 * receiving side decode keeps only the newest picture of a track, and failures go to last_error
 * instead of the caller.
 */
#include "media/codec/meet_video.hpp"

#include <algorithm>
#include <atomic>

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "media/codec/h264_text.hpp"

namespace meetvideo {

using h264::cat;

Result<VideoEncoder> VideoEncoder::create(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate) {
  auto e = h264::H264Encoder::open(width, height, fps, bitrate);
  if (!e) return base::fail(cat("H.264-Kodierer: ", e.error().text()));
  e->set_rate_control(h264::RateControl::PeakConstrainedVbr);
  // Added in 64 bits, since one and a half times a large 32-bit rate would wrap; 2,000,000 gives a
  // peak of 3,000,000.
  uint64_t peak = uint64_t(bitrate) + bitrate / 2;
  e->set_max_bitrate(uint32_t(std::min<uint64_t>(peak, UINT32_MAX)));
  // Ten seconds of frames: 300 at 30 fps, and 10 when fps is 0.
  const uint32_t gop = 10 * std::max<uint32_t>(fps, 1);
  e->set_gop_size(gop);
  // A meeting's pictures leave on a path near the rate they are coded for: a picture of a
  // second's worth of the rate waited a second there. A quarter second of room keeps the
  // largest pictures (keyframes) within the picture delay a meeting can live with.
  e->set_buffer_ms(kBufferMs);
  VideoEncoder v(std::move(*e));
  v.width = width;
  v.height = height;
  static std::atomic<uint64_t> made{0};
  // Every second encoder made in the process forces an extra keyframe at half the interval, frame
  // 150 of 300, so two made in a row differ in when they ask for one.
  if (made.fetch_add(1, std::memory_order_relaxed) % 2 == 1) v.shifted_keyframe = gop / 2;
  return v;
}

Result<std::vector<h264::H264Packet>> VideoEncoder::encode_nv12(std::span<const uint8_t> data) {
  uint64_t need = uint64_t(width) * height * 3 / 2;
  if (data.size() < need) return base::fail(cat("NV12 zu klein: ", data.size(), " statt ", need));
  // The stored size may be odd; the codec reads the even part of the same rows.
  std::span<const uint8_t> pic = data.first(size_t(need));
  // Declared outside the block because pic points into it until the encoder has read it.
  std::vector<uint8_t> even;
  if (encoder.width() != width || encoder.height() != height) {
    uint32_t ew = encoder.width(), eh = encoder.height();
    even.resize(size_t(h264::nv12_need(ew, eh)));
    for (uint32_t r = 0; r < eh; ++r)
      std::copy_n(pic.data() + size_t(r) * width, ew, even.data() + size_t(r) * ew);
    // Chroma follows all height luma rows, including an odd last one that the copy leaves out.
    const uint8_t* chroma = pic.data() + size_t(width) * height;
    uint8_t* out = even.data() + size_t(ew) * eh;
    for (uint32_t r = 0; r < eh / 2; ++r) std::copy_n(chroma + size_t(r) * width, ew, out + size_t(r) * ew);
    pic = even;
  }
  if (shifted_keyframe && frames == *shifted_keyframe) {
    encoder.force_keyframe();
    shifted_keyframe.reset();
  }
  auto r = encoder.encode_nv12(pic);
  if (!r) return base::fail(cat("kodieren: ", r.error().text()));
  // Counts successful pictures only, so a failed one does not advance the number that
  // shifted_keyframe is compared with.
  ++frames;
  return r;
}

void VideoReceiver::decode(uint64_t track, std::span<const uint8_t> access_unit) {
  auto it = decoders.find(track);
  if (it == decoders.end()) {
    // The track's first access unit opens its decoder; if that fails nothing is stored, and the
    // next unit tries again.
    auto d = h264::H264Decoder::open(640, 360, true);
    if (!d) {
      last_error = cat("Dekodierer: ", d.error().text());
      return;
    }
    it = decoders.emplace(track, std::move(*d)).first;
  }
  h264::H264Decoder& d = it->second;
  auto r = h264::process_input(d, access_unit);
  if (!r) {
    last_error = cat("dekodieren: ", r.error().text());
    return;
  }
  // The input was accepted but gave no picture, so the last one and the counts stay as they are.
  if (!*r) return;
  uint32_t w = d.visible_width(), h = d.visible_height();
  std::vector<uint8_t> rgba;
  if (!convert_ || !convert_(d.picture, w, h, d.stride, d.height, rgba)) {
    last_error = "dekodieren: NV12 picture incomplete";
    return;
  }
  pictures[track] = TrackPicture{w, h, std::move(rgba)};
  ++counts[track];
  ++total;
}

// total keeps the removed track's pictures; a later access unit for the same track starts with a
// new decoder.
void VideoReceiver::remove(uint64_t track) {
  decoders.erase(track);
  pictures.erase(track);
  counts.erase(track);
}

float VideoReceiver::brightness(uint64_t track) const {
  auto it = pictures.find(track);
  if (it == pictures.end() || it->second.rgba.empty()) return 0.0f;
  const auto& px = it->second.rgba;
  uint64_t sum = 0;
  for (size_t i = 0; i + 4 <= px.size(); i += 4) sum += uint32_t(px[i]) + px[i + 1] + px[i + 2];
  uint64_t n = std::max<uint64_t>(px.size() / 4, 1);
  // 765 is 3 x 255, so white gives 1.0, black 0.0 and pure red a third.
  return float(double(sum) / double(n) / 765.0);
}

std::filesystem::path quality_path() { return app_settings::config_dir() / "meet-video-quality"; }

// The match is exact after trimming: "High" or an empty text gives Auto.
VideoQuality parse_quality(std::string_view text) {
  auto word = base::trim(text);
  if (word == "low") return VideoQuality::Low;
  if (word == "medium") return VideoQuality::Medium;
  if (word == "high") return VideoQuality::High;
  return VideoQuality::Auto;
}

VideoQuality load_quality() {
  auto text = base::read_file(quality_path(), 4096);
  return text ? parse_quality(*text) : VideoQuality::Auto;
}

}  // namespace meetvideo
