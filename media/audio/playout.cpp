#include "media/audio/playout.hpp"

#include <algorithm>
#include <vector>

namespace meetaudio_dsp {
namespace {

void restart_floor(SourceQueue& q) {
  q.floor = UINT64_MAX;
  q.floor_calls = 0;
}

// Called after a full callback; `start` is the depth the source starts to play at.
void drain_standing_delay(SourceQueue& q, uint64_t start) {
  q.floor = std::min<uint64_t>(q.floor, q.samples.size());
  if (++q.floor_calls < Playout::kDrainWindow) return;
  const uint64_t floor = q.floor;
  restart_floor(q);
  if (floor <= start + Playout::kDrainSlack) return;
  const size_t cut = size_t(floor - start - Playout::kDrainSlack / 2);
  // Fade from what would have played next into what plays after the cut.
  const size_t fade = std::min(Playout::kDrainFade, q.samples.size() - cut);
  for (size_t i = 0; i < fade; ++i) {
    const int32_t a = q.samples[i], b = q.samples[cut + i];
    q.samples[cut + i] = int16_t((a * int32_t(fade - i) + b * int32_t(i)) / int32_t(fade));
  }
  q.samples.erase(q.samples.begin(), q.samples.begin() + ptrdiff_t(cut));
}

// Plays `out.size()` samples into `acc` from the front of `q`: all of them, or while the
// queue is below what the arrivals need, one in kStretchEvery fewer, spread over the
// callback by linear interpolation. Returns how many samples were used.
size_t play_from(SourceQueue& q, std::span<int32_t> acc) {
  const size_t g = acc.size();
  const size_t fewer = g / Playout::kStretchEvery;
  if (fewer == 0 || q.least == 0 || q.average >= double(q.least)) {
    for (size_t i = 0; i < g; ++i) acc[i] += q.samples[i];
    return g;
  }
  const size_t m = g - fewer;
  for (size_t i = 0; i < g; ++i) {
    // Position i * m / g in the queue: whole part and fraction in 1/g.
    const size_t num = i * m, j = num / g, f = num % g;
    const int32_t a = q.samples[j], b = q.samples[j + 1];
    acc[i] += int32_t((int64_t(a) * int64_t(g - f) + int64_t(b) * int64_t(f)) / int64_t(g));
  }
  return m;
}

}  // namespace

size_t Playout::push(Playout& p, uint64_t key, std::span<const int16_t> samples) {
  auto& q = p.sources[key];
  // A packet soon after an underrun: this source needs more cushion.
  if (q.samples.empty() && q.underruns >= 1 && q.underruns <= 15) q.target = std::min(q.target + kGrowStep, kMaxTarget);
  q.underruns = 0;
  q.samples.insert(q.samples.end(), samples.begin(), samples.end());
  const uint64_t cap = q.target + kCapAboveTarget;
  if (q.samples.size() > cap) q.samples.erase(q.samples.begin(), q.samples.begin() + ptrdiff_t(q.samples.size() - cap));
  return q.samples.size();
}

void Playout::pull(Playout& p, std::span<int16_t> out) {
  const size_t g = out.size();
  auto& acc = p.mix;
  acc.assign(g, 0);
  const uint64_t w = std::max<uint64_t>(p.prebuffer, 1);
  for (auto& [key, q] : p.sources) {
    const uint64_t start = g * w + q.target;
    if (!q.primed) {
      if (q.samples.size() < (q.started ? start : std::max(start, p.first_start))) {
        if (q.samples.empty() && q.underruns >= 1 && q.underruns <= 999) ++q.underruns;
        continue;
      }
      q.primed = q.started = true;
      q.average = double(q.samples.size());
    }
    if (q.samples.size() < g) {
      size_t i = 0;
      for (int16_t s : q.samples) acc[i++] += s;
      q.samples.clear();
      q.primed = false;
      q.steady = 0;
      q.underruns = 1;
      restart_floor(q);
    } else {
      const size_t used = play_from(q, std::span<int32_t>(acc.data(), g));
      q.samples.erase(q.samples.begin(), q.samples.begin() + ptrdiff_t(used));
      q.average += (double(q.samples.size()) - q.average) * kAverageWeight;
      if (++q.steady > kShrinkAfter) {
        q.steady = 0;
        q.target = q.target > kShrinkStep ? q.target - kShrinkStep : 0;
      }
      // Start again after running dry as soon as usual (the silence is the longer, the
      // more it waits for); what the arrivals need holds only the cut of standing delay.
      drain_standing_delay(q, std::max(start, q.least));
    }
  }
  const size_t d = std::min(g, p.direct.size());
  for (size_t i = 0; i < d; ++i) acc[i] += p.direct[i];
  p.direct.erase(p.direct.begin(), p.direct.begin() + ptrdiff_t(d));
  for (size_t i = 0; i < g; ++i) out[i] = int16_t(std::clamp(acc[i], -32768, 32767));
}

size_t Playout::queued(const Playout& p, uint64_t key) {
  auto it = p.sources.find(key);
  return it == p.sources.end() ? 0 : it->second.samples.size();
}

bool Playout::deepen(Playout& p, uint64_t key, std::span<const int16_t> filler) {
  auto& q = p.sources[key];
  if (q.samples.size() + filler.size() > kMaxTarget) return false;
  q.target = std::min(q.target + kGrowStep, kMaxTarget);
  q.samples.insert(q.samples.end(), filler.begin(), filler.end());
  return true;
}

void Playout::hold_at_least(Playout& p, uint64_t key, uint64_t samples) {
  p.sources[key].least = std::min(samples, kMaxTarget);
}

PlayoutRef make_playout() {
  auto p = std::make_shared<SharedPlayout>();
  // A source starts again after running dry four callbacks deep, 40 ms with 10-ms
  // callbacks: one callback's cushion is gone with the first stall of a busy machine.
  p->lock_anyway()->prebuffer = kEnginePrebuffer;
  // Its first start waits for 160 ms: a path holding packets 40-80 ms each way spreads
  // their arrivals by up to ~110 ms, and a 20-ms callback takes its share on top.
  p->lock_anyway()->first_start = kEngineFirstStart;
  // The speaker callback's accumulator, so that its first pulls do not allocate either.
  p->lock_anyway()->mix.reserve(12000);
  return p;
}

}  // namespace meetaudio_dsp
