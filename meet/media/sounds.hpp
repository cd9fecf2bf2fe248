// The meeting's two chimes (a participant joined, somebody knocks in the waiting
// room), the recent-arrival toasts and the wake-ups of the meeting window.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "media/audio/playout.hpp"

namespace meetklang {

enum class Chime : uint8_t { Join, Knock };

// The chime as 16-bit mono samples at 48 kHz.
std::vector<int16_t> synth(Chime c);
// Adds the samples onto the waiting ones (saturating) and appends the rest.
void mix_into(std::deque<int16_t>& queue, std::span<const int16_t> samples);

void on_peer_join(uint64_t id, const std::string& name);
void on_lobby_add(uint64_t id);
void play_chime(Chime c);

// Where the chimes go: the notification queue of the running audio engine's
// playout. The slot holds a weak reference; a playout that is gone plays nothing.
void set_sink(const meetaudio_dsp::PlayoutRef& playout);

// Wakes the meeting window's loop (any thread may call it).
void set_wake(std::function<void()> wake);
// Whether a knock asked for the window's attention since the last call; the GUI
// thread asks each frame and makes the window call itself.
bool take_attention_request();

// Empties the sink, the toasts, the knocked list and the attention request (the wake stays).
void reset();

// Ids announced in the waiting room and not yet seen joining, oldest first.
std::vector<uint64_t> knocked();

}  // namespace meetklang

// Recent arrivals for the meeting window's "joined" toasts, oldest first, at most 3.
struct MeetToast {
  std::string name;
  base::Clock::time_point at;
};
struct MeetToasts {
  // Entries younger than 5 seconds.
  static std::vector<MeetToast> recent();
  // The clock arrivals are stamped with (tests move it by hand).
  static void set_clock(std::shared_ptr<base::Clock> clock);
};
