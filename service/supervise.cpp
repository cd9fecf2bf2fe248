/*
 * Decides which login session the agent belongs in and keeps one running there. supervise_agent
 * repeats supervise_pass about every two seconds, sooner after a session change, until a stop is
 * requested. A pass gathers the facts from AgentWorld, lets choose_session pick, adjusts the pick
 * for a lock or a running remote session, and finally compares it with the agent. What has to
 * outlast a pass, such as the last agent, failure counts and lines already logged, lives in
 * SupervisionState.
 */
#include "service/supervise.hpp"

#include <algorithm>
#include <thread>

#include "base/files.hpp"

namespace service {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

std::string some(std::optional<uint32_t> v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Equal connect times fall back to the smaller id, so the pick does not depend on the order of the
// session list and cannot flip between passes.
bool more_recent(const UserSession& a, const UserSession& b) {
  if (a.connect_time != b.connect_time) return a.connect_time > b.connect_time;
  return a.id < b.id;
}

}  // namespace

std::string_view reason_text(ChoiceReason r) {
  switch (r) {
    case ChoiceReason::ConsoleUser: return "console (user logged on)";
    case ChoiceReason::RemoteWhileConsoleAtLogon: return "remote desktop session (console shows the logon screen)";
    case ChoiceReason::RemoteOfConsoleUser: return "remote desktop session of the console's last user";
    case ChoiceReason::MostRecentRemote: return "most recently connected remote desktop session";
    case ChoiceReason::ConsoleLogonScreen: return "console (logon screen)";
  }
  return "";
}

bool is_remote_choice(ChoiceReason r) {
  return r == ChoiceReason::RemoteWhileConsoleAtLogon || r == ChoiceReason::RemoteOfConsoleUser ||
         r == ChoiceReason::MostRecentRemote;
}

// Reduces the spellings of an account to one: OFFICE\Anna loses the part up to the backslash,
// anna@office the part from the @, and both compare as anna.
std::string short_user_name(std::string_view text) {
  std::string_view t = base::trim(text);
  if (size_t bs = t.rfind('\\'); bs != std::string_view::npos) t = t.substr(bs + 1);
  if (size_t at = t.find('@'); at != std::string_view::npos) t = t.substr(0, at);
  return ascii_lower(t);
}

bool is_user_session(const UserSession& s) { return s.id != 0 && s.active && !base::trim(s.user).empty(); }

// A user at the console wins, then the remote session of the console's last user, then the newest
// remote one. Say console 1 is empty, bob connected to session 2 at time 100 and eve to 3 at 200:
// with OFFICE\bob as last user the result is 2, with no last user 3.
std::optional<Choice> choose_session(std::optional<uint32_t> console, const std::vector<UserSession>& sessions,
                                     std::string_view last_console_user) {
  if (console && *console != 0) {
    for (const auto& s : sessions)
      if (s.id == *console && s.active && !base::trim(s.user).empty()) return Choice{*console, ChoiceReason::ConsoleUser};
  }
  std::vector<const UserSession*> cands;
  for (const auto& s : sessions)
    if (is_user_session(s) && (!console || s.id != *console)) cands.push_back(&s);
  if (cands.empty()) {
    if (console) return Choice{*console, ChoiceReason::ConsoleLogonScreen};
    return std::nullopt;
  }
  if (cands.size() == 1) return Choice{cands[0]->id, ChoiceReason::RemoteWhileConsoleAtLogon};
  auto best_of = [](const std::vector<const UserSession*>& v) {
    // min_element because more_recent sorts the better session first. The list must not be empty,
    // as the result is dereferenced; both callers have checked that.
    return *std::min_element(v.begin(), v.end(), [](auto* a, auto* b) { return more_recent(*a, *b); });
  };
  std::string last = short_user_name(last_console_user);
  if (!last.empty()) {
    std::vector<const UserSession*> match;
    for (auto* c : cands)
      if (short_user_name(c->user) == last) match.push_back(c);
    if (!match.empty()) return Choice{best_of(match)->id, ChoiceReason::RemoteOfConsoleUser};
  }
  return Choice{best_of(cands)->id, ChoiceReason::MostRecentRemote};
}

// Accepts 1 to 128 letters, digits or hyphens after trimming: Winlogon passes, while "Desk 2" with
// its space becomes Default.
std::string desktop_from_file(std::string_view text) {
  std::string_view t = base::trim(text);
  if (t.empty() || t.size() > 128) return "Default";
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return "Default";
  }
  return std::string(t);
}

