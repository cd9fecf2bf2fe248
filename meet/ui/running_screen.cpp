/*
 * Runs one frame of a joined meeting: it takes in events and a finished audio switch, snapshots
 * the signalling state, draws the waiting room or the meeting window, and applies the collected
 * actions last. An expired meeting and the waiting room return before the window is drawn. The
 * steps share the app's MeetScreen, whose meeting may be empty, hence the repeated tests.
 * drop_meeting ends the meeting itself, while leave_meeting also undoes the window changes made
 * for it.
 */
#include "meet/ui/running_screen.hpp"

#include <imgui.h>

#include <cmath>
#include <mutex>

#include "app/extra_windows.hpp"
#include "app/gui_frame.hpp"
#include "app/i18n.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "media/bgeffect/worker.hpp"
#include "meet/media/camera.hpp"
#include "meet/media/sounds.hpp"
#include "meet/signal/calls.hpp"
#include "meet/ui/compact.hpp"
#include "meet/ui/meet_actions.hpp"
#include "meet/ui/meet_control_side.hpp"
#include "meet/ui/meet_events.hpp"
#include "meet/ui/meet_input.hpp"
#include "meet/ui/waiting.hpp"
#include "meet/ui/window.hpp"
#include "gui/toolkit.hpp"

namespace app_meetrun {

using namespace std::chrono_literals;
namespace mw = meetwindow;
using app_meet::MeetScreen;

namespace {


// Ended is written to the status slot at once, so it can be read without waiting for the worker.
// The worker then asks for the status and replaces the entry only with an answer that also counts
// as ended. It holds copies of the id and the slot pointer, not the screen.
void end_expired(app_core::App& app, MeetScreen& s, const meet::MyMeeting& info) {
  drop_meeting(app, s);
  s.camera_start_at.reset();
  s.camera_textures.clear();
  s.screen_textures.clear();
  std::string id(base::trim(info.id));
  {
    std::lock_guard lk(s.status_slot->mu);
    s.status_slot->value = std::pair{id, meet::MeetingStatus::Ended};
  }
  auto slot = s.status_slot;
  auto status = s.svc.meeting_status;
  auto repaint = app_meet::repaint_handle(app);
  app_meet::spawn(app, "meet-ended", [id, slot, status, repaint] {
    meet::MeetingStatus st = status ? status(id) : meet::MeetingStatus::Failed;
    if (meet::is_ended(st)) {
      std::lock_guard lk(slot->mu);
      slot->value = std::pair{id, st};
    }
    if (repaint) repaint();
  });
}

// The two process-wide repaint users (meeting sounds, background effect) get this window's wake-up once.
void register_context(main::Frame& frame) {
  static std::once_flag once;
  // Tested before call_once, so a frame without a wake-up does not use up the single registration.
  if (!frame.wake) return;
  std::call_once(once, [wake = frame.wake] {
    bgeffect::register_repaint(wake);
    meetklang::set_wake(wake);
  });
}

// Hiding the compact window clears the flag, so the next one shown is excluded again. After a
// success nothing more is tried; a failed try is repeated no sooner than kExclusionRetry later.
void capture_exclusion(app_core::App& app, MeetScreen& s, bool compact_shown) {
  if (!compact_shown) {
    s.capture_excluded = false;
    return;
  }
  if (s.capture_excluded) return;
  const Instant now = app.now();
  if (s.exclusion_tried && now - *s.exclusion_tried < kExclusionRetry) return;
  s.exclusion_tried = now;
  if (s.svc.exclude_from_capture && s.svc.exclude_from_capture("Meeting")) s.capture_excluded = true;
}

void draw_compact(app_core::App& app, MeetScreen& s, const BuiltInput& b, mw::MeetActions& actions,
                  main::Frame& frame) {
  // Actions the native compact window handed back since the last frame come first.
  for (auto& a : s.compact_actions) actions.push_back(std::move(a));
  s.compact_actions.clear();
  // The native window reports its closing through this flag, and the exchange takes it once.
  // Clearing pip is what running_screen reads back after the call.
  if (std::exchange(s.compact_closed, false)) {
    s.ui.pip = false;
    s.compact_input.reset();
    return;
  }
  // The callback captures the app only and finds input and pictures in the screen state, so it
  // does not refer to this frame's locals.
  s.compact_input = b.input;
  s.compact_pictures = b.pictures;
  main::ExtraWindow w;
  w.id = "vn_meet_compact";
  w.title = "Meeting";
  w.width = 260;
  w.height = 330;
  w.floating = true;
  bool native = main::keep_extra_window(w, [&app](ImGuiContext*, main::Frame& f) {
    MeetScreen& sc = app_meet::screen(app);
    if (!sc.compact_input) return;
    compact_window_frame(*sc.compact_input, sc.compact_pictures, sc.ui.show_self, sc.compact_actions,
                         sc.compact_closed, f);
  });
  if (native) return;
  // Drawn in the free area of this window instead.
  ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x - 270, vp->Pos.y + 60), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(260, 330), ImGuiCond_Always);
  ImGui::Begin("Meeting##compact_inline", nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove);
  compact_window_body(actions, b.input, b.pictures, s.ui.show_self);
  ImGui::End();
  frame.request_repaint_after(kShareFrameInterval, app.now());
}

}  // namespace

