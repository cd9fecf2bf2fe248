/*
 * Runs remote control between two meeting participants, on the controlled PC and on the
 * controlling one. Control goes either inside the meeting, with small JSON events over the
 * signalling link, or through a separate viewer opened with a one-time code. An accepted inside
 * request sets m.controlling and sends hello; if the screen picture stays away, picture_watchdog
 * asks for the fallback, the other side's inbox makes a code, and on_fern_ctl turns it into
 * m.viewer_request. controlled_step and grant_review withdraw rights whose session, share or code
 * is gone. The grant list is touched only under rt.grants->mu.
 */
#include "meet/ui/meet_control_side.hpp"

#include <algorithm>
#include <cstdio>

#include "app/i18n.hpp"
#include "app/json_access.hpp"
#include "base/json.hpp"
#include "host/host_log.hpp"
#include "host/hostbar.hpp"
#include "host/hostbar_registry.hpp"
#include "base/text_format.hpp"
#include "media/bgeffect/campipe.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "meet/control/control.hpp"
#include "meet/control/grants.hpp"
#include "meet/control/hooks.hpp"
#include "meet/media/share.hpp"
#include "meet/media/sounds.hpp"
#include "meet/signal/calls.hpp"
#include "meet/ui/meet_events.hpp"
#include "security/meet_ticket.hpp"

