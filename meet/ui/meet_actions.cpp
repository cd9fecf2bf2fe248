/*
 * Carries out the user actions that the meeting window has collected. apply_actions walks the list
 * and apply_one dispatches each action by its type, changing the running meeting directly or
 * queuing a command for the signalling side. What has to wait, such as leaving, a refused share or
 * a new control connection, is gathered in an ActionOutcome. after_actions must follow with that
 * same outcome: it shows the notices, sends window commands, starts the connection and leaves
 * last. Slow device work runs on workers that hand their result back through a channel or a locked
 * slot.
 */
#include "meet/ui/meet_actions.hpp"

#include <imgui.h>

#include <cstdio>
#include <system_error>

#include "app/gui_frame.hpp"
#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "host/hostbar.hpp"
#include "base/files.hpp"
#include "host/hostbar_thread.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/control/control.hpp"
#include "meet/media/camera.hpp"
#include "meet/media/share.hpp"
#include "meet/signal/calls.hpp"
#include "meet/ui/meet_control_side.hpp"
#include "meet/ui/meet_events.hpp"
#include "meet/ui/prejoin_devices.hpp"
#include "meet/ui/running_screen.hpp"

namespace app_meetrun {

namespace mw = meetwindow;
using app_meet::MeetScreen;

namespace {

// There is one slot for notices, so a later toast in the same frame replaces an earlier one.
void toast(app_core::App& app, MeetScreen& s, std::string text) { s.meeting_error = app_meet::Toast{std::move(text), app.now()}; }

// Without a meeting or a signalling connection the command is dropped silently, and a failed send
// is ignored as well. The lobby and host helpers below make the same check.
void send(MeetScreen& s, meetsig::SigCommand c) {
  if (s.meeting && s.meeting->rt.sig) (void)s.meeting->rt.sig->commands.send(std::move(c));
}
void lobby(MeetScreen& s, std::string_view action, std::optional<uint64_t> peer) {
  if (s.meeting && s.meeting->rt.sig) meetsig::send_lobby_command(s.meeting->rt.sig->commands, action, peer);
}
void host(MeetScreen& s, std::string_view action, std::optional<uint64_t> peer) {
  if (s.meeting && s.meeting->rt.sig) meetsig::send_host_command(s.meeting->rt.sig->commands, action, peer);
}

// Writes a settings file (folder made when missing); the error text when it failed.
std::optional<std::string> save_setting(const std::filesystem::path& path, std::string_view text) {
  // The folder has to exist before the file is written, and a failure there ends the function
  // without trying to write.
  if (auto st = base::create_dirs(path.parent_path()); !st) return st.error().text();
  if (auto st = base::write_file_atomic(path, text); !st) return st.error().text();
  return std::nullopt;
}

// Goes to stderr for diagnosis; the user sees no notice, and the caller carries on.
void note_error(const char* prefix, const std::string& text) {
  std::string line = prefix + text + "\n";
  std::fputs(line.c_str(), stderr);
}

// The new engine starts on a worker, never on the window's thread; the frame takes it.
void switch_audio(app_core::App& app, MeetScreen& s) {
  auto mic = app_meet::chosen_name(s.microphones, s.mic_choice);
  auto spk = app_meet::chosen_name(s.speakers, s.speaker_choice);
  // On false nothing is started and the receiver of an earlier switch stays in place. The meeting
  // is dereferenced unchecked here, which relies on the check in apply_actions.
  if (!meetui::choose_audio_devices(s.meeting->rt, mic, spk)) return;
  auto [tx, rx] = base::channel<Result<std::unique_ptr<meetui::MeetAudioEngine>>>();
  auto repaint = app_meet::repaint_handle(app);
  (void)app_meet::spawn(app, "meet-audio", [tx, mic, spk, repaint]() mutable {
    // The result is sent and the sender released before the repaint is requested, so the frame
    // woken by it finds the engine waiting.
    tx.send(meetui::start_audio(mic, spk));
    tx = {};
    if (repaint) repaint();
  });
  // Replaces the receiver of an earlier switch, so when devices are changed twice in a row the
  // engine from the latest start is the one picked up here.
  s.audio_switch = std::move(rx);
}

// The visitor is instantiated for each action type and keeps one branch of the chain. A return
// inside it ends just this action, and the rest of the list still runs. A type without a branch
// compiles and does nothing, so a new action needs its own branch. The caller must make sure that
// s.meeting is set.
void apply_one(app_core::App& app, MeetScreen& s, const meet::MyMeeting& info, const mw::MeetUiAction& a,
               ActionOutcome& out) {
  auto& m = *s.meeting;
  auto& rt = m.rt;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        namespace act = mw::act;
        if constexpr (std::is_same_v<T, act::SetMuted>) {
          // The mute state lives in several places: the runtime value, which later settings calls
          // pass on to the engine, the flag of the connection, the engine itself and the message
          // to the others. Each of the last three may be missing, so each is checked on its own.
          rt.mic_muted = v.muted;
          if (m.rtc && m.rtc->voice_muted) m.rtc->voice_muted->store(v.muted);
          if (rt.audio) rt.audio->set_mic_muted(v.muted);
          if (rt.sig) meetsig::send_mute(rt.sig->commands, "audio", v.muted);
        } else if constexpr (std::is_same_v<T, act::SetCamera>) {
          meetui::start_camera(rt, v.on, true);
        } else if constexpr (std::is_same_v<T, act::SetSharing>) {
          auto n = meetschirm::share_refused_notice(rt, v.on, meetschirm::SourceKind::Monitor, 0);
          if (n) out.refused_share = std::move(n);
        } else if constexpr (std::is_same_v<T, act::RaiseHand>) {
          // Set at once, so the window shows the hand without waiting for an answer.
          s.hand_up = v.raised;
          send(s, meetsig::cmd::Hand{v.raised});
        } else if constexpr (std::is_same_v<T, act::AllowControl>) {
          meetui::allow_control(rt, v.on);
        } else if constexpr (std::is_same_v<T, act::Leave>) {
          out.leave = true;
        } else if constexpr (std::is_same_v<T, act::EndForAll>) {
          // The command is queued while the signalling connection still exists; the leaving itself
          // waits for after_actions.
          host(s, "end", std::nullopt);
          out.leave = true;
        } else if constexpr (std::is_same_v<T, act::MuteAll>) {
          host(s, "mute-all", std::nullopt);
        } else if constexpr (std::is_same_v<T, act::SendChat>) {
          std::string text(base::trim(v.text));
          // A message of nothing but spaces is neither sent nor listed as unconfirmed.
          if (text.empty()) return;
          if (rt.sig) meetsig::send_chat(rt.sig->commands, text);
          // Stored trimmed, exactly as sent, together with the time.
          rt.chat_unconfirmed.emplace_back(text, app.now());
        } else if constexpr (std::is_same_v<T, act::Typing>) {
          send(s, meetsig::cmd::Typing{v.on});
        } else if constexpr (std::is_same_v<T, act::Admit>) {
          lobby(s, "admit", v.number);
        } else if constexpr (std::is_same_v<T, act::Deny>) {
          lobby(s, "deny", v.number);
        } else if constexpr (std::is_same_v<T, act::AdmitAll>) {
          lobby(s, "admit-all", std::nullopt);
        } else if constexpr (std::is_same_v<T, act::SetWaitingRoom>) {
          lobby(s, v.on ? "on" : "off", std::nullopt);
        } else if constexpr (std::is_same_v<T, act::MuteParticipant>) {
          host(s, "mute", v.number);
        } else if constexpr (std::is_same_v<T, act::Kick>) {
          host(s, "kick", v.number);
        } else if constexpr (std::is_same_v<T, act::ControlNow>) {
          // Recorded here and connected in after_actions. A later action of this type in the same
          // list replaces it.
          out.control_now = std::pair{v.vnid, v.name};
        } else if constexpr (std::is_same_v<T, act::CopyInvitation>) {
          if (clipboard().write && s.svc.invitation_text) clipboard().write(s.svc.invitation_text(info));
          toast(app, s, std::string(i18n::tr("meet.toast_copied")));
        } else if constexpr (std::is_same_v<T, act::ChooseCamera>) {
          s.camera_choice = v.index;
          auto wanted = app_meet::chosen_name(s.cameras, v.index);
          // Choosing the device already in use must not interrupt the picture. With the camera
          // off, the name is just stored for the next start.
          if (wanted == rt.camera_id) return;
          rt.camera_id = wanted;
          if (!rt.camera_on) return;
          // With no camera running, or with the avatar in its place, there is nothing to restart
          // in place, so the camera is switched off and on again.
          if (!rt.camera || rt.avatar_mode) {
            meetui::start_camera(rt, false, true);
            meetui::start_camera(rt, true, true);
          } else {
            meetui::restart_camera(rt, "device");
          }
        } else if constexpr (std::is_same_v<T, act::ChooseMicrophone>) {
          s.mic_choice = v.index;
          switch_audio(app, s);
        } else if constexpr (std::is_same_v<T, act::ChooseSpeaker>) {
          s.speaker_choice = v.index;
          switch_audio(app, s);
        } else if constexpr (std::is_same_v<T, act::RescanDevices>) {
          // Flag and stored lists are cleared before the worker starts; clearing them afterwards
          // could wipe its result.
          s.device_lists_taken = false;
          {
            std::lock_guard lk(s.device_slot->mu);
            s.device_slot->lists.reset();
          }
          // The worker gets its own copies of these three and does not reach into the screen
          // state.
          auto slot = s.device_slot;
          auto enumerate = s.svc.enumerate_devices;
          auto repaint = app_meet::repaint_handle(app);
          app_meet::spawn(app, "meet-devices", [slot, enumerate, repaint] {
            // Enumerating can take long and runs without the lock, which is held just for moving
            // the result. Without an enumerator, empty lists are delivered.
            app_meet::DeviceLists lists = enumerate ? enumerate() : app_meet::DeviceLists{};
            {
              std::lock_guard lk(slot->mu);
              slot->lists = std::move(lists);
            }
            if (repaint) repaint();
          });
        } else if constexpr (std::is_same_v<T, act::ShareScreen>) {
          auto n = meetschirm::share_refused_notice(rt, true, meetschirm::SourceKind::Monitor, v.index);
          if (n) out.refused_share = std::move(n);
        } else if constexpr (std::is_same_v<T, act::ShareWindow>) {
          auto n = meetschirm::share_refused_notice(rt, true, meetschirm::SourceKind::Window, v.handle);
          if (n) out.refused_share = std::move(n);
        } else if constexpr (std::is_same_v<T, act::SetShareFrame>) {
          rt.show_share_frame = v.shown;
          // Showing the frame deletes this file and hiding it writes one. The error_code overload
          // keeps a failed delete from throwing.
          auto path = meetui::frame_off_path();
          if (v.shown) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
          } else {
            (void)save_setting(path, "1");
            // A frame that is open now is closed immediately, before its handle is released and
            // the flag cleared.
            if (rt.share_frame_handle) rt.share_frame_handle->close();
            rt.share_frame_handle.reset();
            rt.share_frame_shown = false;
          }
        } else if constexpr (std::is_same_v<T, act::SetNoiseGate>) {
          rt.gate_on = v.on;
          // The cap at 100 matches the one in gate_threshold_fraction, so meter and engine work
          // with the same strength.
          rt.gate_strength = std::min<uint8_t>(v.level, 100);
          if (rt.audio) rt.audio->apply_settings(rt.mic_muted, rt.gate_on, rt.gate_strength);
        } else if constexpr (std::is_same_v<T, act::SetEchoMode>) {
          // The range check also protects the enum conversion and the index into kSelector below.
          // Choosing the current mode again neither writes the file nor touches the engine.
          if (v.mode > 3 || v.mode == uint8_t(rt.echo_mode)) return;
          rt.echo_mode = meetui::EchoMode(v.mode);
          // A failed save is only noted; the mode still applies to the running meeting.
          if (auto e = save_setting(meetui::echo_mode_path(), echo_mode_word(v.mode)))
            note_error("meetaudio: echo mode not saved: ", *e);
          // The selector names webrtc and the own canceller the other way round.
          static constexpr uint8_t kSelector[] = {0, 1, 3, 2};
          if (rt.audio) rt.audio->set_canceller(kSelector[v.mode]);
        } else if constexpr (std::is_same_v<T, act::SetVideoQuality>) {
          if (v.quality > 3 || v.quality == rt.video_quality_setting) return;
          rt.video_quality_setting = v.quality;
          if (auto e = save_setting(meetvideo::quality_path(), video_quality_word(v.quality)))
            note_error("meet: video quality not saved: ", *e);
          // Automatic is stored as the setting, but leaves the preset in use as it is.
          if (v.quality == 0) return;
          // Settings 1 to 3 become presets 0 to 2, so "high", setting 3, is preset 2.
          uint8_t preset = uint8_t(v.quality - 1);
          if (preset == rt.video_quality) return;
          rt.video_quality = preset;
          // An unchanged preset has returned above, so the picture is interrupted only for a real
          // change, and not while the avatar is shown.
          if (rt.camera && !rt.avatar_mode) meetui::restart_camera(rt, "level");
        } else if constexpr (std::is_same_v<T, act::SetAvatar>) {
          meetui::set_camera_off(rt, v.on);
        } else if constexpr (std::is_same_v<T, act::SetAvatarLook>) {
          rt.avatar_look = v.look.bytes();
        } else if constexpr (std::is_same_v<T, act::ChooseBackground>) {
          // Kept in memory, in the settings file and, signed in, on the relay.
          if (s.svc.choose_background) s.svc.choose_background(v.choice);
        } else if constexpr (std::is_same_v<T, act::RequestControl>) {
          meetui::request_control_sharer(m);
        } else if constexpr (std::is_same_v<T, act::RequestControlOf>) {
          meetui::request_control_of(m, v.number);
        } else if constexpr (std::is_same_v<T, act::AnswerControl>) {
          meetui::grant_control(rt, v.number, v.allow);
        } else if constexpr (std::is_same_v<T, act::RevokeControl>) {
          // The optional is split into a flag and a value: without a number the flag is false and
          // the 0 is a filler.
          meetui::revoke_control(rt, v.number.has_value(), v.number.value_or(0));
        } else if constexpr (std::is_same_v<T, act::ControlInput>) {
          meetui::send_control_event(m, v.events);
        } else if constexpr (std::is_same_v<T, act::StopControlling>) {
          meetui::stop_controlling(m, true, std::nullopt);
        } else if constexpr (std::is_same_v<T, act::SendClipboard>) {
          std::optional<std::string> text = clipboard().read ? clipboard().read() : std::nullopt;
          // Cut to the limit by characters and not bytes, so no multi-byte character is split. A
          // missing text and an empty one both end in the notice below.
          std::string cut = text ? first_chars(*text, kClipboardChars) : std::string();
          if (cut.empty()) {
            toast(app, s, std::string(i18n::tr_literal("Die Zwischenablage enthält keinen Text")));
            return;
          }
          nlohmann::json ev{{"t", "Clipboard"}, {"text", cut}};
          // Clipboard text may contain invalid UTF-8, on which dump throws by default. The replace
          // handler substitutes those bytes instead.
          meetui::send_control_event(m, {ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
          toast(app, s, std::string(i18n::tr_literal("Zwischenablage gesendet")));
        } else if constexpr (std::is_same_v<T, act::SetFullscreen>) {
          s.ui.full_size = v.on;
          s.ui.fullscreen = v.on;
          // The flags above change at once, but the window command needs the frame and waits for
          // after_actions. With window commands off, just the flags change.
          if (!s.window_commands_off) s.pending_fullscreen = v.on;
        }
      },
      a);
}

}  // namespace