std::string region_command(uint64_t participant, const std::array<float, 4>& r) {
  nlohmann::json j{{"t", "region-req"}, {"to", participant}};
  // The keys follow the order of the array. A value that is not finite goes out as null, since
  // JSON has no number for it.
  const char* keys[] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) j[keys[i]] = std::isfinite(r[i]) ? nlohmann::json(r[i]) : nlohmann::json(nullptr);
  return j.dump();
}

// Asks for the whole picture, 0, 0, 1, 1, unless it is zoomed past 1.001 with a sharp picture
// requested. Another participant, or region_due having passed, gives a command at once; until then
// small changes are held back.
std::optional<std::string> region_request(MeetScreen& s, uint64_t participant, Instant now) {
  std::array<float, 4> want{0, 0, 1, 1};
  if (s.ui.zoom > 1.001f && s.ui.sharp_requested) {
    const auto& v = s.ui.visible;
    want = {v.x0, v.y0, v.w(), v.h()};
  }
  if (s.last_region && s.last_region->first == participant && now < s.region_due) {
    const auto& l = s.last_region->second;
    // The comparison is with the last command returned, so slow panning adds up: from x 0.20 a
    // move to 0.23 is held back, a further one to 0.26 differs by 0.06 and goes out.
    float dxy = std::max(std::fabs(want[0] - l[0]), std::fabs(want[1] - l[1]));
    float dw = std::fabs(want[2] - l[2]);
    if (dxy <= 0.04f && dw <= 0.06f) return std::nullopt;
  }
  s.region_due = now + kRegionRepeat;
  s.last_region = std::pair{participant, want};
  return region_command(participant, want);
}

// Does nothing while controlling, so fullscreen lasts at least as long as the control. With window
// commands off the state is still cleared, only the command is left out.
void fullscreen_end(MeetScreen& s, main::Frame& frame) {
  bool controlling = s.meeting && s.meeting->controlling;
  if (controlling || !s.ui.fullscreen) return;
  s.ui.fullscreen = false;
  s.ui.full_size = false;
  if (!s.window_commands_off) frame.send(main::ViewportCommand::Windowed);
}

// Acts on a change of sharing, found by comparing with sharing_seen. compact_auto and
// minimized_for_share mark what was done here, so the end of sharing undoes just that: a compact
// window that was open before stays open.
void window_changes_around_sharing(app_core::App& app, MeetScreen& s, main::Frame& frame) {
  bool sharing = s.meeting && s.meeting->rt.sharing;
  if (sharing != s.sharing_seen) {
    s.sharing_seen = sharing;
    if (sharing) {
      if (!s.ui.pip) {
        s.ui.pip = true;
        s.ui.compact_auto = true;
      }
      if (!s.window_commands_off) {
        frame.send(main::ViewportCommand::Minimise);
        s.ui.minimized_for_share = true;
      }
    } else {
      if (s.ui.compact_auto) {
        s.ui.pip = false;
        s.ui.compact_auto = false;
      }
      if (s.ui.minimized_for_share) {
        s.ui.minimized_for_share = false;
        if (!s.window_commands_off) {
          frame.send(main::ViewportCommand::Unminimise);
          frame.send(main::ViewportCommand::Focus);
        }
      }
    }
  }
  if (sharing) frame.request_repaint_after(kShareFrameInterval, app.now());
}

void drop_meeting(app_core::App& app, MeetScreen& s) {
  auto m = std::move(s.meeting);
  if (!m) return;
  meetui::stop_all_control(*m);
  // The link and the transport wait for their threads (up to a second against a relay
  // that went silent): they end on a worker, the rest of the meeting here.
  struct NetworkParts {
    std::optional<meetsig::MeetSigLink> sig;
    std::optional<meetrtc::MeetRtc> rtc;
  };
  auto parts = std::make_shared<NetworkParts>();
  // Link and transport are taken out before m.reset(), which would otherwise wait for their
  // threads here. Hanging up and setting the stop flag come before the hand-over, so that the
  // worker is left with the waiting.
  parts->sig = std::exchange(m->rt.sig, std::nullopt);
  if (parts->sig) parts->sig->hang_up();
  if (m->rtc && m->rtc->stop) m->rtc->stop->store(true);
  parts->rtc = std::exchange(m->rtc, std::nullopt);
  m.reset();
  // Without a worker the parts end here, when `parts` goes.
  (void)app_meet::spawn(app, "meet-leave", [parts] {
    parts->sig.reset();
    parts->rtc.reset();
  });
}

