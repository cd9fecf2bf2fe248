/*
 * Two console ends of remote control in a meeting. control_host joins as the controlled side,
 * grants each request, answers the controller's hello and sends the share's pictures on the screen
 * track; control_viewer asks a participant for control and turns input lines into control events.
 * Both start with parse, join and with_transport, then loop: pump the transport, check for its
 * end, handle the collected room events, read input, test the deadline. The answer to a request
 * picks the path: events inside the meeting, or a separate RemoteSession with a number and ticket.
 * Control is ended before the meeting is left.
 */
#include "meet/control/cli_control.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "app/program_info.hpp"
#include "app/host_state.hpp"
#include "app/json_access.hpp"
#include "base/json.hpp"
#include "base/overload.hpp"
#include "base/thread.hpp"
#include "host/hostbar_registry.hpp"
#include "net/meetings_api.hpp"
#include "net/my_meetings.hpp"
#include "meet/cli_meet.hpp"
#include "meet/control/control.hpp"
#include "meet/control/fern.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/media/share.hpp"
#include "meet/media_session.hpp"
#include "meet/signal/calls.hpp"
#include "viewer/session/viewer_end.hpp"
#include "viewer/session/viewer_session.hpp"

namespace cli_meet {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace meetsig;

std::optional<uint64_t> number(const std::string& s) { return main::parse_u64(s); }

// The shared meeting arguments plus this mode's own ones.
struct Options : MeetArgs {
  std::string own_number;
  // Peer 0 means that none was named and control_viewer looks for one itself. The default picture
  // time is 3,600,000 ms, one hour.
  uint64_t peer = 0, picture_ms = 3'600'000;
};

// Splits the arguments in two: this mode's own options are read here, the others go through
// parse_meet_args. `viewer` selects which options are own ones, so --peer is unknown to the host
// side and --number to the viewer side.
std::optional<Options> parse(size_t pos, const std::vector<std::string>& a, bool viewer, std::string& err) {
  Options o;
  // This mode's own options come out first; the rest is the meeting tests' common set.
  std::vector<std::string> rest(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(pos + 1, a.size())));
  // `rest` already holds everything up to and including `pos`, so the same index is valid for it
  // below. With `pos` 0, "--meetfernsteuern --peer 7 --join A B" sets the peer to 7 and leaves
  // "--meetfernsteuern --join A B".
  for (size_t i = pos + 1; i < a.size(); ++i) {
    const std::string& s = a[i];
    const bool own = viewer ? (s == "--peer" || s == "--picture-ms") : s == "--number";
    if (!own) {
      rest.push_back(s);
      continue;
    }
    if (i + 1 >= a.size()) return err = s + " needs a value", std::nullopt;
    const std::string& v = a[++i];
    if (s == "--number") {
      o.own_number = v;
    } else {
      auto n = number(v);
      // 0 is refused as a peer because it stands for no peer throughout these tests; --picture-ms
      // may be 0.
      if (!n || (s == "--peer" && *n == 0)) return err = s + " needs a number", std::nullopt;
      (s == "--peer" ? o.peer : o.picture_ms) = *n;
    }
  }
  auto common = parse_meet_args(pos, rest, err);
  if (!common) return std::nullopt;
  // The shared parser accepts --waiting-room, but neither mode here acts on it, so it is refused
  // instead of being silently ignored.
  if (common->waiting_room) return err = "unknown argument --waiting-room", std::nullopt;
  if (viewer && common->create_title) return err = "--join is needed", std::nullopt;
  // Replaces just the shared base part; the number, peer and picture time read above stay as they
  // are.
  static_cast<MeetArgs&>(o) = std::move(*common);
  return o;
}

// `o` is changed when a meeting is created: its ID, password and perhaps its key are stored there.
// with_transport reads the key from the same object afterwards.
std::optional<meetui::MeetRuntime> join(Options& o, const char* mode, bool offer_control) {
  if (o.create_title) {
    auto m = meet::create_meeting(*o.create_title, o.key.has_value());
    if (!m) {
      std::fprintf(stderr, "ondara %s: %s\n", mode, m.error().text().c_str());
      return std::nullopt;
    }
    meet::remember_meeting(*m);
    o.id = m->id;
    o.pass = m->passwort;
    if (!o.key && !m->e2e.empty()) o.key = m->e2e;
    std::printf("created id=%s pass=%s\n", m->id.c_str(), m->passwort.c_str());
  }
  auto conn = meetui::connect_meeting(meet::relay_base(), o.id, o.pass, o.name, o.own_number, offer_control,
                                      std::nullopt, std::nullopt, o.key);
  if (!conn) {
    std::fprintf(stderr, "ondara %s: %s\n", mode, conn.error().text().c_str());
    return std::nullopt;
  }
  return meetui::join_room(std::move(*conn));
}

