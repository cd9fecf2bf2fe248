#include "media/bgeffect/campipe.hpp"

#include <cmath>
#include <cstdio>

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/meet_video.hpp"
#include "media/codec/meetcam_hooks.hpp"
#include "media/codec/meetcam_signal.hpp"

namespace campipe {

using namespace std::chrono;
using TimePoint = base::Clock::time_point;

namespace {

std::mutex g_stats_mu;
PipeStats g_stats;

double ms_between(TimePoint a, TimePoint b) { return duration<double, std::milli>(b - a).count(); }

std::string f0(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f", v);
  return b;
}

class MeetingEncoder final : public PipeEncoder {
 public:
  explicit MeetingEncoder(meetvideo::VideoEncoder e) : e_(std::move(e)) {}
  Result<std::vector<h264::H264Packet>> encode(std::span<const uint8_t> nv12) override { return e_.encode_nv12(nv12); }
  void request_keyframe() override { e_.encoder.force_keyframe(); }
  std::string display_name() const override { return e_.encoder.name(); }

 private:
  meetvideo::VideoEncoder e_;
};

struct Frame {
  std::vector<uint8_t> nv12;
  std::optional<std::vector<uint8_t>> rgba;
  std::chrono::steady_clock::time_point captured;
  uint32_t width = 0, height = 0;
  bool effect = false;
  bool repeat = false;
};

void smooth(double& v, double sample) { v = v == 0 ? sample : 0.1 * sample + 0.9 * v; }

}  // namespace

PipeStats pipe_stats() {
  std::lock_guard lk(g_stats_mu);
  return g_stats;
}

EncoderFactory meeting_encoder_factory() {
  return [](const EncoderConfig& c) -> Result<std::unique_ptr<PipeEncoder>> {
    auto e = meetvideo::VideoEncoder::create(c.width, c.height, c.fps, c.bitrate);
    if (!e) return base::fail(e.error());
    return std::unique_ptr<PipeEncoder>(std::make_unique<MeetingEncoder>(std::move(*e)));
  };
}

struct Pipeline::Local {
  base::Clock* clock = nullptr;
  std::unique_ptr<PipeEncoder> encoder;
  bool keyframe = false;
  TimePoint last_send, last_repeat;
  std::optional<TimePoint> prev_turn;
  std::optional<TimePoint> last_effect_encoded;
  std::vector<uint8_t> rgba;
  double lat_effect = 0, lat_plain = 0, enc_smooth = 0;
  // Per gap.
  double longest_turn = 0, slowest_encode = 0, build_ms = 0;
  uint64_t builds = 0, encode_errors = 0, gap_repeats = 0, held = 0;
  struct Fresh {
    TimePoint at;
    bool effect;
    uint64_t delivered, outputs;
  };
  std::optional<Fresh> prev_fresh;
  uint64_t fresh_sent = 0;
  std::optional<TimePoint> base;
  uint64_t base_delivered = 0, base_fresh = 0;
  uint64_t outputs_seen = 0;  // the worker's output counter of this turn

