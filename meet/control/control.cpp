#include "meet/control/control.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/config_dir.hpp"
#include "app/i18n.hpp"
#include "app/json_access.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "host/host_log.hpp"
#include "host/hostbar.hpp"
#include "base/text_format.hpp"
#include "meet/control/hooks.hpp"
#include "meet/control/ticket_seal.hpp"
#include "meet/media/share.hpp"
#include "meet/signal/calls.hpp"
#include "security/meet_ticket.hpp"

namespace meetui {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr char kNoNumber[] = "Keine Vantora-Nummer - Steuerung nicht freigebbar";

meetsig::State room_state(const MeetRuntime& rt) {
  return rt.sig ? meetsig::snapshot_state(rt.sig->state) : meetsig::State{};
}

void queue_raw(MeetRuntime& rt, const json& j) {
  if (rt.sig) rt.sig->commands.send(meetsig::cmd::Raw{j.dump()});
}

void notice(MeetRuntime& rt, std::string text) { rt.notices.emplace_back(0, std::move(text)); }

base::Clock& clock_of(const MeetRuntime& rt) {
  const auto& h = hooks_of(rt);
  return h.clock ? *h.clock : *base::system_clock();
}

void write_control_end(const std::string& fp) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const json j{{"at", secs > 0 ? static_cast<uint64_t>(secs) : 0}, {"fp", fp}};
  (void)base::write_file_atomic(control_end_path(), j.dump(), base::WriteOptions{.create_parents = true});
}

// Ends a host session of this process that was opened with the grant; false when none runs.
bool end_live_session(const std::string& fp) {
  bool found = false;
  for (const auto& s : hostbar::sessions()) {
    if (s.fp != fp) continue;
    hostbar::end_session(s.id);
    found = true;
  }
  return found;
}

bool has_digit(const std::string& s) { return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); }

GrantOutcome viewer_path(MeetRuntime& rt, uint64_t participant, const std::string& reason, const std::string& label) {
  hostside::log_capture(base::fmt(
      "meeting control: in-meeting control for participant {} not possible ({}) - viewer path", participant, reason));
  if (!has_digit(rt.own_number)) {
    rt.status_text = std::string(i18n::tr_literal(kNoNumber));
    queue_raw(rt, json{{"t", "control-answer"}, {"peer", participant}, {"grant", false}, {"vnid", ""}, {"ticket", ""}});
    return {false, "", "no device number of its own for the viewer path (" + reason + ")"};
  }
  const std::string token = meetticket::create_ticket(label);
  if (rt.sig)
    meetsig::send_control_answer(rt.sig->commands, participant, true, rt.own_number,
                                 ticket_field(rt, participant, token));
  std::optional<std::string> old;
  {
    std::lock_guard lk(rt.grants->mu);
    old = meetcontrol::set_grant(rt.grants->list, participant, meetticket::ticket_digest(token), clock_of(rt).now());
  }
  if (old) meetticket::remove(*old);
  notice(rt, i18n::tr_fmt("{} darf jetzt steuern - die Verbindung kommt gleich, ohne weitere Nachfrage", label));
  return {true, "viewer", reason};
}

}  // namespace

bool test_screen_enabled() {
  const char* v = std::getenv("VN_RTC_TEST_SCREEN");
  return v && std::string_view(v) == "1";
}

std::filesystem::path control_end_path() { return app_settings::config_dir() / "control_end.json"; }

std::string participant_label(const meetsig::State& state, uint64_t participant) {
  if (participant == state.ich) return std::string(i18n::tr_literal("Du"));
  for (const auto& p : state.leute)
    if (p.id == participant && !p.name.empty()) return p.name;
  std::string out = "#";
  out += std::to_string(participant);
  return out;
}

std::optional<std::string> no_control_reason(const meetsig::State& state, uint64_t participant) {
  const bool enabled = main::rtc_controller_enabled();
  const auto it = std::find_if(state.leute.begin(), state.leute.end(),
                               [&](const meetsig::Participant& p) { return p.id == participant; });
  const std::string no_offer = "the participant's PC does not offer remote control on request";
  if (it == state.leute.end() && enabled) return no_offer;
  if (!enabled) return std::string("in-meeting control switched off on this PC (VN_RTC_CONTROLLER=0)");
  if (!it->steuerbar) return no_offer;
  if (!it->rtc_control)
    return std::string("the participant's program has no in-meeting control (older version or not Windows)");
  if (!state.server_rtc) return std::string("the meeting server does not forward control events (older server)");
  return std::nullopt;
}

