/*
 * Locked access to the records that the transport and meeting threads share, returning values and
 * not references so that nothing is read outside the lock, plus a lock-free check that tells
 * picture producers when to pause.
 */
#include "meet/rtc/types.hpp"

namespace meetrtc {

RtcStats read_stats(SharedStats& s) {
  std::lock_guard lk(s.mu);
  return s.stats;
}

TrackOwner track_owner(SharedTracks& t, const std::string& mid) {
  std::lock_guard lk(t.mu);
  auto it = t.by_mid.find(mid);
  return it == t.by_mid.end() ? TrackOwner{} : it->second;
}

void set_track(SharedTracks& t, const std::string& mid, TrackOwner owner) {
  std::lock_guard lk(t.mu);
  t.by_mid[mid] = owner;
}

meetaudio_dsp::PlayoutRef current_playout(PlayoutSlot& s) {
  std::lock_guard lk(s.mu);
  return s.playout;
}

void set_playout(PlayoutSlot& s, meetaudio_dsp::PlayoutRef p) {
  std::lock_guard lk(s.mu);
  s.playout = std::move(p);
}

// With nothing waiting, 30 ms in the pacer still lets a picture through and 31 holds it.
bool hold_pictures(const VideoBacklog* b, size_t waiting) {
  return b && (waiting > 0 || b->paced_ms.load(std::memory_order_relaxed) > kHoldPicturesMs);
}

}  // namespace meetrtc
