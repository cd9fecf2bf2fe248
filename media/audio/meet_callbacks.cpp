/*
 * Each speaker callback works out how many 48-kHz samples its frames stand for, pulls that much
 * playout, copies it to the reference queue and only then resamples it for the device. The
 * microphone callback runs the other way, from device frames to mono to 48 kHz to the sink. Both
 * ask their GapDetector about lost frames first, because the zeros for a hole must enter the queue
 * ahead of the new samples. The builders hand the state to the callback, which then owns it.
 */
#include "media/audio/meet_callbacks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace audio {

// x is the stream time since the first callback and expected the frames accounted for before this
// one, so h tells how late the callback is against the sample count. offset is the lateness taken
// as normal; only an excess beyond the tolerance is a hole.
uint64_t GapDetector::update(double t, uint64_t d) {
  const double period = double(d) / rate;
  average_period = average_period == 0 ? period : 0.05 * period + 0.95 * average_period;
  if (!started) {
    started = true;
    t0 = t;
    expected = d;
    return 0;
  }
  const double x = t - t0;
  const double prev = previous_elapsed;
  previous_elapsed = x;
  const double h = x - double(expected) / rate;
  const double tolerance = std::max(2 * average_period, 0.02);
  if (h - offset > tolerance) {
    if (h - offset > 1) {
      offset = h;  // a new baseline, no fill
    } else {
      // At 48000 with callbacks of 480 frames the tolerance is 20 ms, and one 50 ms beyond offset
      // gives 2400 missing frames. Adding them to expected brings the next punctual callback back
      // to offset, so a hole is reported once.
      uint64_t missing = uint64_t(std::llround(rate * (h - offset)));
      missing_total += missing;
      ++gap_count;
      expected += d + missing;
      return missing;
    }
  } else if (h < offset - tolerance) {
    // A lone early stamp is ignored; the third without an on-time callback in between moves the
    // baseline.
    if (++early_count >= 3) {
      offset = h;
      early_count = 0;
    }
  } else {
    early_count = 0;
    // The baseline drops to a lower h at once but climbs by at most 1 ms per second, enough to
    // follow slow clock drift without swallowing a hole.
    double g = offset + std::max(x - prev, 0.0) * 0.001;
    offset = h < g ? h : g;
  }
  expected += d;
  return 0;
}

void ClockLog::push(ClockLog& log, const base::Clock& clock, uint64_t count) {
  auto now = clock.now();
  double secs = now > log.start ? std::chrono::duration<double>(now - log.start).count() : 0.0;
  auto p = log.pairs.lock();
  if (!p) return;
  auto& v = **p;
  // Trimming before the append keeps the log within the 2000 entries its constructor reserved, so
  // no push reallocates.
  if (v.size() > 1999) v.erase(v.begin(), v.begin() + 1000);
  v.emplace_back(secs, count);
}

namespace {

// The first stamp becomes zero time; a later one that lies before it or is not finite yields 0.
double elapsed(std::optional<double>& first, double t) {
  if (!first) first = t;
  double e = t - *first;
  return std::isfinite(e) && e > 0 ? e : 0.0;
}

void append_capped(SampleRing& q, size_t n, const float* v) {
  q.append(v, n);
  if (q.size() > kMeetQueueCap) q.drop_front(q.size() - kMeetQueueCap);
}

void append_capped(std::vector<float>& q, size_t n, const float* v) {
  if (v)
    q.insert(q.end(), v, v + n);
  else
    q.insert(q.end(), n, 0.0f);
  if (q.size() > kMeetQueueCap) q.erase(q.begin(), q.begin() + ptrdiff_t(q.size() - kMeetQueueCap));
}

// Frames the device skipped: counted once, and stood in for by as many 48-kHz
// zeros in the sample count and the shared buffer.
template <class Buffer>
void fill_hole(uint64_t missing, uint32_t rate, std::atomic<uint32_t>* gaps, uint64_t& samples, Buffer* buffer) {
  if (gaps) gaps->fetch_add(1);
  const uint64_t z = missing * 48000 / rate;
  // The count grows even if the buffer is absent or broken. 441 frames lost at 44100 add 480
  // samples.
  samples += z;
  if (buffer)
    if (auto q = buffer->lock()) append_capped(**q, size_t(z), nullptr);
}

}  // namespace