namespace meetui {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kReviewEvery = 250ms;
// How long a grant never seen live may match no stored ticket before it is dropped. It also covers
// a grant added while the review reads the tickets without the lock.
constexpr auto kCodeGrace = 3s;
// Counts only for grants that have not gone live; a live one has no age limit.
constexpr auto kGrantLife = 190s;
constexpr auto kRectEvery = 500ms;

meetsig::State room(const MeetRuntime& rt) { return rt.sig ? meetsig::snapshot_state(rt.sig->state) : meetsig::State{}; }

void notice(MeetRuntime& rt, std::string text) { rt.notices.emplace_back(0, std::move(text)); }

void ctl(MeetRuntime& rt, uint64_t to, json ev) {
  if (rt.sig) meetsig::send_ctl_event(rt.sig->commands, to, std::move(ev));
}

void raw(MeetRuntime& rt, const json& j) {
  if (rt.sig) rt.sig->commands.send(meetsig::cmd::Raw{j.dump()});
}

bool has_digit(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The JSON can come from another participant, so a missing key or a wrong type gives an empty text
// instead of an exception.
std::string text_field(const json& ev, const char* key) {
  const auto it = ev.find(key);
  return it != ev.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The code points of a UTF-8 text; bytes that do not decode are dropped.
template <class F>
void each_code_point(const std::string& s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; 0 marks a byte that cannot start a character, such as a
    // stray continuation byte.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte: for C3 A9 the mask is 0x1F, C3 leaves 3, and 3
    // shifted by 6 bits with 0x29 added makes 0xE9.
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      // Skips just the lead byte, so a good character right behind a broken one survives: in E2 82
      // 41 the first two bytes go and 41 is still delivered.
      ++i;
      continue;
    }
    if (!f(cp, std::string_view(s).substr(i, len))) return;
    i += len;
  }
}

std::string cut_chars(const std::string& text, size_t max) {
  std::string out;
  size_t n = 0;
  each_code_point(text, [&](uint32_t, std::string_view bytes) {
    if (n == max) return false;
    out += bytes;
    ++n;
    return true;
  });
  return out;
}

// Input is shut off before the bar session ends. rt.inmeeting_control stays set, so callers can
// still read the participant from it.
void end_input_and_bar(MeetRuntime& rt) {
  if (rt.control_input) rt.control_input->shared()->allowed = 0;
  if (rt.inmeeting_control) hostbar::session_ended(rt.inmeeting_control->hostbar_session);
}

// Clears an end request the host bar set on an in-meeting control session; true when there was one.
bool take_bar_end_request() {
  for (const auto& s : hostbar::sessions()) {
    if (s.fp.rfind("rtc-", 0) != 0 || !s.end_requested) continue;
    return hostbar::should_end_session(s.id);
  }
  return false;
}

std::optional<meetschirm::Rect> share_source_rect(const MeetRuntime& rt) {
  const auto& h = hooks_of(rt);
  if (!h.source_rect) return std::nullopt;
  if (rt.share) return h.source_rect(rt.share->kind, rt.share->target);
  if (test_screen_enabled()) return h.source_rect(meetschirm::SourceKind::Monitor, 0);
  return std::nullopt;
}

void inbox(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  if (!rt.control_input || !rt.inmeeting_control) return;
  const uint64_t controller = rt.inmeeting_control->participant;
  for (auto& [from, item] : rt.control_input->shared()->take_notices()) {
    // Tested again for each item, because an earlier one may have ended the control; what then
    // remains is dropped.
    if (from != controller || !rt.inmeeting_control) continue;
    if (std::holds_alternative<meetsteuer::notice::Hello>(item)) {
      json ready{{"t", "ready"}, {"w", 0}, {"h", 0}, {"src", ""}};
      if (rt.sharing && rt.share) ready = {{"t", "ready"}, {"w", rt.share->width}, {"h", rt.share->height},
                                           {"src", rt.share->description}};
      ctl(rt, controller, std::move(ready));
    } else if (auto* f = std::get_if<meetsteuer::notice::Fallback>(&item)) {
      hostside::log_capture(base::fmt("meeting control: participant {} falls back to the viewer ({})", controller,
                                      f->why.empty() ? std::string("no reason given") : f->why));
      // The viewer reaches this PC by its number, so without one no code is made; the controller
      // gets the reason and the control is revoked.
      if (!has_digit(rt.own_number)) {
        ctl(rt, controller, json{{"t", "ende"}, {"why", "keine-nummer"}});
        if (rt.sig) meetsig::send_control_revoke(rt.sig->commands, controller);
        continue;
      }
      const std::string code = meetticket::create_ticket(participant_label(room(rt), controller), *m.clock);
      std::optional<std::string> old;
      {
        // The grant keeps the code's digest and not the code; grant_review later compares it with
        // the digests of the stored tickets.
        std::lock_guard lk(rt.grants->mu);
        old = meetcontrol::set_grant(rt.grants->list, controller, meetticket::ticket_digest(code), m.clock->now());
      }
      // A replaced grant that was a ticket, not an in-meeting control, has its old ticket removed,
      // so the earlier code does not live on beside the new one.
      if (old && !meetcontrol::is_control_id(*old)) meetticket::remove(*old, *m.clock);
      // Sealed to the controller under the meeting key when there is one; never logged.
      ctl(rt, controller, json{{"t", "ticket"}, {"vnid", rt.own_number}, {"ticket", ticket_field(rt, controller, code)}});
    } else if (std::holds_alternative<meetsteuer::notice::Bye>(item)) {
      hostside::log_capture("meeting control: ended by the controller");
      end_control(rt, true, controller, false);
      end_inmeeting_control(rt);
    }
  }
}

// Clears the three places that hold the controlled participant. It tells neither the user nor the
// other PC; callers that need that do it themselves, before the id is lost.
void end_our_control_quietly(RunningMeeting& m) {
  m.controlling.reset();
  m.rt.control_target = 0;
  m.rt.control_target_note.clear();
  if (m.rt.sig) set_control_target(m.rt.sig->state, 0);
}

}  // namespace

// Control characters are dropped before counting, so they use up none of max: the letter a, a line
// feed and b with max 2 give ab.
std::string clean_text(const std::string& text, size_t max) {
  std::string out;
  size_t n = 0;
  each_code_point(text, [&](uint32_t cp, std::string_view bytes) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (n == max) return false;
    out += bytes;
    ++n;
    return true;
  });
  return out;
}

std::vector<std::string> live_grants() {
  std::vector<std::string> out;
  // While the host bar has a live session, its list is the whole answer and the service's
  // published state is not read.
  if (hostbar::any_session_live()) {
    for (const auto& s : hostbar::sessions())
      if (!s.fp.empty()) out.push_back(s.fp);
    return out;
  }
  // Sessions hosted by the service are known from its published state.
  if (auto fp = hostbar::live_grant_fp(); fp && !fp->empty()) out.push_back(*fp);
  return out;
}