// The first failure in a session is just counted, the second sets the lock. A failure in another
// session restarts the count at 1, and an existing lock on the same session is not announced
// again.
void note_rdp_failure(RdpFailureCount& count, RdpStartLock& lock, uint32_t session, std::string_view reason,
                      const std::function<void(std::string_view)>& log) {
  if (count.session == session) ++count.count;
  else count = {session, 1};
  log("RDP-Sitzung " + std::to_string(session) + ": Start " + std::to_string(count.count) + " fehlgeschlagen (" +
      std::string(reason) + ")");
  if (count.count > 1 && lock != session) {
    lock = session;
    log("RDP-Sitzung " + std::to_string(session) + ": " + std::to_string(count.count) +
        " Fehlstarts - zurueck zum Konsolen-Verhalten (wie bis 0.42.14)");
  }
}

void supervise_pass(SupervisionState& s, AgentWorld& w, base::Clock& clock) {
  auto log = [&](std::string_view l) { w.log(l); };
  // 1. Facts.
  auto console = w.console_session();
  auto sessions = w.sessions();
  std::string last_user = w.last_console_user();
  // 2. Choice.
  auto choice = choose_session(console, sessions, last_user);
  // 3. The lock after repeated failed starts in one remote session.
  if (s.rdp_lock) {
    uint32_t l = *s.rdp_lock;
    // The lock lasts as long as the choice is still that remote session. Once it differs, the
    // failure count is cleared too, so a later return gets two fresh tries.
    if (!choice || !is_remote_choice(choice->reason) || choice->session != l) {
      log("Sitzung " + some(l) + ": Sperre fuer RDP-Start aufgehoben");
      s.rdp_lock.reset();
      s.rdp_failures = {};
    } else if (console) {
      choice = Choice{*console, ChoiceReason::ConsoleLogonScreen};
    }
  }
  // 4. Change log.
  if (!choice) {
    if (s.previous) log("Sitzungswahl: keine Sitzung");
    s.previous.reset();
  } else if (!s.previous || *s.previous != *choice) {
    std::string list = "[";
    bool first = true;
    for (const auto& u : sessions) {
      if (!is_user_session(u)) continue;
      if (!first) list += ", ";
      first = false;
      list += "(" + std::to_string(u.id) + ", " + quoted(base::trim(u.user)) + ")";
    }
    list += "]";
    log("Sitzungswahl: " + std::string(reason_text(choice->reason)) + " -> Sitzung " + std::to_string(choice->session) +
        " (Konsole " + some(console) + ", aktive Benutzersitzungen " + list + ")");
    s.previous = choice;
  }
  // 5. Stay with a running remote session.
  std::optional<Choice> target = choice;
  std::optional<std::string> desktop;
  bool remote_active = false;
  if (s.agent && choice) {
    remote_active = w.remote_session_active();
    uint32_t as = s.agent->session;
    // The agent's session still counts as present when it is the console or an active session
    // other than 0; otherwise there is nothing left to stay with.
    bool exists = (console && as == *console) ||
                  std::any_of(sessions.begin(), sessions.end(), [&](const UserSession& u) {
                    return u.id == as && u.id != 0 && u.active;
                  });
    if (exists && remote_active && as != choice->session) {
      // The reason is rebuilt from how the agent was started, so step 8 still classes a restart in
      // this session correctly as remote or console.
      target = Choice{as, s.agent->remote ? ChoiceReason::RemoteWhileConsoleAtLogon : ChoiceReason::ConsoleLogonScreen};
      s.stay = true;
      auto pair = std::make_pair(as, choice->session);
      if (s.stay_logged != pair) {
        log("Sitzung " + std::to_string(as) + " bleibt bis zum Ende der Fernsitzung (gewaehlt waere " +
            std::to_string(choice->session) + ")");
        s.stay_logged = pair;
      }
    } else {
      s.stay = false;
      s.stay_logged.reset();
      if (as != choice->session) {
        // The stored desktop name belongs to the session being left, so both the file and this
        // pass go back to Default.
        w.write_desktop_file("Default");
        desktop = "Default";
      }
    }
  }
  // 6. Desktop.
  if (!desktop) desktop = desktop_from_file(w.read_desktop_file());
  // 7. Agent check.
  auto now = clock.now();
  bool start = false;
  if (w.agent_running()) {
    if (!target) {
      w.kill_agent();
      s.agent.reset();
    } else if (s.agent && s.agent->session == target->session && s.agent->desktop == *desktop) {
      // An agent started as SYSTEM is replaced once the user's token is available, but not during
      // a remote session. On winlogon step 8 would choose SYSTEM again, so the restart would
      // repeat without end.
      if (s.agent->system && w.user_token(target->session) && !w.remote_session_active() &&
          ascii_lower(*desktop) != "winlogon") {
        log("Benutzer angemeldet - Agent wird mit dem Benutzer-Token neu gestartet (Tray-Symbol)");
        start = true;
      }
    } else {
      start = true;
    }
  } else {
    // An agent that ended within 15 s of its start in a remote session counts as a failed start.
    // Clearing s.agent keeps it from being counted twice, and setting last_attempt makes step 8
    // wait at least 3 s before the next try.
    if (s.agent && target && s.agent->session == target->session && s.agent->desktop == *desktop && s.agent->remote &&
        now - s.agent->started < std::chrono::seconds(15)) {
      note_rdp_failure(s.rdp_failures, s.rdp_lock, s.agent->session, "Agent sofort beendet", log);
      s.agent.reset();
      s.last_attempt = now;
    }
    start = target.has_value();
  }
  // 8. Start.
  if (!start || !target) return;
  if (s.last_attempt && now - *s.last_attempt < std::chrono::seconds(3)) return;
  s.last_attempt = now;
  // Comes before the start, so that an agent in the old session or on the old desktop does not run
  // beside the new one.
  w.kill_agent();
  bool remote = is_remote_choice(target->reason);
  bool system = ascii_lower(*desktop) == "winlogon" || !w.user_token(target->session);
  auto pid = w.start_agent(target->session, *desktop, system);
  if (pid) {
    log("Agent gestartet: pid " + std::to_string(*pid) + " in Sitzung " + std::to_string(target->session) +
        (remote ? " (Remotedesktop)" : "") + " auf " + *desktop + " als " + (system ? "SYSTEM" : "Benutzer"));
    s.agent = SupervisionState::Agent{target->session, *desktop, system, now, remote};
  } else {
    log("Agent-Start fehlgeschlagen: " + pid.error().text());
    if (remote) note_rdp_failure(s.rdp_failures, s.rdp_lock, target->session, pid.error().text(), log);
    s.agent.reset();
  }
}

void supervise_agent(AgentWorld& world, base::Clock& clock, const LoopHooks& hooks) {
  SupervisionState s;
  for (;;) {
    supervise_pass(s, world, clock);
    // Twenty ticks of 100 ms make the 2 s between passes. The consent step runs at ticks 0, 4, 8,
    // 12 and 16, so about every 400 ms, and a stop or session change is noticed within roughly one
    // tick.
    for (int tick = 0; tick < 20; ++tick) {
      if (hooks.stop && hooks.stop()) break;
      if (hooks.take_session_change && hooks.take_session_change()) break;
      if (tick % 4 == 0 && hooks.consent_step) hooks.consent_step();
      clock.sleep_for(std::chrono::milliseconds(100));
    }
    // Asked again because the inner break leaves just the tick loop, for a stop as well as for a
    // session change.
    if (hooks.stop && hooks.stop()) return;
  }
}

}  // namespace service
