// The meeting audio engine's playout: one jitter queue per remote voice source
// plus the direct (notification) queue that chimes are mixed into, all 16-bit
// mono at 48 kHz, summed with saturation when the speaker pulls.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "media/audio/guarded.hpp"

namespace meetaudio_dsp {

struct SourceQueue {
  std::deque<int16_t> samples;
  uint64_t target = 0;      // extra pre-buffer in samples, 0..5760
  uint32_t steady = 0;      // full callbacks since the last underrun or shrink
  uint32_t underruns = 0;   // 0: none pending; else 1 + empty callbacks since, up to 1000
  bool primed = false;
  bool started = false;     // primed at least once
  // Fewest samples left after a full callback in the current window, and the window's
  // callbacks so far: a floor that stays high is delay, not cushion.
  uint64_t floor = UINT64_MAX;
  uint32_t floor_calls = 0;
  // The depth the receiver measured this source's packets to need (their arrival spread):
  // the standing delay that is cut never takes the queue under it, and while the queue's
  // average stays below it the source plays a little slower until it holds that much.
  uint64_t least = 0;
  double average = 0;  // the queue after each full callback, smoothed over about 64 of them
};

struct Playout {
  static constexpr uint64_t kGrowStep = 960;
  static constexpr uint64_t kMaxTarget = 5760;
  static constexpr uint64_t kShrinkStep = 480;
  static constexpr uint32_t kShrinkAfter = 500;
  static constexpr uint64_t kCapAboveTarget = 11520;
  // A burst (a stalled speaker, packets held up and then delivered at once) leaves a queue
  // deeper than it needs, and pushes and pulls at one rate would keep that delay for the
  // rest of the meeting: when the queue never fell below its start depth plus kDrainSlack
  // during kDrainWindow callbacks, the standing part above start depth plus half the slack
  // is dropped, with a short crossfade over the cut.
  static constexpr uint32_t kDrainWindow = 100;
  static constexpr uint64_t kDrainSlack = 960;
  static constexpr size_t kDrainFade = 96;
  // A queue below what its arrivals need grows by playing one sample in kStretchEvery
  // slower (about 1.25 %, a fifth of a semitone), not by a concealed gap: growing by a
  // gap is what the late packet's concealment was already.
  static constexpr size_t kStretchEvery = 80;
  static constexpr double kAverageWeight = 1.0 / 64;

  // Mixed in without pre-buffering; the notification queue of the chimes.
  std::deque<int16_t> direct;
  std::unordered_map<uint64_t, SourceQueue> sources;
  uint64_t prebuffer = 1;  // W; 0 counts as 1
  // How deep a source's queue is before it plays for the first time (at least the usual
  // start depth): its first packets say nothing yet of how unevenly the path delivers,
  // and a queue primed while they happened to come early runs dry once they come late.
  // More than a steady path needs goes with the drain of standing delay.
  uint64_t first_start = 0;
  std::vector<int32_t> mix;  // the pull's accumulator, kept so the speaker callback does not allocate

  // Appends to the source's queue (made on first use); the caller holds the lock.
  // Returns the queue's new length.
  static size_t push(Playout& p, uint64_t key, std::span<const int16_t> samples);
  // Mixes out.size() samples from every source and the direct queue.
  static void pull(Playout& p, std::span<int16_t> out);
  // Samples the source has queued (0 for an unknown source).
  static size_t queued(const Playout& p, uint64_t key);
  // A source whose packets came too late for its queue: `filler` deepens the queue by its
  // length and the target grows by one step, unless the queue already holds the most
  // target. False when nothing was added.
  static bool deepen(Playout& p, uint64_t key, std::span<const int16_t> filler);
  // The source's packets need `samples` of queue (at most kMaxTarget) to arrive in time.
  static void hold_at_least(Playout& p, uint64_t key, uint64_t samples);
};

using SharedPlayout = audio::Guarded<Playout>;
// What the engine hands out; the meeting side keeps it or a weak reference to it.
using PlayoutRef = std::shared_ptr<SharedPlayout>;

// A new playout as the engine makes it: its sources primed `kEnginePrebuffer` callbacks deep,
// the first time `kEngineFirstStart` samples deep.
inline constexpr uint64_t kEnginePrebuffer = 4;
inline constexpr uint64_t kEngineFirstStart = 7680;
PlayoutRef make_playout();

}  // namespace meetaudio_dsp
