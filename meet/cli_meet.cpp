/*
 * Runs a meeting from the console: room events become text lines on standard output, and input
 * lines become chat or moderation commands. meet_test parses the arguments, creates or joins the
 * meeting and then polls in one loop with a 10 ms pause. read_commands blocks on a detached thread
 * and hands lines over through a channel, so the loop can look for input without waiting;
 * apply_line turns each line into a command. Leaving takes two steps: Leave is sent once, then
 * events are still printed until the disconnect event, which decides the exit status. The
 * remote-control tests reuse the parser, the reader and the two printers.
 */
#include "meet/cli_meet.hpp"

#include "base/files.hpp"

#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <optional>
#include <thread>

#include "base/channel.hpp"
#include "base/overload.hpp"
#include "net/meetings_api.hpp"
#include "net/my_meetings.hpp"
#include "meet/running.hpp"
#include "meet/signal/calls.hpp"

namespace cli_meet {
namespace {

using namespace meetsig;

std::string b(bool v) { return v ? "1" : "0"; }

// Accepts the whole text or nothing: from_chars must succeed and stop at the very end. "12" gives
// 12, while "", "-1", "12x" and a number beyond 64 bits give none.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Walks the arguments after the option at `pos` and stops at the first bad one. The error returns
// use the comma operator: `err` is assigned first, then the empty optional is returned.
std::optional<MeetArgs> parse_meet_args(size_t pos, const std::vector<std::string>& a, std::string& err) {
  MeetArgs o;
  for (size_t i = pos + 1; i < a.size(); ++i) {
    const std::string& s = a[i];
    // Takes the next argument as the value and moves `i` onto it, so the loop does not read it
    // again as an option. The value is not inspected: in `--name --key`, "--key" becomes the name.
    auto value = [&](std::string& out) {
      if (i + 1 >= a.size()) return false;
      out = a[++i];
      return true;
    };
    std::string v;
    if (s == "--create") {
      if (!value(v)) return err = "--create needs a title", std::nullopt;
      o.create_title = v;
    } else if (s == "--join") {
      // `||` evaluates from left to right, so the ID is taken first and the password second. A
      // single value after --join is an error.
      if (!value(o.id) || !value(o.pass)) return err = "--join needs an ID and a password", std::nullopt;
    } else if (s == "--name") {
      if (!value(o.name)) return err = "--name needs a text", std::nullopt;
    } else if (s == "--key") {
      if (!value(v)) return err = "--key needs a text", std::nullopt;
      o.key = v;
    } else if (s == "--seconds") {
      if (!value(v)) return err = "--seconds needs a number", std::nullopt;
      char* end = nullptr;
      o.seconds = std::strtod(v.c_str(), &end);
      // `end` must have reached the end of the text: "1.5" passes, while "5x" stops at the x and
      // is refused. Negative times are refused too.
      if (!end || *end || o.seconds < 0) return err = "--seconds needs a number", std::nullopt;
    } else if (s == "--waiting-room") {
      o.waiting_room = true;
    } else if (s == "--save-camera") {
      if (!value(o.save_camera) || o.save_camera.empty()) return err = "--save-camera needs a path", std::nullopt;
    } else {
      return err = "unknown argument " + s, std::nullopt;
    }
  }
  // Joining is recognised by a non-empty ID, creating by the optional being set. An empty ID
  // therefore counts as no --join, while an empty title still counts as --create.
  if (!o.create_title && o.id.empty()) return err = "--create or --join is needed", std::nullopt;
  if (o.create_title && !o.id.empty()) return err = "--create and --join exclude each other", std::nullopt;
  return o;
}

namespace {

std::string peer_text(const Participant& p) {
  return "id=" + std::to_string(p.id) + " name=" + p.name;
}

// A command line from standard input; false for an unknown one.
bool apply_line(const std::string& line, const CommandSender& tx, bool& leave) {
  // Blank lines count as handled, so neither an empty chat text nor an error message comes of
  // them.
  if (line.empty()) return true;
  if (line[0] != '/') {
    send_chat(tx, line);
    return true;
  }
  std::string_view l(line);
  auto sp = l.find(' ');
  // Without a space `sp` is npos, so the word is the whole line and the argument stays empty.
  // "/kick 12" splits into "/kick" and "12".
  std::string_view word = l.substr(0, sp);
  std::string_view arg = sp == std::string_view::npos ? std::string_view() : l.substr(sp + 1);
  // Parsed once for all commands. A command that needs an ID tests `peer` in its branch, so "/kick
  // bob" falls through to the final else and is reported as unknown. "/hand" is looser: anything
  // but "on" lowers the hand.
  auto peer = number(arg);
  if (word == "/leave") leave = true;
  else if (word == "/admit" && peer) send_lobby_command(tx, "admit", peer);
  else if (word == "/deny" && peer) send_lobby_command(tx, "deny", peer);
  else if (word == "/admit-all") send_lobby_command(tx, "admit-all", std::nullopt);
  else if (word == "/waitroom" && (arg == "on" || arg == "off")) send_lobby_command(tx, arg, std::nullopt);
  else if (word == "/kick" && peer) send_host_command(tx, "kick", peer);
  else if (word == "/mute" && peer) send_host_command(tx, "mute", peer);
  else if (word == "/mute-all") send_host_command(tx, "mute-all", std::nullopt);
  else if (word == "/end") send_host_command(tx, "end", std::nullopt);
  else if (word == "/hand") tx.send(cmd::Hand{arg == "on"});
  else return false;
  return true;
}

}  // namespace

// Reads standard input lines on a thread of its own; the channel closes at the end.
// Plain read(2), not stdio: the process end flushes every stdio stream, which
// would wait for the stream lock a blocked reader holds.
void read_commands(base::Sender<std::string> out) {
  // Holds the bytes after the last newline between reads, since one read may end in the middle of
  // a line or bring several lines at once.
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    // A signal that interrupts the read is not the end of input; without this retry the channel
    // would close early and the caller could leave the meeting.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      std::string line(base::trim(std::string_view(buf).substr(0, nl)));
      buf.erase(0, nl + 1);
      // A receiver that is gone drops the line; reading goes on until the input ends.
      (void)out.send(std::move(line));
    }
  }
  // A last line without a newline is still delivered.
  if (!buf.empty()) (void)out.send(std::string(base::trim(buf)));
}