// The meeting with its transport; the transport's failure ends the test mode.
std::optional<MediaSession> with_transport(std::optional<meetui::MeetRuntime> rt, const Options& o, const char* mode) {
  // A failed join has already printed its reason, so the empty result is passed on without another
  // message.
  if (!rt) return std::nullopt;
  std::optional<meete2e::E2eKey> key;
  if (o.key) key = meete2e::E2eKey::from_base64url(*o.key);
  auto s = MediaSession::attach(std::move(*rt), std::move(key));
  if (!s) {
    std::fprintf(stderr, "ondara %s: %s\n", mode, s.error().text().c_str());
    return std::nullopt;
  }
  return std::move(*s);
}

std::optional<std::chrono::steady_clock::time_point> deadline_of(const Options& o) {
  if (o.seconds <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000));
}

// One line per decoded screen picture track: its size and the mean colour of a few areas.
void print_picture(uint64_t peer, const meetvideo::TrackPicture& pic, uint64_t count) {
  // Mean red, green and blue over a half-open area, cut off at the picture's edge; alpha is left
  // out. An area without pixels gives 0,0,0 instead of a division by zero, as in a picture one
  // pixel wide.
  auto mean = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    uint64_t sum[3] = {0, 0, 0}, n = 0;
    for (uint32_t y = y0; y < y1 && y < pic.height; ++y)
      for (uint32_t x = x0; x < x1 && x < pic.width; ++x, ++n)
        for (int c = 0; c < 3; ++c) sum[c] += pic.rgba[(size_t{y} * pic.width + x) * 4 + size_t(c)];
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu,%llu,%llu", (unsigned long long)(n ? sum[0] / n : 0),
                  (unsigned long long)(n ? sum[1] / n : 0), (unsigned long long)(n ? sum[2] / n : 0));
    return std::string(buf);
  };
  // The two areas lie inside the left and right halves, clear of the edges and the middle, so blur
  // there does not shift the means. For 1280 x 720, left covers x 80 to 560 and right x 720 to
  // 1200, both y 180 to 540.
  const uint32_t w = pic.width, h = pic.height;
  std::printf("screen-picture peer=%llu count=%llu size=%ux%u left=%s right=%s\n", (unsigned long long)peer,
              (unsigned long long)count, w, h, mean(w / 16, h / 4, w * 7 / 16, h * 3 / 4).c_str(),
              mean(w * 9 / 16, h / 4, w * 15 / 16, h * 3 / 4).c_str());
}