void meet_out_f32(MeetSpeakerState& s, std::span<float> out, double t) {
  const size_t c = std::max<size_t>(s.channels, 1);
  const uint32_t r = std::max<uint32_t>(s.rate, 1);
  const size_t n = out.size() / c;
  const double e = elapsed(s.first, t);
  const uint64_t missing = s.gaps.update(e - double(n) / r, n);
  if (missing > 0) fill_hole(missing, r, s.gap_counter.get(), s.played, s.reference.get());
  size_t g;
  if (r == 48000) {
    g = n;
  } else {
    uint64_t total = uint64_t(n) * 48000 + s.remainder;
    g = size_t(total / r);
    // The carried remainder stops rounding from adding up: 512 frames at 44100 give 557 samples
    // three times, then 558.
    s.remainder = total % r;
  }
  auto& mixed = s.mixed;
  auto& vals = s.vals;
  // The zeros remain as silence when there is no playout or its lock is broken.
  mixed.assign(g, 0);
  if (s.playout)
    if (auto p = s.playout->lock()) meetaudio_dsp::Playout::pull(**p, mixed);
  vals.resize(g);
  for (size_t i = 0; i < g; ++i) vals[i] = float(mixed[i]) / 32768.0f;
  if (s.reference)
    if (auto q = s.reference->lock()) append_capped(**q, g, vals.data());
  s.played += g;
  if (s.log) ClockLog::push(*s.log, *s.clock, s.played);
  auto& res = s.res;
  const std::vector<float>* o = &vals;
  if (r != 48000) {
    res.resize(n);
    for (size_t i = 0; i < n; ++i) {
      // Linear interpolation, one sample behind: position k + f blends vals[k - 1] with vals[k].
      // At k = 0 the left neighbour is the previous callback's final sample, so blocks join
      // without a step; s.last may therefore change only after the loop.
      double p = double(g) / double(n) * double(i);
      size_t k = size_t(std::floor(p));
      double f = p - double(k);
      float prev = k == 0 ? s.last : (k - 1 < g ? vals[k - 1] : 0.0f);
      float cur = k < g ? vals[k] : prev;
      res[i] = float(cur * f + prev * (1 - f));
    }
    if (g > 0) s.last = vals[g - 1];
    o = &res;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    size_t frame = i / c;
    out[i] = frame < o->size() ? (*o)[frame] : 0.0f;
  }
}

void meet_in_f32(MeetMicState& s, std::span<const float> in, double t) {
  const size_t c = std::max<size_t>(s.channels, 1);
  const uint32_t r = std::max<uint32_t>(s.rate, 1);
  const double e = elapsed(s.first, t);
  const uint64_t missing = s.gaps.update(e, in.size() / c);
  if (missing > 0) fill_hole(missing, r, s.gap_counter.get(), s.captured, s.sink.get());
  auto& mono = s.mono;
  mono.clear();
  if (c > 1) {
    for (size_t f = 0; f < in.size(); f += c) {
      float sum = 0;
      for (size_t k = f; k < std::min(f + c, in.size()); ++k) sum += in[k];
      mono.push_back(sum / float(c));
    }
  } else {
    mono.assign(in.begin(), in.end());
  }
  const std::vector<float>* v = &mono;
  if (r != 48000 && s.resampler) {
    s.out.clear();
    s.resampler->process(mono, s.out);
    v = &s.out;
  }
  s.captured += v->size();
  if (s.sink)
    if (auto k = s.sink->lock()) append_capped(**k, v->size(), v->data());
  if (s.log) ClockLog::push(*s.log, *s.clock, s.captured);
}

void meet_out_error(const audiodev::StreamError& e) { std::fprintf(stderr, "Lautsprecher: %s\n", e.text().c_str()); }
void meet_in_error(const audiodev::StreamError& e) { std::fprintf(stderr, "Mikrofon: %s\n", e.text().c_str()); }

namespace {

// Room for callbacks of up to a quarter second; a larger one grows them once.
size_t callback_room(const audiodev::StreamConfig& cfg) { return size_t(std::max<uint32_t>(cfg.rate, 48000)) / 4; }

// Both directions run on float samples.
audiodev::StreamConfig as_f32(audiodev::StreamConfig cfg) {
  cfg.format = audiodev::SampleFormat::F32;
  return cfg;
}

}  // namespace

Result<std::unique_ptr<audiodev::Stream>> build_meet_output(audiodev::Layer& layer, const audiodev::Device& dev,
                                                            const audiodev::StreamConfig& cfg, MeetSpeakerState s) {
  auto st = std::make_shared<MeetSpeakerState>(std::move(s));
  // Sized for at least 48 kHz, since mixed and vals hold samples of that rate even on a slower
  // device.
  const size_t frames = callback_room(cfg);
  st->mixed.reserve(frames);
  st->vals.reserve(frames);
  st->res.reserve(frames);
  const audiodev::StreamConfig c = as_f32(cfg);
  return layer.build_output(
      dev, c,
      [st](std::span<std::byte> b, const audiodev::StreamTime& t) {
        meet_out_f32(*st, std::span<float>(reinterpret_cast<float*>(b.data()), b.size() / 4), t.callback);
      },
      &meet_out_error, audiodev::StreamOptions{true});
}

Result<std::unique_ptr<audiodev::Stream>> build_meet_input(audiodev::Layer& layer, const audiodev::Device& dev,
                                                           const audiodev::StreamConfig& cfg, MeetMicState s) {
  auto st = std::make_shared<MeetMicState>(std::move(s));
  const size_t frames = callback_room(cfg);
  st->mono.reserve(frames);
  st->out.reserve(frames);
  const audiodev::StreamConfig c = as_f32(cfg);
  return layer.build_input(
      dev, c,
      [st](std::span<const std::byte> b, const audiodev::StreamTime& t) {
        meet_in_f32(*st, std::span<const float>(reinterpret_cast<const float*>(b.data()), b.size() / 4), t.io);
      },
      &meet_in_error);
}

}  // namespace audio
