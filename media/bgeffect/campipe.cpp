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

namespace {

using Local = Pipeline::Local;

// Encoder builds and keyframe requests that came since the last turn; a build answers
// its caller with the encoder's name or why there is none.
void run_commands(Local& l, PipeInputs& in, PipeState& st) {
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
    auto made = in.make_encoder ? in.make_encoder({cfg.width, cfg.height, cfg.fps, cfg.bitrate})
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
}

// Where this turn's picture comes from.
enum class Source {
  Effect,  // the worker's composed picture, in `frame`
  Camera,  // no background chosen (or no worker): the camera's own picture
  None,    // nothing to send this turn
};

// While a background is chosen the camera picture never leaves as it is: the worker
// composes it, or sends it wholly blurred until it can. Its status line shows the
// worker's failure.
Source take_effect_frame(Local& l, PipeInputs& in, PipeState& st, std::optional<Frame>& frame) {
  if (!bgeffect::catalog::load_state().active() || !in.effects) {
    l.last_effect_encoded.reset();
    return Source::Camera;
  }
  std::shared_ptr<bgeffect::Worker> w;
  {
    std::lock_guard lk(in.effects->mu);
    if (!in.effects->worker) in.effects->worker = bgeffect::start_worker();
    w = in.effects->worker;
  }
  if (!w) return Source::Camera;
  w->busy.store(in.remote_session ? in.remote_session() : false);
  std::string failure = w->status_text();
  if (!failure.empty()) {
    std::string key(i18n::tr("bg.failed"));
    std::string text = key.find("{}") != std::string::npos ? i18n::fill(key, std::vector<std::string>{failure})
                                                             : key + ": " + failure;
    if (st.status.get() != text) st.status.set(text);
  }
  w->register_feed(in.camera);
  uint64_t generation = w->output_generation();
  l.outputs_seen = generation;
  std::optional<bgeffect::EffectOutput> out = w->take_output();
  auto t = l.clock->now();
  if (out) {
    std::optional<std::vector<uint8_t>> rgba;
    if (!out->rgba.empty()) rgba = std::move(out->rgba);
    frame = Frame{std::move(out->nv12), std::move(rgba), out->captured, out->width, out->height, true, false};
    return Source::Effect;
  }
  if (l.last_effect_encoded && t - *l.last_effect_encoded >= milliseconds(400) &&
      t - l.last_repeat >= milliseconds(200)) {
    // A late result is answered with the newest composed picture, never the camera's.
    auto newest = w->newest_output();
    if (!newest) return Source::None;
    l.last_repeat = t;
    frame = Frame{std::move(newest->nv12), std::nullopt, {}, newest->width, newest->height, true, true};
    return Source::Effect;
  }
  w->wait_output(generation, milliseconds(50));
  return Source::None;
}

// The camera's newest picture once the frame rate's interval has passed since the last one sent.
std::optional<Frame> take_camera_frame(const Local& l, PipeInputs& in, const PipeState& st) {
  uint64_t n = meetcam::frame_count();
  auto pic = in.camera ? in.camera->take() : std::nullopt;
  if (!pic) {
    meetcam::wait_frame(n, milliseconds(50));
    return std::nullopt;
  }
  uint32_t fps = st.fps.load();
  auto interval = microseconds(fps <= 1 ? 1'000'000 : 1'000'000 / fps);
  if (l.clock->now() - l.last_send + milliseconds(8) < interval) return std::nullopt;
  return Frame{std::move(pic->data), std::nullopt, pic->at, pic->width, pic->height, false, false};
}

// A gap of half a second or more between two fresh pictures is reported with its likely
// cause, judged from what this gap saw (builds, errors, the slowest encode, held pictures,
// the longest turn, the camera's pictures).
void report_gap(const Local& l, PipeState& st, const Frame& f, TimePoint sent_at, uint64_t delivered) {
  if (!l.prev_fresh) return;
  double gap = ms_between(l.prev_fresh->at, sent_at);
  if (gap < 500) return;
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
                         ? std::to_string(l.outputs_seen >= l.prev_fresh->outputs ? l.outputs_seen - l.prev_fresh->outputs
                                                                                   : 0)
                         : "-";
  std::string line = "[camera] video gap " + f0(gap) + " ms: " + why + " · camera " + std::to_string(cam) +
                     " frames · effect outputs " + outs + " · last picture repeated " + std::to_string(l.gap_repeats) +
                     " x · slowest encode " + f0(l.slowest_encode) + " ms · longest turn " + f0(l.longest_turn) +
                     " ms";
  main::debug_log(line);
  st.gap_report.set(line);
}

// A sent picture's latency in the average, the gap before it reported, and the next gap begun.
void note_fresh(Local& l, PipeState& st, const Frame& f, TimePoint sent_at, uint64_t delivered) {
  // The camera stamps its pictures on the steady clock, which the pipeline's clock is.
  double lat = ms_between(f.captured, l.clock->now());
  if (lat < 0) lat = 0;
  smooth(f.effect ? l.lat_effect : l.lat_plain, lat);
  report_gap(l, st, f, sent_at, delivered);
  l.reset_gap();
  l.prev_fresh = Local::Fresh{sent_at, f.effect, delivered, l.outputs_seen};
  if (f.effect) l.last_effect_encoded = sent_at;
  ++l.fresh_sent;
}

// Codes the picture and hands its units to the transport, with the keyframe asked for.
void encode_and_send(Local& l, PipeInputs& in, PipeState& st, const Frame& f, TimePoint sent_at,
                     uint64_t delivered) {
  if (l.keyframe) l.encoder->request_keyframe();
  auto t0 = l.clock->now();
  auto units = l.encoder->encode(f.nv12);
  double t = ms_between(t0, l.clock->now());
  l.keyframe = false;
  if (!units) {
    ++l.encode_errors;
    st.status.set("Kodierer: " + units.error().text());
    return;
  }
  smooth(l.enc_smooth, t);
  st.encode_ms_x10.store(uint32_t(std::clamp(l.enc_smooth * 10, 0.0, 4294967295.0)));
  l.slowest_encode = std::max(l.slowest_encode, t);
  uint64_t bytes = 0;
  for (auto& u : *units) {
    bytes += u.data.size();
    in.packets.send(std::move(u));
  }
  st.bytes_sent.fetch_add(bytes);
  st.frames_sent.fetch_add(1);
  if (f.repeat) {
    st.repeats.fetch_add(1);
    ++l.gap_repeats;
  } else {
    note_fresh(l, st, f, sent_at, delivered);
  }
}

// The latencies and rates of the last second, for the statistics.
void publish_stats(Local& l, TimePoint sent_at, uint64_t delivered) {
  if (!l.base) {
    l.base = sent_at;
    l.base_delivered = delivered;
    l.base_fresh = l.fresh_sent;
    return;
  }
  if (sent_at - *l.base < seconds(1)) return;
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

// The preview of a fresh picture: the worker's own view when it gave one, else the sent picture.
void show_preview(Local& l, PipeState& st, Frame& f) {
  if (f.repeat) return;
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

}  // namespace

void Pipeline::turn() {
  Local& l = *l_;
  PipeState& st = *in_.state;
  auto now = l.clock->now();
  if (l.prev_turn) l.longest_turn = std::max(l.longest_turn, ms_between(*l.prev_turn, now));
  l.prev_turn = now;
  run_commands(l, in_, st);

  std::optional<Frame> frame;
  const Source source = take_effect_frame(l, in_, st, frame);
  if (source == Source::None) return;
  if (source == Source::Camera) frame = take_camera_frame(l, in_, st);
  if (!frame) return;

  // While the transport's video still waits to leave, the picture is previewed but not
  // coded (a later one is, predicted from the last one coded).
  Frame& f = *frame;
  auto sent_at = l.clock->now();
  l.last_send = sent_at;
  uint64_t delivered = in_.delivered ? in_.delivered->load() : 0;
  const bool held = in_.hold && in_.hold();
  l.held += held;
  if (l.encoder && !held) encode_and_send(l, in_, st, f, sent_at, delivered);
  publish_stats(l, sent_at, delivered);
  show_preview(l, st, f);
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