std::string ticket_field(const MeetRuntime& rt, uint64_t controller, const std::string& token) {
  return meetcontrol::ticket_for_wire(rt.meeting_key, room_state(rt).ich, controller, token);
}

std::optional<std::string> ticket_from_field(const MeetRuntime& rt, uint64_t granter, const std::string& field) {
  return meetcontrol::ticket_from_wire(rt.meeting_key, granter, room_state(rt).ich, field);
}

GrantOutcome grant_control(MeetRuntime& rt, uint64_t participant, bool allow) {
  std::erase_if(rt.control_requests, [&](const auto& r) { return r.first == participant; });
  rt.control_request_ids.erase(participant);
  if (!allow) {
    queue_raw(rt, json{{"t", "control-answer"}, {"peer", participant}, {"grant", false}, {"vnid", ""}, {"ticket", ""}});
    return {false, "", "refused on this PC"};
  }
  const auto& h = hooks_of(rt);
  auto& clock = clock_of(rt);
  const meetsig::State state = room_state(rt);
  const std::string label = participant_label(state, participant);
  if (!state.server_rtc) return viewer_path(rt, participant, "meeting server without ctl forwarding", label);

  if (rt.inmeeting_control) {
    end_control(rt, true, rt.inmeeting_control->participant, true);
    end_inmeeting_control(rt);
  }
  bool share_started = false;
  if (!test_screen_enabled() && !rt.sharing) {
    meetschirm::start_share(rt, true, meetschirm::SourceKind::Monitor, 0);
    share_started = true;
    if (!rt.sharing) {
      const std::string reason = rt.share_status.empty() ? "screen share could not start" : rt.share_status;
      return viewer_path(rt, participant, reason, label);
    }
  }
  const std::string id = meetcontrol::new_control_id();
  std::optional<std::string> old;
  {
    std::lock_guard lk(rt.grants->mu);
    old = meetcontrol::set_grant(rt.grants->list, participant, id, clock.now());
  }
  if (old) meetticket::remove(*old);
  const uint64_t session = hostbar::session_live(label, id);

  std::optional<meetschirm::Rect> region;
  if (h.source_rect) {
    region = rt.share ? h.source_rect(rt.share->kind, rt.share->target)
                      : h.source_rect(meetschirm::SourceKind::Monitor, 0);
  }
  const bool region_valid = region && meetschirm::rect_usable(*region);

  auto shared = std::make_shared<meetsteuer::ControlShared>();
  meetsig::CommandSender tx = rt.sig ? rt.sig->commands : meetsig::CommandSender();
  meetsteuer::Reply reply = [tx](uint64_t to, const json& ev) {
    if (tx) meetsig::send_ctl_event(tx, to, ev);
  };
  auto handle = h.start_control_input ? h.start_control_input(shared, std::move(reply))
                                      : meetsteuer::ControlInputHandle(base::Sender<meetsig::CtlItem>(), shared);
  if (rt.sig) {
    std::lock_guard lk(rt.sig->state->mu);
    rt.sig->state->state.ctl_sink = handle.sender();
  }
  rt.control_input.reset();
  rt.control_input.emplace(std::move(handle));
  if (region_valid) {
    shared->set_region(region->x, region->y, region->width, region->height);
    hostbar::set_capture_region(region->x, region->y, region->width, region->height);
  }
  shared->allowed = participant;

  InMeetingControl c;
  c.id = id;
  c.next_check = clock.now() + 500ms;
  c.participant = participant;
  c.hostbar_session = session;
  c.region_valid = region_valid;
  if (region_valid) {
    c.x = region->x;
    c.y = region->y;
    c.width = region->width;
    c.height = region->height;
  }
  c.share_started = share_started;
  rt.inmeeting_control = c;

  queue_raw(rt, json{{"t", "control-answer"},
                     {"peer", participant},
                     {"grant", true},
                     {"vnid", rt.own_number},
                     {"ticket", ""},
                     {"rtc", true}});
  hostside::log_capture(base::fmt(
      "meeting control: participant {} controls this PC inside the meeting (screen share{}, input over the meeting "
      "server, no Vantora stream)",
      participant, share_started ? " started for it" : ""));
  notice(rt, i18n::tr_fmt("{} steuert jetzt diesen PC über das Meeting", label));
  return {true, "rtc", ""};
}