void leave_meeting(app_core::App& app, MeetScreen& s, main::Frame& frame) {
  drop_meeting(app, s);
  s.camera_textures.clear();
  s.screen_textures.clear();
  s.preview_texture.reset();
  s.ui.pip = false;
  s.ui.compact_auto = false;
  s.compact_input.reset();
  if (s.ui.minimized_for_share) {
    s.ui.minimized_for_share = false;
    if (!s.window_commands_off) {
      frame.send(main::ViewportCommand::Unminimise);
      frame.send(main::ViewportCommand::Focus);
    }
  }
  // Left at true, it would look like a share that has just ended once the next meeting runs.
  s.sharing_seen = false;
  s.camera_start_at.reset();
  if (s.ui.fullscreen) {
    s.ui.fullscreen = false;
    s.ui.full_size = false;
    if (!s.window_commands_off) frame.send(main::ViewportCommand::Windowed);
  }
}

void compact_window_body(mw::MeetActions& actions, const mw::MeetWindowInput& input, const mw::MeetPictures& pictures,
                         bool& show_self) {
  for (auto& a : mw::compact_window(input, pictures, show_self)) actions.push_back(std::move(a));
}

void compact_window_frame(const mw::MeetWindowInput& input, const mw::MeetPictures& pictures, bool& show_self,
                          mw::MeetActions& actions, bool& close, main::Frame& frame) {
  ui::begin_frame_layout();
  ui::PanelStyle ps;
  ps.fill = main::theme_palette().background;
  ui::begin_central_panel("meet_compact", ps);
  compact_window_body(actions, input, pictures, show_self);
  ui::end_panel();
  // The close request is cancelled and turned into a flag; draw_compact reads it in its next call
  // and returns before it asks to keep the window.
  if (frame.close_requested) {
    close = true;
    frame.cancel_close = true;
  }
  frame.request_repaint_after(kShareFrameInterval, base::system_clock()->now());
}

void running_screen(app_core::App& app, ImGuiContext* ctx, main::Frame& frame, const meet::MyMeeting& info) {
  MeetScreen& s = app_meet::screen(app);
  if (!s.meeting) return;
  register_context(frame);
  meetui::handle_event(*s.meeting);
  // A knock from the signalling thread asks for attention; the window call is made here.
  if (meetklang::take_attention_request()) frame.send(main::ViewportCommand::RequestAttention);
  if (!s.meeting) return;
  // Polled without blocking. Empty keeps the receiver for a later frame; Closed means the worker
  // ended without an answer, which is handed on as a failure so that the switch does not stay
  // pending.
  if (s.audio_switch) {
    base::RecvStatus rs = base::RecvStatus::Empty;
    if (auto engine = s.audio_switch->try_recv(&rs)) {
      s.audio_switch.reset();
      meetui::take_audio_engine(s.meeting->rt, std::move(*engine));
    } else if (rs == base::RecvStatus::Closed) {
      s.audio_switch.reset();
      meetui::take_audio_engine(s.meeting->rt, base::fail("keine Audio-Engine"));
    }
  }
  const Instant now = app.now();
  if (s.camera_start_at && now >= *s.camera_start_at) {
    s.camera_start_at.reset();
    meetui::start_camera(s.meeting->rt, true, true);
  }
  // One snapshot serves the whole frame, so the checks and build_input see the same state; without
  // a link it stays at its defaults.
  meetsig::State st;
  if (s.meeting->rt.sig && s.meeting->rt.sig->state) st = meetsig::snapshot_state(s.meeting->rt.sig->state);
  if (st.expired) {
    end_expired(app, s, info);
    return;
  }
  if (s.auto_admit && !st.wartende.empty() && s.meeting->rt.sig)
    meetsig::send_lobby_command(s.meeting->rt.sig->commands, "admit-all", std::nullopt);

  BuiltInput b = build_input(app, s, ctx, info, st);
  if (st.im_warteraum) {
    auto repaint = [&app, &frame](std::chrono::milliseconds d) { frame.request_repaint_after(d, app.now()); };
    if (mw::waiting_screen(repaint, b.input.title, b.input.waiting_text) == 1) {
      drop_meeting(app, s);
      s.camera_start_at.reset();
    }
    return;
  }
  mw::MeetActions actions = mw::show(ctx, b.input, s.ui, b.pictures, &frame);
  apply_background_picks(s.ui);
  bool compact_shown = s.ui.pip && !s.window_commands_off;
  if (compact_shown) {
    draw_compact(app, s, b, actions, frame);
    // Read again because draw_compact clears pip when the native window was closed.
    compact_shown = s.ui.pip;
  } else {
    s.compact_input.reset();
  }
  capture_exclusion(app, s, compact_shown);

  if (s.meeting && b.shown_share) {
    if (auto cmd = region_request(s, *b.shown_share, now); cmd && s.meeting->rt.sig)
      (void)s.meeting->rt.sig->commands.send(meetsig::cmd::Raw{*cmd});
  }
  std::optional<meetui::ViewerRequest> vr;
  // Taken out before the actions run, so the request is handled once and does not depend on the
  // meeting outlasting them.
  if (s.meeting) vr = std::exchange(s.meeting->viewer_request, std::nullopt);
  ActionOutcome out = apply_actions(app, s, info, actions, frame);
  after_actions(app, s, out, std::move(vr), frame);
}

}  // namespace app_meetrun
