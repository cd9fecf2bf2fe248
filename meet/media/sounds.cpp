/*
 * Synthesizes two short chimes from decaying sine tones, mixes them into the playout's direct
 * queue and keeps a short list of recent joins for display. All state sits in one static Module,
 * where separate mutexes guard the sink, the knocked ids, the toasts with their clock, and the
 * wake callback. A knock stores its id, so a later join with that id passes silently. Chimes are
 * dropped until set_sink has supplied a playout that is still alive.
 */
#include "meet/media/sounds.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

namespace meetklang {
namespace {

struct Tone {
  float freq, start, len;
};

constexpr Tone kJoin[] = {{784.0f, 0.00f, 0.26f}, {1046.5f, 0.11f, 0.30f}};
constexpr Tone kKnock[] = {{1046.5f, 0.00f, 0.32f}, {1318.5f, 0.13f, 0.32f}, {1568.0f, 0.26f, 0.42f}};
constexpr float kRate = 48000.0f;
constexpr size_t kMaxKnocked = 64;
constexpr size_t kMaxToasts = 3;
constexpr auto kToastAge = std::chrono::seconds(5);

struct Module {
  std::mutex sink_mu;
  // Weak, so a chime source never keeps a finished playout alive.
  std::weak_ptr<meetaudio_dsp::SharedPlayout> sink;
  std::mutex knocked_mu;
  std::vector<uint64_t> knocked;
  std::mutex toasts_mu;
  std::vector<MeetToast> toasts;
  std::shared_ptr<base::Clock> clock = base::system_clock();
  std::mutex ui_mu;
  std::function<void()> wake;
  // Window calls belong to the main thread: a knock only leaves the request here.
  std::atomic<bool> attention{false};
};

Module& mod() {
  static Module m;
  return m;
}

}  // namespace

// The buffer lasts until the latest tone ends, not the sum of the lengths: Join ends at 0.11 +
// 0.30 = 0.41 s, about 19680 samples, with its two tones overlapping.
std::vector<int16_t> synth(Chime c) {
  std::span<const Tone> tones = c == Chime::Join ? std::span<const Tone>(kJoin) : std::span<const Tone>(kKnock);
  float scale = c == Chime::Join ? 0.09f : 0.16f;
  float end = 0;
  for (const auto& t : tones) end = std::max(end, t.start + t.len);
  auto total = static_cast<size_t>(end * kRate);
  std::vector<float> buf(total, 0.0f);
  for (const auto& t : tones) {
    auto s0 = static_cast<size_t>(t.start * kRate);
    auto n = static_cast<size_t>(t.len * kRate);
    for (size_t i = 0; i < n && s0 + i < total; ++i) {
      float tt = static_cast<float>(i) / kRate;
      // The sine is shaped by an 8 ms linear attack, an exponential decay and a linear fade over
      // the last 960 samples (20 ms), so a tone neither starts nor stops with a click.
      float v = std::sin(2.0f * std::numbers::pi_v<float> * t.freq * tt) * std::min(tt / 0.008f, 1.0f) *
                std::exp(-7.0f * tt) * std::min(static_cast<float>(n - i) / 960.0f, 1.0f);
      buf[s0 + i] += v;
    }
  }
  std::vector<int16_t> out(total);
  for (size_t i = 0; i < total; ++i) {
    float v = std::clamp(buf[i] * scale * 32767.0f, -32767.0f, 32767.0f);
    out[i] = static_cast<int16_t>(v);  // truncates towards zero
  }
  return out;
}

// Overlays from the front of the queue: with 100 samples queued and 300 given, 100 are summed and
// 200 appended. The sum is made in int and clamped, so 30000 + 5000 becomes 32767 instead of
// wrapping.
void mix_into(std::deque<int16_t>& q, std::span<const int16_t> samples) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i < q.size()) {
      int sum = int(q[i]) + int(samples[i]);
      q[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
    } else {
      q.push_back(samples[i]);
    }
  }
}