void end_control(MeetRuntime& rt, bool only_participant, uint64_t participant, bool send_revoke) {
  std::vector<meetcontrol::Grant> taken;
  {
    std::lock_guard lk(rt.grants->mu);
    taken = meetcontrol::take_grants(rt.grants->list, only_participant, participant);
  }
  for (const auto& g : taken) {
    if (meetcontrol::is_control_id(g.text)) {
      if (rt.inmeeting_control && rt.inmeeting_control->id == g.text) {
        if (rt.control_input) rt.control_input->shared()->allowed = 0;
        hostbar::session_ended(rt.inmeeting_control->hostbar_session);
      }
    } else {
      meetticket::remove(g.text);
      if (!g.text.empty() && !end_live_session(g.text)) write_control_end(g.text);
    }
    if (send_revoke && rt.sig) meetsig::send_control_revoke(rt.sig->commands, g.participant);
  }
}

void end_inmeeting_control(MeetRuntime& rt) {
  if (!rt.inmeeting_control) return;
  if (rt.control_input) rt.control_input->shared()->allowed = 0;
  hostbar::session_ended(rt.inmeeting_control->hostbar_session);
  const InMeetingControl c = *rt.inmeeting_control;
  rt.inmeeting_control.reset();
  hostside::log_capture(base::fmt("meeting control: in-meeting control of participant {} ended", c.participant));
  if (c.share_started && rt.sharing) meetschirm::start_share(rt, false, meetschirm::SourceKind::Monitor, 0);
}

bool control_live(const MeetRuntime& rt) {
  std::lock_guard lk(rt.grants->mu);
  return std::any_of(rt.grants->list.begin(), rt.grants->list.end(), [](const auto& g) { return g.live; });
}

std::vector<std::pair<uint64_t, std::string>> control_holders(const MeetRuntime& rt) {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lk(rt.grants->mu);
    for (const auto& g : rt.grants->list) ids.push_back(g.participant);
  }
  const meetsig::State state = room_state(rt);
  std::vector<std::pair<uint64_t, std::string>> out;
  for (uint64_t id : ids) out.emplace_back(id, participant_label(state, id));
  return out;
}

void revoke_control(MeetRuntime& rt, bool only_participant, uint64_t participant) {
  end_control(rt, only_participant, participant, true);
  notice(rt, std::string(i18n::tr_literal("Steuerungsfreigabe zurückgenommen")));
}

void allow_control(MeetRuntime& rt, bool on) {
  if (!on) {
    rt.offers_control = false;
    if (rt.sig) rt.sig->commands.send(meetsig::cmd::Remote{false, rt.own_number});
    return;
  }
  if (!has_digit(rt.own_number)) {
    rt.status_text = std::string(i18n::tr_literal(kNoNumber));
    return;
  }
  rt.offers_control = true;
  if (rt.sig) rt.sig->commands.send(meetsig::cmd::Remote{true, rt.own_number});
  notice(rt, std::string(i18n::tr_literal("Du erlaubst jetzt Fernsteuerung")));
}

void request_control(MeetRuntime& rt, uint64_t participant) {
  rt.request_pending = true;
  const meetsig::State state = room_state(rt);
  if (auto reason = no_control_reason(state, participant)) {
    hostside::log_capture(base::fmt(
        "meeting control: asking participant {} for control on the viewer path ({})", participant, *reason));
    queue_raw(rt, json{{"t", "control-request"}, {"peer", participant}});
  } else {
    hostside::log_capture(
        base::fmt("meeting control: asking participant {} for control inside the meeting", participant));
    rt.rtc_request_pending = true;
    queue_raw(rt, json{{"t", "control-request"}, {"peer", participant}, {"rtc", true}});
  }
  notice(rt, i18n::tr_fmt("Du hast {} um die Fernsteuerung gebeten", participant_label(state, participant)));
}

void stop_controlling(MeetRuntime& rt, bool by_us, std::optional<std::string> reason) {
  const uint64_t target = std::exchange(rt.control_target, 0);
  if (target == 0) return;
  const meetsig::State state = room_state(rt);
  if (by_us && rt.sig) {
    meetsig::send_ctl_event(rt.sig->commands, target, json{{"t", "Special"}, {"code", 6}});
    meetsig::send_ctl_event(rt.sig->commands, target, json{{"t", "bye"}});
    meetsig::send_control_revoke(rt.sig->commands, target);
  }
  if (rt.sig) set_control_target(rt.sig->state, 0);
  rt.control_target_note.clear();
  hostside::log_capture(base::fmt("meeting control: in-meeting control of participant {} ended ({})", target,
                                      by_us ? "by us" : "by the other side"));
  notice(rt, reason ? std::move(*reason) : i18n::tr_fmt("Fernsteuerung von {} beendet", participant_label(state, target)));
}

}  // namespace meetui