// A controller's command line: the control events it stands for; none for an unknown line.
std::optional<std::vector<json>> control_line(const std::string& line, meetfern::ControlInput& input) {
  auto sp = line.find(' ');
  const std::string word = line.substr(0, sp);
  const std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  // An empty list and no list differ: a known line may yield no events, while nullopt makes the
  // caller report the line as unknown.
  std::vector<json> out;
  if (word == "move") {
    auto s2 = rest.find(' ');
    // Both coordinates are needed: for "move 5" there is no second space, `y` stays empty and the
    // line is unknown. Their range is not checked here.
    auto x = number(rest.substr(0, s2)), y = s2 == std::string::npos ? std::nullopt : number(rest.substr(s2 + 1));
    if (!x || !y) return std::nullopt;
    out.push_back(json{{"t", "MouseMove"}, {"x", *x}, {"y", *y}});
  } else if (word == "click" || word == "down" || word == "up") {
    // Without an argument the button is 0; numbers above 4 are refused. "click 2" yields button 2
    // down and then up, "down 2" just the first event and "up 2" just the second.
    const auto b = rest.empty() ? std::optional<uint64_t>(0) : number(rest);
    if (!b || *b > 4) return std::nullopt;
    if (word != "up") out.push_back(json{{"t", "MouseButton"}, {"button", *b}, {"down", true}});
    if (word != "down") out.push_back(json{{"t", "MouseButton"}, {"button", *b}, {"down", false}});
  } else if (word == "text") {
    // The flag is set on the caller's `input`, which lives for the whole test, so it stays set for
    // later lines.
    input.keyboard_captured = true;
    auto m = meetfern::key_event_messages(input, meetfern::TextInput{rest}, {}, std::chrono::steady_clock::now());
    if (m) out = std::move(*m);
  } else if (word == "key") {
    const auto vk = number(rest);
    // The bounds also make the cast to 16 bits below lossless.
    if (!vk || *vk < 1 || *vk > 254) return std::nullopt;
    out = meetfern::vk_tap_messages(static_cast<uint16_t>(*vk), false, {});
  } else if (word == "special") {
    const auto c = number(rest);
    if (!c || *c < 1 || *c > 6) return std::nullopt;
    out.push_back(meetfern::special_message(static_cast<uint8_t>(*c)));
  } else if (word == "clip") {
    out.push_back(json{{"t", "Clipboard"}, {"text", rest}});
  } else if (word == "raw") {
    // Parses without exceptions: a typing error gives a discarded value and an unknown line, not
    // the end of the test.
    json j = json::parse(rest, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    out.push_back(std::move(j));
  } else {
    return std::nullopt;
  }
  return out;
}

// The viewer path's remote session: the number and one-time ticket of the answer go to a
// normal session, as the meeting window hands them over; one attempt, its lines printed.
class RemoteSession {
 public:
  RemoteSession(std::string id, std::string ticket) {
    app_core::HostStateInit init;
    const char* relay = std::getenv("VN_RELAY");
    // An empty VN_RELAY counts as unset, so the built-in relay is used.
    init.relay_url = relay && *relay ? std::string(relay) : std::string(main::kBuiltinRelayUrl);
    auto shared = app_core::make_host_state(std::move(init));
    viewer::ViewerContext ctx{shared, shared->relay_url, {}};
    ctx.options.on_status = [](const std::string& t) { std::printf("session-status %s\n", t.c_str()); };
    ctx.options.on_admitted = [] { std::printf("session admitted\n"); };
    // The thread gets its own copies of the context, number and ticket, because the constructor
    // returns while the session is still running.
    thread_ = base::spawn_named("meet-viewer", [ctx, id = std::move(id), ticket = std::move(ticket)](std::stop_token st) {
      // The ticket takes the place of the password. The call runs once: when it returns, the
      // reason is printed and the thread ends without a new attempt.
      auto r = viewer::run_session(id, ctx, viewer::Credential{viewer::Credential::Kind::Password, ticket}, st);
      std::printf("session ended %s\n", r ? "" : viewer::end_reason_text(r.error()).c_str());
    });
  }

 private:
  // Its destructor requests a stop and then joins, so destroying a RemoteSession waits until
  // run_session has returned.
  std::jthread thread_;
};

}  // namespace

const char* control_host_usage() {
  return "usage: ondara --meetfernsteuer (--create TITLE | --join ID PASSWORD) [--name NAME] [--key KEY]\n"
         "         [--number OWN-NUMBER] [--seconds S]\n"
         "  joins a meeting as the controlled PC, grants every control request (inside the meeting when\n"
         "  the server forwards control events, else on the viewer path), executes the controller's input\n"
         "  on this display and prints the room events; ends after S seconds or at the end of input;\n"
         "  the lines \"pause on\" and \"pause off\" press the host bar's pause button\n";
}

const char* control_viewer_usage() {
  return "usage: ondara --meetfernsteuern --join ID PASSWORD [--name NAME] [--key KEY] [--peer ID]\n"
         "         [--picture-ms MS] [--seconds S]\n"
         "  joins a meeting, asks the participant ID (else the first one offering control) for control\n"
         "  (on the viewer path it opens the remote session with the answer's number and ticket)\n"
         "  and sends one control line of standard input after the other: move X Y (0..10000), click [B],\n"
         "  down B, up B, text TEXT, key VK, special 1..6, clip TEXT, raw JSON, bye; to ID JSON sends\n"
         "  one event to participant ID whether control was granted or not\n";
}