void play_chime(Chime c) {
  meetaudio_dsp::PlayoutRef sink;
  {
    std::lock_guard lk(mod().sink_mu);
    // The strong reference lets synthesis and the playout lock run after sink_mu is released.
    sink = mod().sink.lock();
  }
  if (!sink) return;
  auto samples = synth(c);
  // A broken playout lock means no sound.
  if (auto p = sink->lock()) mix_into((*p)->direct, samples);
}

void set_sink(const meetaudio_dsp::PlayoutRef& playout) {
  std::lock_guard lk(mod().sink_mu);
  if (mod().sink.lock() != playout) mod().sink = playout;
}

void set_wake(std::function<void()> wake) {
  std::lock_guard lk(mod().ui_mu);
  mod().wake = std::move(wake);
}

// Reads and clears in one atomic step, so several knocks between two calls yield a single request.
bool take_attention_request() { return mod().attention.exchange(false); }

void on_peer_join(uint64_t id, const std::string& name) {
  {
    std::lock_guard lk(mod().knocked_mu);
    auto& k = mod().knocked;
    if (auto it = std::find(k.begin(), k.end(), id); it != k.end()) {
      // Admitted from the waiting room: the knock already announced this one.
      k.erase(it);
      return;
    }
  }
  play_chime(Chime::Join);
  {
    std::lock_guard lk(mod().toasts_mu);
    auto now = mod().clock->now();
    auto& t = mod().toasts;
    std::erase_if(t, [&](const MeetToast& e) { return now >= e.at && now - e.at >= kToastAge; });
    t.push_back({name, now});
    // Drops from the front, the oldest: a fourth live toast pushes out the first.
    if (t.size() > kMaxToasts) t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t.size() - kMaxToasts));
  }
  // The callback runs on the caller's thread with ui_mu held, so it must not call set_wake, which
  // would lock the same mutex again.
  std::lock_guard lk(mod().ui_mu);
  if (mod().wake) mod().wake();
}

void on_lobby_add(uint64_t id) {
  {
    std::lock_guard lk(mod().knocked_mu);
    auto& k = mod().knocked;
    // A repeated id is stored once, yet still chimes and requests attention.
    if (std::find(k.begin(), k.end(), id) == k.end()) k.push_back(id);
    // An id pushed out by this cap is announced like any other newcomer when it joins.
    if (k.size() > kMaxKnocked) k.erase(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(k.size() - kMaxKnocked));
  }
  play_chime(Chime::Knock);
  mod().attention = true;
  std::lock_guard lk(mod().ui_mu);
  if (mod().wake) mod().wake();
}

// The wake callback and the clock survive a reset.
void reset() {
  {
    std::lock_guard lk(mod().sink_mu);
    mod().sink.reset();
  }
  {
    std::lock_guard lk(mod().toasts_mu);
    mod().toasts.clear();
  }
  {
    std::lock_guard lk(mod().knocked_mu);
    mod().knocked.clear();
  }
  mod().attention = false;
}

std::vector<uint64_t> knocked() {
  std::lock_guard lk(mod().knocked_mu);
  return mod().knocked;
}

}  // namespace meetklang

// Filters without erasing; expired entries stay stored until the next announced join prunes them.
std::vector<MeetToast> MeetToasts::recent() {
  auto& m = meetklang::mod();
  std::lock_guard lk(m.toasts_mu);
  auto now = m.clock->now();
  std::vector<MeetToast> out;
  for (const auto& t : m.toasts)
    if (!(now >= t.at && now - t.at >= meetklang::kToastAge)) out.push_back(t);
  return out;
}

void MeetToasts::set_clock(std::shared_ptr<base::Clock> clock) {
  auto& m = meetklang::mod();
  // The clock shares the toasts' mutex because its readers hold that one.
  std::lock_guard lk(m.toasts_mu);
  m.clock = clock ? std::move(clock) : base::system_clock();
}
