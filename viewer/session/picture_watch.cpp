/*
 * Derives the picture's health from the times of the last change and message and from the
 * decoder's key frame wait, and chooses at most one request per tick. The checks run in order,
 * Blocked, Lost, long key frame wait, then ask and wait, and the first to decide wins. Everything
 * remembered lies in the two records passed in, so successive ticks need the same records and the
 * same time base.
 */
#include "viewer/session/picture_watch.hpp"

#include <algorithm>

namespace viewer {
namespace {

// now − t, taken as 0 when t lies after now.
uint64_t since(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }

}  // namespace

std::string_view picture_state_name(PictureState s) {
  switch (s) {
    case PictureState::Blocked: return "Blocked";
    case PictureState::Stalled: return "Stalled";
    case PictureState::Lost: return "Lost";
    case PictureState::Fine: break;
  }
  return "Fine";
}

TickResult watch_tick(PictureWatch& w, WatchTask& task, bool has_picture, uint64_t picture_seq, bool keyframe_wait,
                      uint64_t now) {
  WatchRequest request = WatchRequest::None;
  PictureState state = PictureState(w.state);
  // Counts departures from Fine only, so going from Blocked to Lost does not add another hint.
  auto leave_fine = [&] {
    if (state == PictureState::Fine) ++w.hints;
  };
  auto probe = [&] {
    w.last_request = now;
    ++w.probes;
    request = WatchRequest::Keyframe;
  };
  auto refresh = [&] {
    w.refresh_sent = true;
    w.last_request = now;
    ++w.refreshes;
    request = WatchRequest::Refresh;
  };

  // A new sequence number or a slot that filled or emptied counts as a change and as a message,
  // and cancels any pending ask.
  if (has_picture != task.had_picture || picture_seq != task.picture_seq) {
    task.had_picture = has_picture;
    task.picture_seq = picture_seq;
    w.last_change = w.last_message = now;
    w.asked = w.refresh_sent = false;
  }

  // hint_at keeps the moment the wait began, so the 4000 limit below covers the whole wait.
  if (keyframe_wait && !w.hint) {
    w.hint = true;
    w.hint_at = now;
  } else if (!keyframe_wait) {
    w.hint = false;
  }

  bool decided = false;
  if (w.still == 1) {
    if (since(now, w.blocked_at) < 2500) {
      w.asked = false;
      leave_fine();
      state = PictureState::Blocked;
      decided = true;
    } else {
      w.still = 0;
    }
  }
  // Both ages must pass the limit: a motionless picture is not Lost while messages still arrive.
  if (!decided && since(now, w.last_message) >= 5000 && since(now, w.last_change) >= 5000) {
    leave_fine();
    state = PictureState::Lost;
    decided = true;
  }
  if (!decided && keyframe_wait && since(now, w.hint_at) >= 4000 && since(now, w.last_change) >= 4000) {
    leave_fine();
    state = PictureState::Stalled;
    if (!w.refresh_sent) refresh();
    decided = true;
  }
  if (!decided) {
    uint64_t recent = std::max(w.last_change, w.running_at);
    auto asked_step = [&] {
      // With an ask at 10000 and no change, the state stays as it is until 12500, then becomes
      // Stalled with a refresh; probes follow from 14000, at least 1500 apart.
      if (since(now, w.asked_at) < 2500) return;
      leave_fine();
      state = PictureState::Stalled;
      if (!w.refresh_sent) {
        refresh();
      } else if (since(now, w.last_request) >= 1500) {
        probe();
      }
    };
    if (since(now, recent) < 2500) {
      if (w.still_seen) {
        w.asked = false;
        state = PictureState::Fine;
      } else if (!w.asked) {
        state = PictureState::Fine;
      } else {
        asked_step();
      }
    } else if (!w.asked) {
      // Within 8000 of the last ask no new one is made; a Stalled state is kept and others become
      // Fine.
      if (w.asked_before && since(now, w.last_ask) < 8000) {
        if (state != PictureState::Stalled) state = PictureState::Fine;
      } else {
        w.asked = true;
        w.asked_at = w.last_ask = now;
        w.asked_before = true;
        probe();
      }
    } else {
      asked_step();
    }
  }

  w.state = uint8_t(state);
  TickResult out;
  out.request = request;
  if (state != task.logged) {
    out.log_lines.push_back("viewer: picture " + std::string(picture_state_name(task.logged)) + " -> " +
                            std::string(picture_state_name(state)) + " (probes " + std::to_string(w.probes) +
                            ", refreshes " + std::to_string(w.refreshes) + ", hints " + std::to_string(w.hints) +
                            ")");
    task.logged = state;
  }
  if (request == WatchRequest::Refresh) out.log_lines.push_back("viewer: no picture although asked - refresh requested");
  return out;
}

}  // namespace viewer