// Nobody is asked before a grant, which lets a script drive both ends. The status is 0 after a
// leave of its own or an end without a text, and 1 for bad arguments, a failed join or an end with
// a text.
int control_host(size_t position, const std::vector<std::string>& args) {
  std::string err;
  auto o = parse(position, args, false, err);
  if (!o) {
    std::fprintf(stderr, "ondara --meetfernsteuer: %s\n\n%s", err.c_str(), control_host_usage());
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // join runs before the body of with_transport, and both use the same options object, so the key
  // of a meeting just created is in place when the transport is attached.
  auto session = with_transport(join(*o, "--meetfernsteuer", true), *o, "--meetfernsteuer");
  if (!session) return 1;
  auto& rt = session->rt;
  auto [line_tx, line_rx] = base::channel<std::string>();
  std::thread(read_commands, std::move(line_tx)).detach();
  const auto deadline = deadline_of(*o);
  ShownTexts shown;
  bool input_open = true;
  for (;;) {
    // The pump callback just collects the room events; they are handled after the pump has
    // returned, because granting and ending control change `rt`.
    std::vector<meetsig::MeetEvent> room;
    session->pump(
        [&](const RtcEvent& e) {
          if (auto* k = std::get_if<RtcEvent::KeyframeRequest>(&e.v); k && k->screen && rt->share_encoder)
            rt->share_encoder->encoder.force_keyframe();
        },
        [&](meetsig::MeetEvent e) { room.push_back(std::move(e)); });
    if (session->left || session->transport_ended) {
      // These two calls go together at each point where control ends in this loop: the session's
      // end, a give-back, a bye and the own leave. A new exit needs them too.
      meetui::end_control(*rt, false, 0, false);
      meetui::end_inmeeting_control(*rt);
      if (!session->ended.empty()) std::fprintf(stderr, "ondara --meetfernsteuer: %s\n", session->ended.c_str());
      return session->ended.empty() ? 0 : 1;
    }
    for (auto it = room.begin(); it != room.end(); ++it) {
      const meetsig::MeetEvent* e = &*it;
      std::printf("%s\n", event_line(*e).c_str());
      if (auto* r = std::get_if<ev::ControlRequested>(&*e)) {
        // The request is entered in both collections of `rt` before grant_control is called for
        // that peer. The outcome carries the path when granted and the reason when not.
        rt->control_requests.emplace_back(r->peer, r->name);
        rt->control_request_ids.insert(r->peer);
        const auto outcome = meetui::grant_control(*rt, r->peer, true);
        if (outcome.granted)
          std::printf("granted peer=%llu path=%s\n", static_cast<unsigned long long>(r->peer), outcome.path.c_str());
        else
          std::printf("refused peer=%llu why=%s\n", static_cast<unsigned long long>(r->peer), outcome.reason.c_str());
      } else if (auto* g = std::get_if<ev::ControlGiveBack>(&*e)) {
        meetui::end_control(*rt, true, g->peer, false);
        meetui::end_inmeeting_control(*rt);
        std::printf("control ended peer=%llu\n", static_cast<unsigned long long>(g->peer));
      }
    }
    if (rt->control_input && rt->inmeeting_control) {
      for (auto& [from, n] : rt->control_input->shared()->take_notices()) {
        // Notices from anyone but the participant who holds control now are dropped, so another
        // participant's hello gets no ready and their bye ends nothing.
        if (from != rt->inmeeting_control->participant) continue;
        std::visit(base::Overload{
                       [&](const meetsteuer::notice::Hello&) {
                         std::printf("hello from=%llu\n", static_cast<unsigned long long>(from));
                         // Answers the hello that control_viewer sends once control is granted.
                         // Without a share the size is 0 x 0 and the source empty; otherwise the
                         // share's own values go out.
                         json ready{{"t", "ready"}, {"w", 0}, {"h", 0}, {"src", ""}};
                         if (rt->share) ready = json{{"t", "ready"}, {"w", rt->share->width},
                                                     {"h", rt->share->height}, {"src", rt->share->description}};
                         send_ctl_event(rt->sig->commands, from, ready);
                       },
                       [&](const meetsteuer::notice::Fallback& f) {
                         std::printf("fallback from=%llu why=%s\n", static_cast<unsigned long long>(from),
                                     f.why.c_str());
                       },
                       [&](const meetsteuer::notice::Bye&) {
                         std::printf("bye from=%llu\n", static_cast<unsigned long long>(from));
                         meetui::end_control(*rt, true, from, false);
                         meetui::end_inmeeting_control(*rt);
                         std::printf("control ended peer=%llu\n", static_cast<unsigned long long>(from));
                       },
                   },
                   n);
        // A bye has just cleared the in-meeting control, and the test at the top of the loop reads
        // its participant. Going on would dereference an empty value, so the remaining notices are
        // dropped.
        if (!rt->inmeeting_control) break;
      }
    }
    // The share's newest picture, encoded, goes out on the screen track.
    if (rt->share && rt->share_encoder) {
      // Nothing is encoded when no picture is waiting. One picture may give several encoded units,
      // sent in order; if encoding fails, this picture is skipped and the loop goes on.
      if (auto pic = rt->share->shared->take_picture()) {
        if (auto units = rt->share_encoder->encode_nv12(pic->data))
          for (auto& u : *units) session->rtc.screen_tx.send(std::move(u.data));
      }
    }
    print_shown_texts(*rt, shown);
    // Starts as Empty each round, so it reads Closed just when try_recv reported that in this
    // round.
    base::RecvStatus st = base::RecvStatus::Empty;
    while (input_open) {
      auto l = line_rx.try_recv(&st);
      if (!l) break;
      // The host bar's pause button, pressed from standard input.
      if (*l == "pause on" || *l == "pause off") {
        hostbar::set_control_paused(*l == "pause on");
        std::printf("%s\n", l->c_str());
      }
    }
    if (st == base::RecvStatus::Closed) input_open = false;
    // With --seconds the deadline alone counts, and the end of input does not end the test.
    // Without it, the end of input does.
    const bool over = (deadline && std::chrono::steady_clock::now() >= *deadline) || (!input_open && !deadline);
    if (over) {
      meetui::end_control(*rt, false, 0, true);
      meetui::end_inmeeting_control(*rt);
      session->leave();
      return 0;
    }
    std::this_thread::sleep_for(10ms);
  }
}

int control_viewer(size_t position, const std::vector<std::string>& args) {
  std::string err;
  auto o = parse(position, args, true, err);
  if (!o) {
    std::fprintf(stderr, "ondara --meetfernsteuern: %s\n\n%s", err.c_str(), control_viewer_usage());
    return 1;
  }
  // Set before joining, so the value is in place before the transport is attached.
  main::set_rtc_picture_override(o->picture_ms);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto session = with_transport(join(*o, "--meetfernsteuern", false), *o, "--meetfernsteuern");
  if (!session) return 1;
  auto& rt = session->rt;
  meetvideo::VideoReceiver decoder(h264::nv12_to_rgba);
  // Reports are due one second apart. Adding to the old due time below keeps the beat: after a
  // stall of three seconds the missed reports follow in successive rounds.
  auto next_report = std::chrono::steady_clock::now() + 1s;
  auto [line_tx, line_rx] = base::channel<std::string>();
  std::thread(read_commands, std::move(line_tx)).detach();
  const auto deadline = deadline_of(*o);
  ShownTexts shown;
  bool asked = false, input_open = true;
  meetfern::ControlInput input;
  // Declared after `session` and therefore destroyed before it: on return the remote session is
  // stopped and joined while the meeting objects still exist.
  std::optional<RemoteSession> remote;
  for (;;) {
    std::vector<meetsig::MeetEvent> room;
    session->pump(
        [&](const RtcEvent& e) {
          // Just screen video is decoded; camera frames are ignored. Pictures are kept by sender
          // and printed by the report below.
          if (auto* p = std::get_if<RtcEvent::Video>(&e.v); p && p->screen) decoder.decode(p->peer, p->data);
        },
        [&](meetsig::MeetEvent e) { room.push_back(std::move(e)); });
    if (session->left || session->transport_ended) {
      if (!session->ended.empty()) std::fprintf(stderr, "ondara --meetfernsteuern: %s\n", session->ended.c_str());
      return session->ended.empty() ? 0 : 1;
    }
    if (std::chrono::steady_clock::now() >= next_report) {
      next_report += 1s;
      for (const auto& [peer, pic] : decoder.pictures) print_picture(peer, pic, decoder.counts[peer]);
    }
    for (auto it = room.begin(); it != room.end(); ++it) {
      const meetsig::MeetEvent* e = &*it;
      std::printf("%s\n", event_line(*e).c_str());
      if (auto* a = std::get_if<ev::ControlAnswered>(&*e)) {
        // Any answer settles the request, granted or refused, so both flags are cleared before the
        // cases part.
        rt->request_pending = rt->rtc_request_pending = false;
        if (!a->gewaehrt) {
          std::printf("refused by=%llu\n", static_cast<unsigned long long>(a->von));
        } else if (a->rtc) {
          // Control inside the meeting: the target is set in `rt` and in the signal state, then
          // the hello goes out, which control_host answers with ready.
          rt->control_target = a->von;
          meetui::set_control_target(rt->sig->state, a->von);
          send_ctl_event(rt->sig->commands, a->von, json{{"t", "hello"}});
          std::printf("controlling peer=%llu\n", static_cast<unsigned long long>(a->von));
        } else {
          auto ticket = meetui::ticket_from_field(*rt, a->von, a->ticket);
          std::printf("viewer vnid=%s ticket=%s\n", a->vnid.c_str(), ticket ? "ok" : "refused");
          // Opens the remote session for a usable, non-empty ticket, and just once: a second
          // answer while `remote` exists starts nothing.
          if (ticket && !ticket->empty() && !remote) remote.emplace(a->vnid, std::move(*ticket));
        }
      } else if (auto* f = std::get_if<ev::FernCtl>(&*e)) {
        std::printf("ctl-event from=%llu %s\n", static_cast<unsigned long long>(f->from), f->ev.c_str());
      } else if (auto* g = std::get_if<ev::ControlGiveBack>(&*e); g && g->peer == rt->control_target) {
        // The flag is false here because the other side took control back; it is true where this
        // side ends it, at "bye" and at the end of the test.
        meetui::stop_controlling(*rt, false, std::nullopt);
      }
    }
    // Tried each round until the state shows a connection and a peer is known, since participants
    // may arrive later. After one request `asked` stays true, so neither a refusal nor a "bye"
    // leads to another.
    if (!asked) {
      const auto st = snapshot_state(rt->sig->state);
      uint64_t peer = o->peer;
      if (peer == 0)
        for (const auto& p : st.leute)
          if (p.id != st.ich && p.steuerbar) peer = p.id;
      if (peer != 0 && st.verbunden) {
        meetui::request_control(*rt, peer);
        asked = true;
      }
    }
    print_shown_texts(*rt, shown);
    base::RecvStatus status = base::RecvStatus::Empty;
    while (input_open) {
      auto l = line_rx.try_recv(&status);
      if (!l) {
        if (status == base::RecvStatus::Closed) input_open = false;
        break;
      }
      if (l->empty()) continue;
      if (*l == "bye") {
        meetui::stop_controlling(*rt, true, std::nullopt);
        continue;
      }
      // "to ID JSON": one raw event to any participant, granted or not (how an intruder looks).
      if (l->rfind("to ", 0) == 0) {
        // The search starts after "to ". In "to 12 {}" the second space is at index 5, so the ID
        // is the two characters from index 3 and the JSON starts at 6.
        const auto sp = l->find(' ', 3);
        const auto to = sp == std::string::npos ? std::nullopt : number(l->substr(3, sp - 3));
        json j = to ? json::parse(l->substr(sp + 1), nullptr, false) : json();
        // Without a valid ID nothing is parsed and `j` is null. ID 0, broken JSON and anything but
        // an object are reported as an unknown line.
        if (!to || *to == 0 || j.is_discarded() || !j.is_object()) {
          std::fprintf(stderr, "ondara --meetfernsteuern: unknown line %s\n", l->c_str());
        } else {
          send_ctl_event(rt->sig->commands, *to, std::move(j));
          std::printf("sent %s\n", l->c_str());
        }
        continue;
      }
      // Translated before the check for a target, so a mistyped line is reported as unknown even
      // while nothing is controlled.
      auto evs = control_line(*l, input);
      if (!evs) {
        std::fprintf(stderr, "ondara --meetfernsteuern: unknown line %s\n", l->c_str());
        continue;
      }
      // Such lines are dropped, not queued. A script using the in-meeting path should wait for the
      // "controlling" line before it sends input.
      if (rt->control_target == 0) {
        std::printf("not controlling: %s dropped\n", l->c_str());
        continue;
      }
      // Sent in list order, so a click's press goes out before its release.
      for (auto& ev : *evs) send_ctl_event(rt->sig->commands, rt->control_target, std::move(ev));
      std::printf("sent %s\n", l->c_str());
    }
    const bool over = (deadline && std::chrono::steady_clock::now() >= *deadline) || (!input_open && !deadline);
    if (over) {
      // Control is given up first, while the meeting is still joined, and then the meeting is
      // left.
      meetui::stop_controlling(*rt, true, std::nullopt);
      session->leave();
      return 0;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace cli_meet