ClipboardAccess& clipboard() {
  // Returned by mutable reference, so both functions can be replaced or left empty; callers test
  // them before use. The defaults check for an ImGui context first, because ImGui's clipboard
  // functions need one.
  static ClipboardAccess c{[]() -> std::optional<std::string> {
                             if (!ImGui::GetCurrentContext()) return std::nullopt;
                             const char* t = ImGui::GetClipboardText();
                             if (!t) return std::nullopt;
                             // Copied, because the buffer belongs to ImGui.
                             return std::string(t);
                           },
                           [](const std::string& text) {
                             if (ImGui::GetCurrentContext()) ImGui::SetClipboardText(text.c_str());
                           }};
  return c;
}

// These words are written to the settings file, so changing one affects files already saved. Mode
// 0 and unknown values give "auto".
std::string_view echo_mode_word(uint8_t mode) {
  switch (mode) {
    case 1: return "windows";
    case 2: return "webrtc";
    case 3: return "brenvik";
    default: return "auto";
  }
}

std::string_view video_quality_word(uint8_t q) {
  switch (q) {
    case 1: return "low";
    case 2: return "medium";
    case 3: return "high";
    default: return "auto";
  }
}

// Counts characters by their lead bytes without checking the bytes that follow. For "aé€" and a
// limit of 2 the result is the first 1 + 2 = 3 bytes.
std::string first_chars(std::string_view text, size_t max) {
  size_t count = 0, i = 0;
  while (i < text.size() && count < max) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A stray continuation byte or an invalid lead byte counts as one character of one byte, so
    // the loop moves forward on any input.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text would otherwise move the index past it.
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

ActionOutcome apply_actions(app_core::App& app, MeetScreen& s, const meet::MyMeeting& info,
                            const mw::MeetActions& actions, main::Frame& frame) {
  (void)frame;
  ActionOutcome out;
  for (const auto& a : actions) {
    // Tested before each action and not once, because apply_one dereferences the meeting and the
    // actions before it may have changed the state.
    if (!s.meeting) break;
    apply_one(app, s, info, a, out);
  }
  return out;
}

// The order matters for the notices: a refused share comes first, received clipboard text next and
// the start of control last, and each replaces the one before. vr, when given, takes precedence
// over a control request from the action list.
void after_actions(app_core::App& app, MeetScreen& s, ActionOutcome& out,
                   std::optional<meetui::ViewerRequest> vr, main::Frame& frame) {
  if (out.refused_share) toast(app, s, *out.refused_share);
  if (s.meeting && s.meeting->controlling && s.meeting->controlling->clipboard) {
    // Moved out and reset, so the text is taken over once and not again in the next frame.
    std::string text = std::move(*s.meeting->controlling->clipboard);
    s.meeting->controlling->clipboard.reset();
    if (clipboard().write) clipboard().write(text);
    toast(app, s, std::string(i18n::tr_literal("Zwischenablage vom gesteuerten PC erhalten")));
  }
  if (s.pending_fullscreen) {
    frame.send(*s.pending_fullscreen ? main::ViewportCommand::Fullscreen : main::ViewportCommand::Windowed);
    // Reset after sending, so the command is not repeated with every frame.
    s.pending_fullscreen.reset();
  }
  fullscreen_end(s, frame);
  // Skipped when leaving, since leave_meeting is called at the end of this function.
  if (!out.leave) window_changes_around_sharing(app, s, frame);
  auto status_for = [](const std::string& vnid) {
    std::string t(i18n::tr("link.control"));
    if (auto at = t.find("{}"); at != std::string::npos) t.replace(at, 2, partners::format_id(vnid));
    return t;
  };
  if (vr) {
    app.set_status(status_for(vr->vnid));
    toast(app, s, i18n::tr_fmt("Steuere {}", vr->label));
    // A connection to the own id is not attempted; the status line says so instead, replacing the
    // one just set.
    if (app.is_own_id(vr->vnid)) {
      app.set_status(std::string(i18n::tr("start.self")));
    } else {
      // This path already holds a ticket for the target, while the branch below connects by id
      // alone.
      app.connect_with_ticket(vr->vnid, vr->ticket);
    }
  } else if (out.control_now) {
    app.set_status(status_for(out.control_now->first));
    toast(app, s, i18n::tr_fmt("Steuere {}", out.control_now->second));
    app.connect_to_id(out.control_now->first);
  }
  // Comes last, because the steps above still read the meeting and its control session.
  if (out.leave) leave_meeting(app, s, frame);
}

}  // namespace app_meetrun