void send_control_event(RunningMeeting& m, const std::vector<std::string>& events) {
  if (!m.controlling) return;
  for (const auto& text : events) {
    json ev = json::parse(text, nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) continue;
    ctl(m.rt, m.controlling->participant, std::move(ev));
  }
}

void stop_controlling(RunningMeeting& m, bool by_us, std::optional<std::string> notice_text) {
  if (!m.controlling) {
    if (m.rt.control_target != 0) meetui::stop_controlling(m.rt, by_us, std::move(notice_text));
    return;
  }
  m.rt.control_target = m.controlling->participant;
  if (!notice_text) notice_text = i18n::tr_fmt("Fernsteuerung von {} beendet", m.controlling->label);
  meetui::stop_controlling(m.rt, by_us, std::move(notice_text));
  m.controlling.reset();
}

void request_control_of(RunningMeeting& m, uint64_t participant) {
  // Remembered so that on_control_answered takes an answer from this participant and no other.
  m.request_asked = participant;
  request_control(m.rt, participant);
}

void request_control_sharer(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  rt.request_pending = true;
  const meetsig::State st = room(rt);
  std::optional<uint64_t> sharer;
  for (const auto& [who, picture] : m.screen_rx.pictures)
    if (who != st.ich) {
      sharer = who;
      break;
    }
  m.request_asked = sharer;
  if (sharer) {
    // A reason against in-meeting control sends the request down the viewer path. Otherwise
    // rtc_request_pending records that the inside path was asked for, which on_control_answered
    // uses for its log.
    if (auto reason = no_control_reason(st, *sharer)) {
      hostside::log_capture(base::fmt("meeting control: asking the sharer on the viewer path ({})", *reason));
      raw(rt, json{{"t", "control-request"}});
    } else {
      rt.rtc_request_pending = true;
      if (rt.sig) meetsig::send_control_request(rt.sig->commands, std::nullopt);
    }
  } else {
    raw(rt, json{{"t", "control-request"}});
  }
  notice(rt, std::string(i18n::tr_literal("Du hast um die Steuerung gebeten")));
}

void controlled_step(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  if (!rt.inmeeting_control) return;
  if (take_bar_end_request()) {
    hostside::log_capture("meeting control: ended by the person at this PC (host bar)");
    end_input_and_bar(rt);
  }
  // Ended here (host bar, withdrawn grant, share stopped): the controller hears it, or it
  // would go on showing a live control whose input this PC refuses.
  const uint64_t controller = rt.inmeeting_control->participant;
  // The session list decides whether control still stands: once the id is missing from it, the
  // control is closed here and the controller is told.
  const auto live = live_grants();
  if (std::find(live.begin(), live.end(), rt.inmeeting_control->id) == live.end()) {
    end_inmeeting_control(rt);
    ctl(rt, controller, json{{"t", "ende"}, {"why", "beendet"}});
    return;
  }
  if (!rt.sharing && !test_screen_enabled()) {
    hostside::log_capture("meeting control: screen share stopped - control ends");
    end_input_and_bar(rt);
    end_inmeeting_control(rt);
    ctl(rt, controller, json{{"t", "ende"}, {"why", "kein-bildschirm"}});
    return;
  }
  const auto now = m.clock->now();
  InMeetingControl& c = *rt.inmeeting_control;
  if (now >= c.next_check) {
    c.next_check = now + kRectEvery;
    const auto r = share_source_rect(rt);
    const bool valid = r && meetschirm::rect_usable(*r);
    // The region is passed on only when it moved or changed size, or when the previous check found
    // none.
    if (valid && (!c.region_valid || c.x != r->x || c.y != r->y || c.width != r->width || c.height != r->height)) {
      if (rt.control_input) rt.control_input->shared()->set_region(r->x, r->y, r->width, r->height);
      hostbar::set_capture_region(r->x, r->y, r->width, r->height);
    }
    // An unusable rectangle keeps the old numbers but clears the flag, so the next good one is
    // sent even if it is the same.
    c.region_valid = valid;
    if (valid) {
      c.x = r->x;
      c.y = r->y;
      c.width = r->width;
      c.height = r->height;
    }
  }
  // Comes last, since a notice can end the control; c must not be used after this call.
  inbox(m);
}