const char* meet_test_usage() {
  return "usage: ondara --meettest (--create TITLE | --join ID PASSWORD) [--name NAME] [--key KEY]\n"
         "                        [--seconds N] [--waiting-room]\n"
         "\n"
         "Creates a meeting (needs the account's token) or joins one by ID and password on the\n"
         "meeting server of VN_MEET, prints each room event as one line and leaves at the end\n"
         "of standard input or after N seconds. Lines on standard input: a chat text, or\n"
         "/admit ID, /deny ID, /admit-all, /waitroom on|off, /kick ID, /mute ID, /mute-all,\n"
         "/hand on|off, /end (host: end the meeting for everyone), /leave.\n"
         "--waiting-room switches the waiting room on after joining (host).\n"
         "Exit status 0 after an orderly end, 1 with the end text otherwise (also for bad arguments).\n";
}

// Prints what changed since the last call and records it in `shown`, so the same object has to be
// passed each time. An empty status is remembered but not printed, so the same text is printed
// again if it returns later. `shown.notices` is the index of the next notice to print, which
// relies on the list only growing.
void print_shown_texts(const meetui::MeetRuntime& rt, ShownTexts& shown) {
  if (rt.status_text != shown.status) {
    shown.status = rt.status_text;
    if (!shown.status.empty()) std::printf("status %s\n", shown.status.c_str());
  }
  for (; shown.notices < rt.notices.size(); ++shown.notices)
    std::printf("notice %s\n", rt.notices[shown.notices].second.c_str());
}