  void reset_gap() {
    longest_turn = slowest_encode = build_ms = 0;
    builds = encode_errors = gap_repeats = held = 0;
  }
};

Pipeline::Pipeline(PipeInputs in) : in_(std::move(in)), l_(std::make_unique<Local>()) {
  if (!in_.clock) in_.clock = base::system_clock();
  l_->clock = in_.clock.get();
  auto now = l_->clock->now();
  l_->last_send = now - seconds(1);
  l_->last_repeat = now - seconds(1);
}

Pipeline::~Pipeline() = default;

void Pipeline::turn() {
  Local& l = *l_;
  PipeState& st = *in_.state;
  auto now = l.clock->now();
  if (l.prev_turn) l.longest_turn = std::max(l.longest_turn, ms_between(*l.prev_turn, now));
  l.prev_turn = now;

  // Commands.
  std::vector<PipeCommand> cmds;
  {
    std::lock_guard lk(st.commands_mu);
    cmds.swap(st.commands);
  }
  for (auto& c : cmds) {
    if (std::holds_alternative<Keyframe>(c)) {
      l.keyframe = true;
      continue;
    }
    auto& cfg = std::get<Configure>(c);
    auto t0 = l.clock->now();
    auto made = in_.make_encoder ? in_.make_encoder({cfg.width, cfg.height, cfg.fps, cfg.bitrate})
                                 : Result<std::unique_ptr<PipeEncoder>>(base::fail("kein Kodierer"));
    ++l.builds;
    l.build_ms += ms_between(t0, l.clock->now());
    if (made && *made) {
      std::string name = (*made)->display_name();
      main::debug_log("[camera] pipeline encoder " + name + " " + std::to_string(cfg.width) + "x" +
                      std::to_string(cfg.height) + " " + std::to_string(cfg.fps) + " fps " +
                      std::to_string(cfg.bitrate / 1000) + " kbit/s");
      st.encoder_name.set(name);
      st.status.set("");
      l.encoder = std::move(*made);
      l.keyframe = false;
      cfg.reply.send(name);
    } else {
      std::string text = made ? std::string("kein Kodierer") : made.error().text();
      if (!l.encoder) st.status.set(i18n::tr_fmt("Kein Kodierer: {}", text));
      cfg.reply.send(text);
    }
    cfg.reply = {};
  }

  // Source.
  std::optional<Frame> frame;
  bool direct = true;
  if (bgeffect::catalog::load_state().active() && in_.effects) {
    std::shared_ptr<bgeffect::Worker> w;
    {
      std::lock_guard lk(in_.effects->mu);
      if (!in_.effects->worker) in_.effects->worker = bgeffect::start_worker();
      w = in_.effects->worker;
    }
    if (w) {
      w->busy.store(in_.remote_session ? in_.remote_session() : false);
      std::string failure = w->status_text();
      if (!failure.empty()) {
        std::string key(i18n::tr("bg.failed"));
        std::string text = key.find("{}") != std::string::npos ? i18n::fill(key, std::vector<std::string>{failure})
                                                                 : key + ": " + failure;
        if (st.status.get() != text) st.status.set(text);
      }
      // While a background is chosen the camera picture never leaves as it is:
      // the worker composes it, or sends it wholly blurred until it can.
      direct = false;
      w->register_feed(in_.camera);
      uint64_t generation = w->output_generation();
      l.outputs_seen = generation;
      std::optional<bgeffect::EffectOutput> out = w->take_output();
      auto t = l.clock->now();
      if (out) {
        std::optional<std::vector<uint8_t>> rgba;
        if (!out->rgba.empty()) rgba = std::move(out->rgba);
        frame = Frame{std::move(out->nv12), std::move(rgba), out->captured, out->width, out->height, true, false};
      } else if (l.last_effect_encoded && t - *l.last_effect_encoded >= milliseconds(400) &&
                 t - l.last_repeat >= milliseconds(200)) {
        // A late result is answered with the newest composed picture, never the camera's.
        if (auto newest = w->newest_output()) {
          l.last_repeat = t;
          frame = Frame{std::move(newest->nv12), std::nullopt, {}, newest->width, newest->height, true, true};
        } else {
          return;
        }
      } else {
        w->wait_output(generation, milliseconds(50));
        return;
      }
    }
  } else {
    l.last_effect_encoded.reset();
  }

  if (direct) {
    uint64_t n = meetcam::frame_count();
    auto pic = in_.camera ? in_.camera->take() : std::nullopt;
    if (!pic) {
      meetcam::wait_frame(n, milliseconds(50));
      return;
    }
    uint32_t fps = st.fps.load();
    auto interval = microseconds(fps <= 1 ? 1'000'000 : 1'000'000 / fps);
    if (l.clock->now() - l.last_send + milliseconds(8) < interval) return;
    frame = Frame{std::move(pic->data), std::nullopt, pic->at, pic->width, pic->height, false, false};
  }

  // Send. While the transport's video still waits to leave, the picture is previewed but
  // not coded (a later one is, predicted from the last one coded).
  Frame& f = *frame;
  auto sent_at = l.clock->now();
  l.last_send = sent_at;
  uint64_t delivered = in_.delivered ? in_.delivered->load() : 0;
  const bool held = in_.hold && in_.hold();
  l.held += held;
  if (l.encoder && !held) {
    if (l.keyframe) l.encoder->request_keyframe();
    auto t0 = l.clock->now();
    auto units = l.encoder->encode(f.nv12);
    double t = ms_between(t0, l.clock->now());
    l.keyframe = false;
    if (!units) {
      ++l.encode_errors;
      st.status.set("Kodierer: " + units.error().text());
    } else {
      smooth(l.enc_smooth, t);
      st.encode_ms_x10.store(uint32_t(std::clamp(l.enc_smooth * 10, 0.0, 4294967295.0)));
      l.slowest_encode = std::max(l.slowest_encode, t);
      uint64_t bytes = 0;
      for (auto& u : *units) {
        bytes += u.data.size();
        in_.packets.send(std::move(u));
      }
      st.bytes_sent.fetch_add(bytes);
      st.frames_sent.fetch_add(1);
      if (f.repeat) {
        st.repeats.fetch_add(1);
        ++l.gap_repeats;
      } else {
        // The camera stamps its pictures on the steady clock, which the pipeline's clock is.
        double lat = ms_between(f.captured, l.clock->now());
        if (lat < 0) lat = 0;
        smooth(f.effect ? l.lat_effect : l.lat_plain, lat);
        if (l.prev_fresh) {
          double gap = ms_between(l.prev_fresh->at, sent_at);
          if (gap >= 500) {
            double half = gap / 2;
            uint64_t cam = delivered >= l.prev_fresh->delivered ? delivered - l.prev_fresh->delivered : 0;
            std::string why;
            if (l.builds > 0 && l.build_ms >= half)
              why = "encode (encoder rebuilt " + std::to_string(l.builds) + " x, " + f0(l.build_ms) + " ms)";
            else if (l.encode_errors > 0)
              why = "encode (" + std::to_string(l.encode_errors) + " encoder errors)";
            else if (l.slowest_encode >= half)
              why = "encode (" + f0(l.slowest_encode) + " ms for one frame)";
            else if (l.held > 0)
              why = "transport (" + std::to_string(l.held) + " pictures held while video waited to leave)";
            else if (l.longest_turn >= half)
              why = "pipeline thread (no turn for " + f0(l.longest_turn) + " ms - processor busy?)";
            else if (cam < 2)
              why = "capture (camera delivered " + std::to_string(cam) + " frames)";
            else if (!f.effect)
              why = "pipeline (camera frames were there, none was taken)";
            else
              why = "effect (no picture while the camera delivered " + std::to_string(cam) + " frames)";
            std::string outs = f.effect && l.prev_fresh->effect
                                   ? std::to_string(l.outputs_seen >= l.prev_fresh->outputs
                                                        ? l.outputs_seen - l.prev_fresh->outputs
                                                        : 0)
                                   : "-";
            std::string line = "[camera] video gap " + f0(gap) + " ms: " + why + " · camera " + std::to_string(cam) +
                               " frames · effect outputs " + outs + " · last picture repeated " +
                               std::to_string(l.gap_repeats) + " x · slowest encode " + f0(l.slowest_encode) +
                               " ms · longest turn " + f0(l.longest_turn) + " ms";
            main::debug_log(line);
            st.gap_report.set(line);
          }
        }
        l.reset_gap();
        l.prev_fresh = Local::Fresh{sent_at, f.effect, delivered, l.outputs_seen};
        if (f.effect) l.last_effect_encoded = sent_at;
        ++l.fresh_sent;
      }
    }
  }

  // Statistics, once a second.
  if (!l.base) {
    l.base = sent_at;
    l.base_delivered = delivered;
    l.base_fresh = l.fresh_sent;
  } else if (sent_at - *l.base >= seconds(1)) {
    double secs = duration<double>(sent_at - *l.base).count();
    PipeStats s;
    s.latency_ms = float(l.lat_effect);
    s.latency_plain_ms = float(l.lat_plain);
    s.camera_fps = float(double(delivered - std::min(delivered, l.base_delivered)) / secs);
    s.sent_fps = float(double(l.fresh_sent - l.base_fresh) / secs);
    {
      std::lock_guard lk(g_stats_mu);
      g_stats = s;
    }
    l.base = sent_at;
    l.base_delivered = delivered;
    l.base_fresh = l.fresh_sent;
  }

  // Preview of fresh frames.
  if (!f.repeat) {
    bool ok = false;
    PreviewPicture p;
    p.width = f.width;
    p.height = f.height;
    if (f.rgba) {
      p.rgba = std::move(*f.rgba);
      ok = true;
    } else if (h264::nv12_to_rgba(f.nv12, f.width, f.height, f.width, f.height, l.rgba)) {
      p.rgba = l.rgba;
      ok = true;
    }
    if (ok) {
      st.preview.set(std::move(p));
      st.previews.fetch_add(1);
      bgeffect::request_repaint();
    }
  }
}

void run(PipeInputs in) {
  if (in.state->stop.load()) return;
  auto state = in.state;
  Pipeline p(std::move(in));
  do p.turn();
  while (!state->stop.load());
}

void pipe_thread(PipeInputs in) {
  meetcam::raise_media_thread();
  run(std::move(in));
}

}  // namespace campipe