void picture_watchdog(RunningMeeting& m) {
  if (!m.controlling) return;
  ControlTarget& c = *m.controlling;
  const auto now = m.clock->now();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.started_at);
  // Latched: once one picture has come, a later gap in the share does not start the fallback.
  if (!c.picture_seen && m.screen_rx.pictures.count(c.participant)) {
    c.picture_seen = true;
    hostside::log_capture(base::fmt("meeting control: picture of participant {} arrived after {} ms", c.participant,
                                    static_cast<int64_t>(waited.count())));
  }
  if (c.picture_seen || c.picture_missing_reported || waited < main::rtc_picture_interval()) return;
  c.picture_missing_reported = true;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(waited.count()) / 1000.0);
  hostside::log_capture(base::fmt(
      "meeting control: no picture of participant {} within {} s - asking for the viewer path (one-time code)",
      c.participant, std::string(secs)));
  notice(m.rt, i18n::tr_fmt("Das Bild von {} kommt nicht an - wechsle zur Fernsteuerung im eigenen Fenster", c.label));
  // This only asks: m.controlling stays until on_fern_ctl gets the ticket or an ende event, or the
  // control is stopped here.
  ctl(m.rt, c.participant, json{{"t", "fallback"}, {"why", "kein-bild"}});
}

void grant_review(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  const auto now = m.clock->now();
  if (m.next_grant_review && now < *m.next_grant_review) return;
  bool unseen = false;
  {
    std::lock_guard lk(rt.grants->mu);
    // Returns without moving next_grant_review, so a grant added later does not wait a full
    // interval for its first review.
    if (rt.grants->list.empty()) return;
    unseen = std::any_of(rt.grants->list.begin(), rt.grants->list.end(), [](const auto& g) { return !g.live; });
  }
  m.next_grant_review = now + kReviewEvery;
  const auto live = live_grants();
  std::vector<std::string> stored;
  // Tickets matter only for grants not yet live, so otherwise they are not loaded. The lock is not
  // held while they are read.
  if (unseen)
    for (const auto& t : meetticket::load_tickets(*m.clock)) stored.push_back(meetticket::ticket_digest(t.t));
  auto among = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };

  std::vector<std::pair<meetcontrol::Grant, bool>> gone;  // grant, expired
  {
    std::lock_guard lk(rt.grants->mu);
    std::vector<meetcontrol::Grant> kept;
    // Each grant ends up in kept or gone. Once it has been live, it goes as soon as its session
    // does; before that a stored ticket keeps it, up to kGrantLife.
    for (auto& g : rt.grants->list) {
      if (among(live, g.text)) {
        g.live = true;
        kept.push_back(std::move(g));
        continue;
      }
      if (g.live) {
        gone.emplace_back(std::move(g), false);
        continue;
      }
      if (among(stored, g.text)) {
        g.unmatched_since.reset();
      } else {
        // The grace runs from the first review that finds no ticket: missing since 10.0 s, the
        // grant survives a review at 12.9 s and goes at 13.0 s.
        if (!g.unmatched_since) g.unmatched_since = now;
        if (now - *g.unmatched_since >= kCodeGrace) {
          gone.emplace_back(std::move(g), false);
          continue;
        }
      }
      // Reached only by grants that were never live; a ticket still in store does not extend the
      // time.
      if (now - g.granted_at >= kGrantLife) {
        gone.emplace_back(std::move(g), true);
        continue;
      }
      kept.push_back(std::move(g));
    }
    rt.grants->list = std::move(kept);
  }
  if (gone.empty()) return;
  const meetsig::State st = room(rt);
  for (const auto& [g, expired] : gone) {
    meetticket::remove(g.text, *m.clock);
    if (rt.sig) meetsig::send_control_revoke(rt.sig->commands, g.participant);
    std::string text(i18n::tr(expired ? "ctl.expired" : "ctl.ended"));
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, participant_label(st, g.participant));
    notice(rt, std::move(text));
  }
}

