#include "assist/step_picture.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/bytes.hpp"
#include "media/codec/encoder.hpp"

namespace assist {

namespace {

// The newer of the JPEG and the video picture: the one the session shows.
std::shared_ptr<const app_core::Picture> shown(app_core::HostState& shared) {
  std::shared_ptr<const app_core::Picture> out;
  shared.picture.with([&](const std::optional<app_core::Picture>& p) {
    if (p) out = std::make_shared<const app_core::Picture>(*p);
  });
  shared.video_picture.with([&](const app_core::VideoPicture& v) {
    if (v.picture && (!out || v.seq >= out->seq)) out = v.picture;
  });
  return out;
}

struct Tap {
  uint32_t first = 0;
  std::vector<float> weights;
};

// The taps of each output position along one axis of `in` -> `out` samples.
std::vector<Tap> taps(uint32_t in, uint32_t out) {
  const double scale = double(in) / out;
  const double support = std::max(1.0, scale);
  std::vector<Tap> t(out);
  for (uint32_t o = 0; o < out; ++o) {
    double centre = (o + 0.5) * scale - 0.5;
    int lo = std::max(0, int(std::floor(centre - support)) + 1);
    int hi = std::min(int(in) - 1, int(std::ceil(centre + support)) - 1);
    if (hi < lo) lo = hi = std::clamp(int(std::lround(centre)), 0, int(in) - 1);
    double sum = 0;
    std::vector<double> w;
    for (int s = lo; s <= hi; ++s) {
      double x = std::max(0.0, 1.0 - std::abs(s - centre) / support);
      w.push_back(x);
      sum += x;
    }
    t[o].first = uint32_t(lo);
    for (double x : w) t[o].weights.push_back(float(sum > 0 ? x / sum : 1.0 / w.size()));
  }
  return t;
}

}  // namespace

std::pair<uint32_t, uint32_t> sent_size(uint32_t w, uint32_t h) {
  if (w > kMaxSentWidth) return {kMaxSentWidth, std::max<uint32_t>(1, uint32_t(uint64_t(h) * kMaxSentWidth / w))};
  return {std::max<uint32_t>(1, w), std::max<uint32_t>(1, h)};
}

std::vector<uint8_t> resample_rgb(std::span<const uint8_t> rgba, uint32_t w, uint32_t h, uint32_t out_w,
                                  uint32_t out_h) {
  std::vector<uint8_t> out(size_t(out_w) * out_h * 3);
  if (w == out_w && h == out_h) {
    for (size_t i = 0, n = size_t(w) * h; i < n; ++i)
      for (int c = 0; c < 3; ++c) out[i * 3 + c] = rgba[i * 4 + c];
    return out;
  }
  auto tx = taps(w, out_w), ty = taps(h, out_h);
  std::vector<float> mid(size_t(out_w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < out_w; ++x) {
      float acc[3] = {0, 0, 0};
      const Tap& t = tx[x];
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const uint8_t* px = &rgba[(size_t(y) * w + t.first + k) * 4];
        for (int c = 0; c < 3; ++c) acc[c] += t.weights[k] * px[c];
      }
      for (int c = 0; c < 3; ++c) mid[(size_t(y) * out_w + x) * 3 + c] = acc[c];
    }
  for (uint32_t y = 0; y < out_h; ++y) {
    const Tap& t = ty[y];
    for (uint32_t x = 0; x < out_w; ++x)
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (size_t k = 0; k < t.weights.size(); ++k) acc += t.weights[k] * mid[((t.first + k) * out_w + x) * 3 + c];
        out[(size_t(y) * out_w + x) * 3 + c] = uint8_t(std::clamp(std::lround(acc), 0L, 255L));
      }
  }
  return out;
}

StepPicture take_picture(app_core::HostState& shared) {
  auto pic = shown(shared);
  if (!pic || pic->width == 0 || pic->height == 0 || pic->rgba.size() < size_t(pic->width) * pic->height * 4)
    return {};
  auto [w, h] = sent_size(pic->width, pic->height);
  auto rgb = resample_rgb(pic->rgba, pic->width, pic->height, w, h);
  auto jpeg = encoder::encode_jpeg(rgb, w, h, kStepJpegQuality);
  if (!jpeg) return {};
  return StepPicture{base::base64_encode(*jpeg), w, h};
}

std::pair<uint32_t, uint32_t> current_sent_size(app_core::HostState& shared) {
  std::optional<std::pair<uint32_t, uint32_t>> size;
  uint64_t seq = 0;
  shared.picture.with([&](const std::optional<app_core::Picture>& p) {
    if (p) size = {p->width, p->height}, seq = p->seq;
  });
  shared.video_picture.with([&](const app_core::VideoPicture& v) {
    if (v.picture && (!size || v.seq >= seq)) size = {v.picture->width, v.picture->height};
  });
  if (!size) return {1, 1};
  return sent_size(size->first, size->second);
}

int32_t map_coordinate(double v, uint32_t side) {
  double n = (v + 0.5) * 10000.0 / std::max<uint32_t>(side, 1);
  if (!(n > 0)) return 0;  // also NaN
  return int32_t(std::min(n, 10000.0));
}

}  // namespace assist