std::string event_line(const MeetEvent& e) {
  // The visitor has one lambda for each kind of event, so a new kind without a line of its own
  // fails to compile instead of vanishing from the output. The words and keys are what scripts
  // match on. A speaker event without a peer prints "-" as its ID.
  return std::visit(
      base::Overload{
          [](const ev::Willkommen& w) {
            std::string s = "welcome you=" + std::to_string(w.ich) + " host=" + std::to_string(w.gastgeber) +
                            " room=" + w.raum + " peers=" + std::to_string(w.leute.size());
            return s;
          },
          [](const ev::Dazu& d) { return "peer-join " + peer_text(d.peer); },
          [](const ev::Weg& w) { return "peer-leave id=" + std::to_string(w.peer); },
          [](const ev::SchirmAus& s) { return "screen-off id=" + std::to_string(s.peer); },
          [](const ev::Chat& c) { return "chat from=" + std::to_string(c.von) + " private=" + b(c.privat) + " text=" + c.text; },
          [](const ev::Tippt& t) { return "typing id=" + std::to_string(t.peer) + " on=" + b(t.an); },
          [](const ev::Hand& h) { return "hand id=" + std::to_string(h.peer) + " on=" + b(h.an); },
          [](const ev::Muted& m) { return "mute id=" + std::to_string(m.peer) + " kind=" + m.art + " on=" + b(m.an); },
          [](const ev::ForceMuted& m) { return "force-mute kind=" + m.art; },
          [](const ev::Gastgeber& g) { return "host id=" + std::to_string(g.peer); },
          [](const ev::Sprecher& s) { return "speaker id=" + (s.peer ? std::to_string(*s.peer) : std::string("-")); },
          [](const ev::Fernsteuerung& f) { return "remote id=" + std::to_string(f.peer) + " vnid=" + f.vnid; },
          [](const ev::ControlRequested& c) { return "control-requested id=" + std::to_string(c.peer) + " name=" + c.name; },
          [](const ev::ControlAnswered& c) { return "control-answered by=" + std::to_string(c.von) + " grant=" + b(c.gewaehrt); },
          [](const ev::FernCtl& f) { return "ctl from=" + std::to_string(f.from) + " ev=" + f.ev; },
          [](const ev::ControlGiveBack& c) { return "control-revoked id=" + std::to_string(c.peer); },
          [](const ev::Zeiger& z) { return "cursor id=" + std::to_string(z.peer); },
          [](const ev::Bereichswunsch& r) { return "region-req id=" + std::to_string(r.peer); },
          [](const ev::Bereich& r) { return "region-on id=" + std::to_string(r.peer); },
          [](const ev::Wartet& w) { return "waiting titel=" + w.titel + " text=" + w.text; },
          [](const ev::WarteDazu& w) { return "lobby-add id=" + std::to_string(w.peer) + " name=" + w.name; },
          [](const ev::WarteWeg& w) { return "lobby-del id=" + std::to_string(w.peer); },
          [](const ev::WaitState& w) { return "lobby-state on=" + b(w.an); },
          [](const ev::Abgewiesen& a) { return "denied text=" + a.text; },
          [](const ev::Rausgeworfen& r) { return "kicked text=" + r.text; },
          [](const ev::Beendet& e) { return "ended text=" + e.text; },
          [](const ev::Spur& s) { return "track mid=" + s.mid + " id=" + std::to_string(s.peer); },
          [](const ev::Sdp& s) { return "sdp kind=" + s.art; },
          [](const ev::FriendError& f) { return "error code=" + f.code + " text=" + f.text; },
          [](const ev::Getrennt& g) { return "disconnected text=" + g.text; },
      },
      e);
}