void on_control_requested(RunningMeeting& m, const meetsig::ev::ControlRequested& e) {
  MeetRuntime& rt = m.rt;
  // A repeated request adds no second entry and keeps the first name, but whether it counts as rtc
  // follows the latest one.
  const bool listed =
      std::any_of(rt.control_requests.begin(), rt.control_requests.end(), [&](const auto& r) { return r.first == e.peer; });
  if (!listed) rt.control_requests.emplace_back(e.peer, e.name);
  rt.control_request_ids.insert(e.peer);
  if (e.rtc)
    m.rtc_requesters.insert(e.peer);
  else
    m.rtc_requesters.erase(e.peer);
  notice(rt, i18n::tr_fmt("{} bittet um die Steuerung", e.name));
}

void on_control_answered(RunningMeeting& m, const meetsig::ev::ControlAnswered& e) {
  MeetRuntime& rt = m.rt;
  // Only the participant asked may answer, and only while the request is open: any other
  // answer could open a session to a PC of the sender's choosing with our keyboard.
  if (!rt.request_pending) {
    hostside::log_capture(base::fmt("meeting control: answer of participant {} dropped (no request open)", e.von));
    return;
  }
  if (m.request_asked && *m.request_asked != e.von) {
    hostside::log_capture(base::fmt("meeting control: answer of participant {} dropped (participant {} was asked)",
                                    e.von, *m.request_asked));
    return;
  }
  // Closed before the answer is acted on, so a second answer to the same request is dropped above.
  rt.request_pending = false;
  m.request_asked.reset();
  const bool asked_inside = std::exchange(rt.rtc_request_pending, false);
  const meetsig::State st = room(rt);
  const std::string label = participant_label(st, e.von);

  if (!e.gewaehrt) {
    m.viewer_offer.reset();
    notice(rt, i18n::tr_fmt("{} hat die Steuerung abgelehnt", label));
    return;
  }
  if (e.rtc) {
    // Must come before the new target is stored: stop_controlling puts the old participant into
    // rt.control_target and clears m.controlling.
    if (m.controlling && m.controlling->participant != e.von) stop_controlling(m, true);
    ControlTarget c;
    c.label = label;
    c.started_at = m.clock->now();
    c.participant = e.von;
    // m.controlling, rt.control_target and the signalling state have to name the same participant;
    // end_our_control_quietly clears them together.
    m.controlling = std::move(c);
    rt.control_target = e.von;
    if (rt.sig) set_control_target(rt.sig->state, e.von);
    ctl(rt, e.von, json{{"t", "hello"}});
    hostside::log_capture(base::fmt(
        "meeting control: controlling participant {} inside the meeting (picture = their screen share, input over "
        "the meeting server, no Vantora session)",
        e.von));
    notice(rt, i18n::tr_fmt("Du steuerst jetzt {} über das Meeting", label));
    return;
  }
  if (asked_inside)
    hostside::log_capture(base::fmt(
        "meeting control: participant {} answered on the viewer path (its screen share could not start or the "
        "server did not pair) - one-time code viewer",
        e.von));
  if (!has_digit(e.vnid)) {
    rt.status_text = i18n::tr_fmt("{} hat zugesagt, hat aber keine Vantora-Nummer", label);
    return;
  }
  std::string ticket;
  // A code that does not open is treated like none, which leads to a viewer_offer instead of a
  // viewer_request.
  if (!e.ticket.empty()) {
    if (auto opened = ticket_from_field(rt, e.von, e.ticket))
      ticket = *opened;
    else
      hostside::log_capture(base::fmt("meeting control: the one-time code of participant {} does not open - ignored",
                                      e.von));
  }
  if (!ticket.empty()) {
    m.viewer_request = ViewerRequest{e.vnid, label, std::move(ticket)};
    m.viewer_offer.reset();
  } else {
    m.viewer_offer = ViewerOffer{e.von, e.vnid};
  }
  notice(rt, i18n::tr_fmt("{} erlaubt dir die Steuerung", label));
}

