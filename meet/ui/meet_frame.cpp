/*
 * Chooses and draws the meeting view of each frame: the running meeting, the pre-join screen or
 * the ended view, in a window of its own or, failing that, in the main window. Both entry points,
 * main_window_meeting and meeting_window_frame, lead to poll_meeting, which picks the view from
 * the state in MeetScreen. Joining, reopening and fetching participants run on workers that
 * receive copies of their inputs. Their results come back through a channel or a locked slot,
 * which the frames poll without waiting.
 */
#include "meet/ui/meet_frame.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/state_files.hpp"
#include "app/extra_windows.hpp"
#include "app/gui_frame.hpp"
#include "app/i18n.hpp"
#include "base/files.hpp"
#include "media/bgeffect/catalog.hpp"
#include "meet/signal/calls.hpp"
#include "meet/ui/expired_link.hpp"
#include "meet/ui/meet_events.hpp"
#include "meet/ui/meet_input.hpp"
#include "meet/ui/prejoin.hpp"
#include "meet/ui/prejoin_devices.hpp"
#include "meet/ui/running_screen.hpp"
#include "meet/ui/theme.hpp"
#include "meet/ui/theme_widgets.hpp"
#include "meet/ui/widgets.hpp"
#include "gui/toolkit.hpp"

namespace app_meet {

using namespace std::chrono_literals;

namespace {

// Holds app and frame by reference, so the function may be called only while this frame is being
// drawn.
meetwindow::RepaintFn repaint_fn(app_core::App& app, main::Frame& frame) {
  return [&app, &frame](std::chrono::milliseconds d) { frame.request_repaint_after(d, app.now()); };
}

// Runs at most one fetch at a time, guarded by busy. The next due time counts from the start of a
// fetch, and a meeting without a password is not queried.
void start_participant_refresh(app_core::App& app, MeetScreen& s) {
  if (!s.meeting_screen_open || s.participants->busy.load() || app.now() < s.participants_due) return;
  if (!app.meeting.info || app.meeting.info->passwort.empty()) return;
  s.participants->busy.store(true);
  s.participants_due = app.now() + kParticipantRefresh;
  // The worker gets the slot, the fetch function and the texts as copies, so it does not reach
  // into the screen state while frames change it.
  auto slot = s.participants;
  auto fetch = s.svc.participants;
  std::string id = app.meeting.info->id, pass = app.meeting.info->passwort;
  auto repaint = repaint_handle(app);
  bool started = spawn(app, "meet-participants", [slot, fetch, id, pass, repaint] {
    auto list = fetch ? fetch(id, pass) : std::nullopt;
    // A failed fetch leaves the previous list in place.
    if (list) {
      std::lock_guard lk(slot->mu);
      slot->list = std::move(*list);
    }
    slot->busy.store(false);
    if (repaint) repaint();
  });
  // Normally the worker clears the flag. If it never started, the flag must be cleared here or no
  // later refresh would run.
  if (!started) s.participants->busy.store(false);
}

// The age of the message decides its opacity; once toast_alpha returns nothing, the message is
// deleted.
void draw_toast(app_core::App& app, MeetScreen& s, main::Frame& frame) {
  if (!s.meeting_error) return;
  double t = std::chrono::duration<double>(app.now() - s.meeting_error->at).count();
  auto alpha = toast_alpha(t);
  if (!alpha) {
    s.meeting_error.reset();
    return;
  }
  auto p = main::theme_palette();
  ImGuiViewport* vp = ImGui::GetMainViewport();
  // The pivot puts the middle of the toast's lower edge at this point, so it stays centred 90
  // units above the bottom whatever its text width.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y - 90), ImGuiCond_Always,
                          ImVec2(0.5f, 1.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##meet_toast", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs);
  {
    ui::FrameStyle fs;
    fs.fill = meetwindow::times(p.accent, *alpha);
    fs.radius = 14;
    fs.margin = {16, 16, 8, 8};
    ui::FrameScope scope(fs);
    ui::label(s.meeting_error->text, 13, meetwindow::times(p.on_accent, *alpha));
  }
  ui::note_item("meet.toast");
  ui::note_item("meet.toast:" + s.meeting_error->text);  // what it says, for the window's item list
  ImGui::End();
  ImGui::PopStyleVar(2);
  // Asks for further frames so the fade proceeds and the toast disappears even without user input.
  frame.request_repaint_after(50ms, app.now());
}

ConnectRequest join_request(app_core::App& app, MeetScreen& s, const meet::MyMeeting& info) {
  ConnectRequest r;
  r.room = info.id;
  r.pass = info.passwort;
  r.name = std::string(base::trim(s.own_name));
  // The name the user gave this PC (name.txt), else the PC's own.
  if (r.name.empty()) r.name = main::device_name();
  r.own_id = app.shared ? app.shared->host_id.get() : std::string();
  r.offer_control = s.offer_control;
  r.mic = chosen_name(s.microphones, s.mic_choice);
  // A blank key text leaves the key unset instead of passing on an empty one.
  if (!base::trim(info.e2e).empty()) r.key = info.e2e;
  return r;
}

void start_join(app_core::App& app, MeetScreen& s, const meet::MyMeeting& info) {
  // The pre-join media stop before the worker connects, since its request names the same
  // microphone choice.
  stop_meeting_media(s.media);
  s.preview_texture.reset();
  auto [tx, rx] = base::channel<ConnectResult>();
  auto connect = s.svc.connect;
  auto repaint = repaint_handle(app);
  ConnectRequest req = join_request(app, s, info);
  bool started = spawn(app, "meet-join", [tx, connect, req, repaint]() mutable {
    if (connect) tx.send(connect(req));
    // The sender is released before the repaint request, so the frame it wakes finds either a
    // result or a closed channel.
    tx = {};
    if (repaint) repaint();
  });
  // A worker that could not start drops its sender: the closed channel reads as "not reachable".
  (void)started;
  s.join_result = std::move(rx);
}

void take_join_result(app_core::App& app, MeetScreen& s, main::Frame& frame) {
  if (!s.join_result) return;
  base::RecvStatus st = base::RecvStatus::Empty;
  auto r = s.join_result->try_recv(&st);
  if (!r) {
    // Closed without a result means the worker ended or never started; an empty but open channel
    // is simply asked again in 100 ms.
    if (st == base::RecvStatus::Closed) {
      s.join_result.reset();
      s.meeting_error = Toast{std::string(i18n::tr("meet.err")), app.now()};
    } else {
      frame.request_repaint_after(100ms, app.now());
    }
    return;
  }
  s.join_result.reset();
  if (!*r) {
    s.meeting_error = Toast{r->error(), app.now()};
    return;
  }
  // Joined without an audio engine: the person hears and says nothing, and learns why.
  if (!(*r)->audio) {
    // The reason is copied now because the joined meeting is moved away just below.
    const std::string why = (*r)->status_text;
    s.meeting_error = Toast{i18n::tr_fmt("Ton nicht verfügbar – das Meeting läuft ohne Mikrofon und Lautsprecher ({})", why),
                            app.now()};
  }
  std::unique_ptr<meetui::RunningMeeting> m = s.svc.join_room ? s.svc.join_room(std::move(**r)) : nullptr;
  // A failure here replaces the audio message set above.
  if (!m) {
    s.meeting_error = Toast{std::string(i18n::tr("meet.err")), app.now()};
    return;
  }
  // Muting before the join has to be carried over to the runtime flag, the audio engine and the
  // other participants.
  if (s.join_muted) {
    m->rt.mic_muted = true;
    if (m->rt.audio) m->rt.audio->set_mic_muted(true);
    if (m->rt.sig) meetsig::send_mute(m->rt.sig->commands, "audio", true);
  }
  // Clears a start time left from an earlier meeting before a new one is set; the camera starts
  // only after the delay.
  s.camera_start_at.reset();
  if (!s.join_camera_off) s.camera_start_at = app.now() + kCameraStartDelay;
  // The old meeting is wound down while s.meeting still holds it, then replaced.
  app_meetrun::drop_meeting(app, s);
  s.meeting = std::move(m);
  s.chat_seen = 0;
  s.ui = MeetScreen::fresh_ui();
  s.sharing_seen = false;
  s.last_region.reset();
  // Makes the participant list due at once instead of after the remaining interval.
  s.participants_due = app.now();
}

// The ended view; false when the frame goes on with the pre-join screen (reopened).
bool ended_view(app_core::App& app, MeetScreen& s, main::Frame& frame, const meet::MyMeeting& info,
                meet::MeetingStatus status) {
  stop_meeting_media(s.media);
  s.preview_texture.reset();
  s.join_result.reset();
  if (s.reopen_result) {
    base::RecvStatus st = base::RecvStatus::Empty;
    auto r = s.reopen_result->try_recv(&st);
    if (r) {
      s.reopen_result.reset();
      if (!*r) {
        s.reopen_error = r->error();
      } else {
        // Records the meeting as active right away, so the following frames do not read the old
        // ended status and return to this view.
        std::lock_guard lk(s.status_slot->mu);
        s.status_slot->value = std::pair{std::string(base::trim(info.id)), meet::MeetingStatus::Active};
        return false;
      }
    } else if (st == base::RecvStatus::Closed) {
      // The worker finished without a result, so the busy state ends and the button can be used
      // again.
      s.reopen_result.reset();
    } else {
      frame.request_repaint_after(100ms, app.now());
    }
  }
  bool busy = s.reopen_result.has_value();
  meetwindow::MeetTheme theme = meetwindow::MeetTheme::current();
  ui::begin_frame_layout();
  ui::PanelStyle ps;
  ps.fill = theme.palette.background;
  ui::begin_central_panel("meet_ended", ps);
  // The screen reports through this value: 0 leaves the meeting, 1 asks to reopen it, and the
  // initial 2 means nothing was chosen.
  uint8_t choice = 2;
  uint8_t shown = status == meet::MeetingStatus::EndedOwner ? 1 : 0;
  meetwindow::ended_view(meetwindow::colors_for(theme), shown, info.id, s.reopen_error, busy, choice, &frame);
  ui::end_panel();
  if (choice == 0) {
    reset_meeting(app);
  } else if (choice == 1 && !busy) {
    s.reopen_error.clear();
    auto [tx, rx] = base::channel<ReopenResult>();
    auto reopen = s.svc.reopen;
    auto repaint = repaint_handle(app);
    std::string id = info.id;
    spawn(app, "meet-reopen", [tx, reopen, id, repaint]() mutable {
      if (reopen) tx.send(reopen(id));
      tx = {};
      if (repaint) repaint();
    });
    // If the worker could not start, its sender is gone and the next frame finds the channel
    // closed.
    s.reopen_result = std::move(rx);
  }
  return true;
}

void prejoin(app_core::App& app, MeetScreen& s, ImGuiContext* ctx, main::Frame& frame, const meet::MyMeeting& info,
             std::optional<meet::MeetingStatus> status) {
  if (!status) frame.request_repaint_after(100ms, app.now());
  // The preview waits until the status is known and stays off while a join runs or is about to
  // start.
  bool allowed = status.has_value() && !s.join_result && !s.auto_join;
  preview_step(app, s, app.now(), allowed);

  meetwindow::PreJoin pj;
  pj.background = bgeffect::catalog::load_state();
  pj.room = info.id;
  pj.title = info.titel;
  pj.name = s.own_name;
  pj.microphones = s.microphones;
  pj.cameras = s.cameras;
  pj.status = s.media.device_status;
  for (auto& b : meetui::background_choices()) pj.backgrounds.push_back({b.id, b.label, b.video});
  app_meetrun::refresh_background_thumbnails(s, ctx, pj.backgrounds);
  pj.thumbnails.backgrounds = s.background_thumbs;
  pj.microphone_choice = s.mic_choice;
  pj.camera_choice = s.camera_choice;
  pj.level = s.media.mic_level;
  pj.microphone_on = !s.join_muted;
  pj.camera_on = !s.join_camera_off;
  pj.devices_listed = s.device_lists_taken;
  pj.connecting = s.join_result.has_value() || s.auto_join;
  meetwindow::TextureRef preview = s.preview_texture ? s.preview_texture->texture : nullptr;
  // Kept for comparison after drawing, as the screen changes pj in place; the choice is saved only
  // when it differs, not on every frame.
  const meetwindow::BgChoice before = pj.background;
  uint8_t action = meetwindow::prejoin_screen(repaint_fn(app, frame), pj, preview);
  s.own_name = pj.name;
  s.mic_choice = pj.microphone_choice;
  s.camera_choice = pj.camera_choice;
  // The pre-join choice is the user's choice: saved, sent to the relay and its picture fetched.
  if (pj.background.kind != before.kind || pj.background.text != before.text)
    bgeffect::catalog::set_choice(pj.background);

  bool join = false;
  switch (action) {
    case meetwindow::kJoin:
      s.auto_join = false;
      // A click while a join is under way starts no second one.
      join = !s.join_result;
      break;
    case meetwindow::kBack:
      // Dropping the receiver discards whatever the join worker still delivers.
      s.join_result.reset();
      reset_meeting(app);
      return;
    default: {
      if (action == meetwindow::kToggleMic) s.join_muted = !s.join_muted;
      if (action == meetwindow::kToggleCamera) s.join_camera_off = !s.join_camera_off;
      // The automatic join is used up here, so it triggers a single attempt and not one per frame.
      bool a = std::exchange(s.auto_join, false);
      join = !s.join_result && a;
      break;
    }
  }
  if (join) start_join(app, s, info);
  // Also runs in the frame that started the join; it then usually finds nothing yet and schedules
  // the next look.
  take_join_result(app, s, frame);
}

}  // namespace

// Full opacity up to 1.8 s, then a linear fade over 0.6 s: 2.1 s gives 0.5 and 2.4 s gives 0.
// Later than that there is nothing to draw.
std::optional<float> toast_alpha(double t) {
  if (t > 2.4) return std::nullopt;
  if (t <= 1.8) return 1.0f;
  return std::clamp(float((2.4 - t) / 0.6), 0.0f, 1.0f);
}

void poll_meeting(app_core::App& app, ImGuiContext* ctx, main::Frame& frame) {
  MeetScreen& s = screen(app);
  take_device_lists(s);
  start_participant_refresh(app, s);
  if (!app.meeting.info) return;
  // The screenshot mode's meeting joins once the pre-join screen has its devices.
  if (app.shot.join_request && s.device_lists_taken && !s.meeting && !s.join_result) {
    app.shot.join_request = false;
    s.auto_join = true;
  }
  // A copy, because the views below can reset the meeting while they still use its data.
  const meet::MyMeeting info = *app.meeting.info;
  if (s.meeting) {
    app_meetrun::running_screen(app, ctx, frame, info);
  } else {
    auto status = meeting_status_of(*s.status_slot, info.id);
    // An unknown status counts as ended only if the meeting has a password; without one the
    // pre-join screen is shown.
    bool ended = status && (meet::is_ended(*status) ||
                            (*status == meet::MeetingStatus::Unknown && !base::trim(info.passwort).empty()));
    bool drawn = false;
    if (ended) {
      // The ended view tells apart only an end by the owner and any other end, so an unknown
      // status becomes the general one.
      meet::MeetingStatus shown = *status == meet::MeetingStatus::EndedOwner ? *status : meet::MeetingStatus::Ended;
      drawn = ended_view(app, s, frame, info, shown);
      // The status was read before the reopening took effect, so the local value is brought up to
      // date for the pre-join screen.
      if (!drawn) status = meet::MeetingStatus::Active;
    }
    if (!drawn && app.meeting.info) prejoin(app, s, ctx, frame, info, status);
  }
  draw_toast(app, s, frame);
}

// Returns true when the meeting was drawn into the main window, and false when it has its own
// window or there is nothing to show.
bool main_window_meeting(app_core::App& app, ImGuiContext* ctx, main::Frame& frame) {
  MeetScreen& s = screen(app);
  // The closing is noted by meeting_window_frame and carried out here, so the meeting is not reset
  // in the middle of drawing its own window.
  if (std::exchange(s.meet_window_closed, false)) reset_meeting(app);
  if (!s.meeting_screen_open || !app.meeting.info) return false;
  // The screenshot mode photographs the main window, so its meeting is drawn there.
  if (app.shot.auto_meeting) {
    poll_meeting(app, ctx, frame);
    return true;
  }
  main::ExtraWindow w;
  w.id = "vn_meet";
  w.title = std::string(i18n::tr("meet.window"));
  w.width = 920;
  w.height = 600;
  w.min_width = 560;
  w.min_height = 430;
  // Captures only app and looks the screen state up on each call.
  bool native = main::keep_extra_window(w, [&app](ImGuiContext* c, main::Frame& f) {
    MeetScreen& sc = screen(app);
    app_frame::meeting_window_frame(app, sc.meet_window_closed, c, f);
  });
  if (native) return false;
  poll_meeting(app, ctx, frame);
  if (s.meeting) frame.request_repaint_after(16ms, app.now());
  return true;
}

}  // namespace app_meet

namespace app_frame {

void meeting_window_frame(app_core::App& app, bool& close, ImGuiContext* ctx, main::Frame& frame) {
  app_meet::MeetScreen& s = app_meet::screen(app);
  app_meet::frame_started(s.frame_times, app.now());
  // Read before drawing, because poll_meeting can start or end the meeting; the comparison at the
  // end tells the frame statistics about such a change.
  bool had_meeting = s.meeting != nullptr;
  app_meet::poll_meeting(app, ctx, frame);
  if (frame.close_requested) {
    close = true;
    // The window's own closing is held back; the close flag lets the main window end the meeting
    // in order.
    frame.cancel_close = true;
  }
  // About 60 frames per second with a meeting, as its tick depends on frames being drawn, and
  // about 17 without one.
  frame.request_repaint_after(had_meeting ? std::chrono::milliseconds(16) : std::chrono::milliseconds(60), app.now());
  auto now = app.now();
  std::optional<base::Clock::time_point> due = frame.repaint_at;
  // The smallest time point stands for an immediate repaint and is turned into the current time,
  // so the statistics get a usable due time.
  if (due && *due == base::Clock::time_point::min()) due = now;
  app_meet::frame_ended(s.frame_times, now, due, had_meeting != (s.meeting != nullptr));
  ui::note_item(app_meet::frame_times_item(s.frame_times));
}

}  // namespace app_frame