int meet_test(size_t position, const std::vector<std::string>& args) {
  std::string err;
  auto o = parse_meet_args(position, args, err);
  if (!o) {
    std::fprintf(stderr, "ondara --meettest: %s\n\n%s", err.c_str(), meet_test_usage());
    return 1;
  }
  // Line buffering even into a pipe or file, so a script that waits for an event sees its line at
  // once and not when a block is full.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string base = meet::relay_base();
  if (o->create_title) {
    auto m = meet::create_meeting(*o->create_title, o->key.has_value());
    if (!m) {
      std::fprintf(stderr, "ondara --meettest: %s\n", m.error().text().c_str());
      return 1;
    }
    meet::remember_meeting(*m);
    o->id = m->id;
    o->pass = m->passwort;
    // A key from the command line wins over the one that came with the new meeting. An empty `e2e`
    // leaves the key unset rather than set to an empty text.
    if (!o->key && !m->e2e.empty()) o->key = m->e2e;
    // The password goes to this console only, for the test to hand to the other side.
    std::printf("created id=%s pass=%s\n", m->id.c_str(), m->passwort.c_str());
  }
  auto conn = meetui::connect_meeting(base, o->id, o->pass, o->name, "", false, std::nullopt, std::nullopt, o->key);
  if (!conn) {
    std::fprintf(stderr, "ondara --meettest: %s\n", conn.error().text().c_str());
    return 1;
  }
  auto rt = meetui::join_room(std::move(*conn));
  std::printf("%s\n", rt.log.front().c_str());
  ShownTexts shown;
  print_shown_texts(rt, shown);
  auto& link = *rt.sig;
  auto [line_tx, line_rx] = base::channel<std::string>();
  // Detached because the reader may sit in a blocking read when the test returns; a join would
  // then wait for more input.
  std::thread(read_commands, std::move(line_tx)).detach();

  // Counted from here, after joining, on the steady clock so that changes of the system time do
  // not matter. 1.5 seconds become 1500 ms; 0 means no deadline.
  auto deadline = o->seconds > 0 ? std::optional(std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(static_cast<int64_t>(o->seconds * 1000)))
                                 : std::nullopt;
  bool leave_sent = false, input_open = true, refused = false;
  std::string refusal;
  for (;;) {
    // Empties the event queue before any input is looked at, so a burst of events is not spread
    // over many 10 ms rounds.
    while (auto e = link.events.try_recv()) {
      std::printf("%s\n", event_line(*e).c_str());
      // The waiting room is a host command, so it is sent when the welcome shows that the own ID
      // is the host's. A guest who passes --waiting-room sends nothing.
      if (auto* w = std::get_if<ev::Willkommen>(&*e); w && o->waiting_room && w->ich == w->gastgeber)
        send_lobby_command(link.commands, "on", std::nullopt);
      // Being denied or kicked does not end the loop yet. The text is kept until the disconnect
      // event, so lines that arrive in between are still printed.
      if (auto* a = std::get_if<ev::Abgewiesen>(&*e)) refused = true, refusal = a->text;
      if (auto* k = std::get_if<ev::Rausgeworfen>(&*e)) refused = true, refusal = k->text;
      if (auto* g = std::get_if<ev::Getrennt>(&*e)) {
        auto st = snapshot_state(link.state);
        if (st.expired) std::printf("expired\n");
        // The disconnect decides the exit status: its own text comes first, then the stored
        // refusal, both with status 1. With neither, for instance after a Leave that ended without
        // a text, it is 0.
        if (!g->text.empty()) {
          std::fprintf(stderr, "ondara --meettest: %s\n", g->text.c_str());
          return 1;
        }
        if (refused) {
          std::fprintf(stderr, "ondara --meettest: %s\n", refusal.c_str());
          return 1;
        }
        return 0;
      }
    }
    // Once Leave is sent no more input is read; the loop then runs just to drain events until the
    // disconnect.
    if (!leave_sent) {
      bool leave = false;
      base::RecvStatus status = base::RecvStatus::Empty;
      while (input_open) {
        auto l = line_rx.try_recv(&status);
        if (!l) {
          // try_recv gives no line both when the channel is empty for now and when the reader has
          // finished; the status tells the two apart.
          if (status == base::RecvStatus::Closed) input_open = false;
          break;
        }
        if (!apply_line(*l, link.commands, leave)) std::fprintf(stderr, "ondara --meettest: unknown line %s\n", l->c_str());
      }
      // The end of input ends the test just when no time was given. With `--seconds 20` and an
      // empty input the test stays for the 20 seconds.
      if (!input_open && !o->seconds) leave = true;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) leave = true;
      if (leave) {
        link.commands.send(cmd::Leave{});
        leave_sent = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace cli_meet