void on_fern_ctl(RunningMeeting& m, const meetsig::ev::FernCtl& e) {
  if (!m.controlling || e.from != m.controlling->participant) return;
  const json ev = json::parse(e.ev, nullptr, false);
  if (ev.is_discarded() || !ev.is_object()) return;
  const auto t = ev.find("t");
  if (t == ev.end() || !t->is_string()) return;
  const std::string kind = t->get<std::string>();
  ControlTarget& c = *m.controlling;
  MeetRuntime& rt = m.rt;
  if (kind == "ready") {
    c.ready_source = clean_text(text_field(ev, "src"), 120);
  } else if (kind == "status") {
    c.last_status = clean_text(text_field(ev, "msg"), 200);
    notice(rt, c.label + ": " + c.last_status);
  } else if (kind == "Clipboard") {
    c.clipboard = cut_chars(text_field(ev, "text"), meetsteuer::kClipboardMaxChars);
  } else if (kind == "ticket") {
    // Only the digits are kept: 12 34-5 becomes 12345.
    std::string number;
    for (char ch : text_field(ev, "vnid"))
      if (ch >= '0' && ch <= '9') number += ch;
    // A sealed meeting's code is opened first; a plain or foreign one there gives none.
    std::string code;
    if (auto opened = ticket_from_field(rt, e.from, text_field(ev, "ticket")))
      for (char ch : *opened)
        if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) code += ch;
    hostside::log_capture(base::fmt("meeting control: participant {} sent a one-time code - switching to the viewer",
                                    e.from));
    // Copied first: ending the control resets m.controlling, which c refers to.
    const std::string label = c.label;
    end_our_control_quietly(m);
    if (!number.empty() && !code.empty()) m.viewer_request = ViewerRequest{number, label, code};
  } else if (kind == "ende") {
    hostside::log_capture(
        base::fmt("meeting control: the controlled PC ended it ({})", clean_text(text_field(ev, "why"), 80)));
    stop_controlling(m, false, i18n::tr_fmt("{} kann gerade nicht ferngesteuert werden", c.label));
  }
}

void on_control_give_back(RunningMeeting& m) {
  // The other PC's inbox answers hello with ready while its in-meeting control stands.
  if (m.controlling) ctl(m.rt, m.controlling->participant, json{{"t", "hello"}});
  // Only an offer still waiting is withdrawn; a viewer_request already set stays.
  if (!m.viewer_offer) return;
  m.viewer_offer.reset();
  notice(m.rt, std::string(i18n::tr_literal("Die Steuerungsfreigabe wurde zurückgenommen")));
}

void stop_all_control(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  meetklang::reset();
  m.playout_in_use.reset();
  end_control(rt, false, 0, true);
  if (m.controlling) {
    // Copied because the quiet end clears m.controlling. The two events and the revoke are sent
    // while the link is still in the meeting.
    const uint64_t p = m.controlling->participant;
    ctl(rt, p, json{{"t", "Special"}, {"code", 6}});
    ctl(rt, p, json{{"t", "bye"}});
    if (rt.sig) meetsig::send_control_revoke(rt.sig->commands, p);
    end_our_control_quietly(m);
  }
  // Camera, pipeline and share are only told to stop; nothing here waits for them.
  if (rt.camera && rt.camera->stop) *rt.camera->stop = true;
  if (rt.campipe) rt.campipe->stop = true;
  if (rt.share) {
    rt.share->shared->stop = true;
    raw(rt, json{{"t", "screen"}, {"on", false}});
  }
  // Leave follows the control and screen messages, so the others hear of those before we are gone;
  // the rtc side is stopped after it.
  if (rt.sig) rt.sig->commands.send(meetsig::cmd::Leave{});
  if (m.rtc && m.rtc->stop) m.rtc->stop->store(true);
}

}  // namespace meetui
