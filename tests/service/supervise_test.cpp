// Session choice and the agent supervision's passes against a fake world on a manual clock.
#include "service/agent_world.hpp"
#include "service/supervise.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace service;
using namespace std::chrono_literals;

// Builds a session in one expression for the tables below; unless told otherwise it is active and
// connected at time 0.
UserSession s(uint32_t id, std::string user, int64_t t = 0, bool active = true) {
  UserSession u;
  u.id = id;
  u.user = std::move(user);
  u.connect_time = t;
  u.active = active;
  return u;
}

TEST(SessionChoice, Table) {
  struct Case {
    const char* what;
    std::optional<uint32_t> console;
    std::vector<UserSession> sessions;
    std::string last;
    std::optional<Choice> want;
  };
  using R = ChoiceReason;
  // The rows fix the order of the rules: a named user at the console wins, then a remote session
  // of the last console user, then the most recent remote session, and the console's logon screen
  // when no session is left. In the short name row PC\anna@corp matches Anna, so session 3 wins
  // although session 4 connected later, at 9 against 5.
  std::vector<Case> cases = {
      {"user at the console", 1, {s(1, "anna"), s(2, "bob")}, "", Choice{1, R::ConsoleUser}},
      {"console user blank: logon screen", 1, {s(1, "  ")}, "", Choice{1, R::ConsoleLogonScreen}},
      {"nobody anywhere", 1, {}, "", Choice{1, R::ConsoleLogonScreen}},
      {"no console, no session", std::nullopt, {}, "", std::nullopt},
      {"one remote session", 1, {s(3, "bob")}, "", Choice{3, R::RemoteWhileConsoleAtLogon}},
      {"inactive and session 0 do not count", 1, {s(0, "svc"), s(4, "x", 9, false), s(3, "bob")}, "",
       Choice{3, R::RemoteWhileConsoleAtLogon}},
      {"last console user by short name", 1, {s(3, "Anna", 5), s(4, "bob", 9)}, "PC\\anna@corp",
       Choice{3, R::RemoteOfConsoleUser}},
      {"most recent without a match", 1, {s(3, "anna", 5), s(4, "bob", 9)}, "carl", Choice{4, R::MostRecentRemote}},
      {"equal times: lower id", 1, {s(5, "anna", 7), s(4, "bob", 7)}, "", Choice{4, R::MostRecentRemote}},
      {"two matches: most recent of them", 1, {s(3, "anna", 1), s(6, "ANNA", 8), s(4, "bob", 9)}, "anna",
       Choice{6, R::RemoteOfConsoleUser}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_session(c.console, c.sessions, c.last), c.want) << c.what;
}

TEST(SessionChoice, ShortNamesAndDesktopFile) {
  // Outer blanks, the domain before the backslash and the part from the at sign go, and the rest
  // becomes lower case; the dot inside the name stays.
  EXPECT_EQ(short_user_name("  DOMAIN\\Anna.B@corp.example "), "anna.b");
  EXPECT_EQ(short_user_name("bob"), "bob");
  // Outer white space is trimmed first. A text that is then empty, too long, or holds a dot or a
  // slash gives Default, while a hyphen and digits are accepted.
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"Winlogon", "Winlogon"}, {" Default\n", "Default"}, {"a.b", "Default"}, {"x/y", "Default"},
           {"   ", "Default"}, {"", "Default"}, {"Secure-1", "Secure-1"}, {std::string(200, 'a'), "Default"}})
    EXPECT_EQ(desktop_from_file(text), want) << text;
}

// A test sets the plain fields to describe the machine, and the supervision's actions are recorded
// in lines, starts and kills. Clearing running from a test plays an agent that died by itself,
// which does not count as a kill.
struct FakeWorld : AgentWorld {
  std::optional<uint32_t> console = 1;
  std::vector<UserSession> list;
  std::string last;
  bool remote = false;
  std::string desktop_text;
  std::map<uint32_t, bool> tokens;
  bool running = false;
  bool fail_start = false;
  pid_t next_pid = 100;
  std::vector<std::string> lines;
  std::vector<std::tuple<uint32_t, std::string, bool>> starts;
  int kills = 0;

  std::optional<uint32_t> console_session() override { return console; }
  std::vector<UserSession> sessions() override { return list; }
  std::string last_console_user() override { return last; }
  bool remote_session_active() override { return remote; }
  std::string read_desktop_file() override { return desktop_text; }
  // Written text is what the next read returns, so a reset of the desktop affects later passes.
  void write_desktop_file(std::string_view n) override { desktop_text = n; }
  // Looking up an id that is not in the map adds it as false, so a session has no user token until
  // a test gives it one.
  bool user_token(uint32_t id) override { return tokens[id]; }
  Result<pid_t> start_agent(uint32_t id, std::string_view desktop, bool system) override {
    // The attempt is recorded before the failure check, so starts also counts attempts that
    // failed.
    starts.emplace_back(id, std::string(desktop), system);
    if (fail_start) return base::fail("Zugriff verweigert");
    running = true;
    return next_pid++;
  }
  bool agent_running() override { return running; }
  void kill_agent() override {
    // Only a kill that ends a running agent is counted; repeated calls on a dead one leave the
    // number alone.
    if (running) ++kills;
    running = false;
  }
  void log(std::string_view l) override { lines.emplace_back(l); }
  bool logged(std::string_view part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  size_t count(std::string_view part) const {
    size_t n = 0;
    // Adds one for each line that holds the text, however often it occurs in that line.
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

struct Pass : ::testing::Test {
  FakeWorld w;
  base::ManualClock clock;
  SupervisionState st;
  // The clock moves before the pass, so the argument is the time since the previous pass. The
  // state in st carries over between the passes of one test.
  void pass(std::chrono::milliseconds after = 2s) {
    clock.advance(after);
    supervise_pass(st, w, clock);
  }
};

TEST_F(Pass, ConsoleUserGetsAUserAgentAndALoggedChoice) {
  w.list = {s(1, "anna"), s(3, "bob")};
  w.tokens[1] = true;
  pass();
  ASSERT_EQ(w.starts.size(), 1u);
  EXPECT_EQ(w.starts[0], std::make_tuple(1u, std::string("Default"), false));
  EXPECT_EQ(w.lines[0],
            "Sitzungswahl: console (user logged on) -> Sitzung 1 (Konsole Some(1), aktive Benutzersitzungen [(1, "
            "\"anna\"), (3, \"bob\")])");
  EXPECT_EQ(w.lines[1], "Agent gestartet: pid 100 in Sitzung 1 auf Default als Benutzer");
  pass();
  EXPECT_EQ(w.starts.size(), 1u);  // kept
  EXPECT_EQ(w.lines.size(), 2u);   // an unchanged choice is not logged again
}

TEST_F(Pass, LogonScreenRunsAsSystemAndMovesToTheUserOnLogon) {
  // No session is listed, but the console is session 1 by default, so the choice is its logon
  // screen, where there is no user token.
  pass();
  EXPECT_TRUE(w.logged("Agent gestartet: pid 100 in Sitzung 1 auf Default als SYSTEM"));
  w.list = {s(1, "anna")};
  w.tokens[1] = true;
  // Three seconds is the least distance between two starts, so the move to the user's token can
  // happen in this very pass.
  pass(3s);
  EXPECT_TRUE(w.logged("Benutzer angemeldet - Agent wird mit dem Benutzer-Token neu gestartet (Tray-Symbol)"));
  EXPECT_EQ(w.starts.size(), 2u);
  EXPECT_FALSE(std::get<2>(w.starts[1]));
}

TEST_F(Pass, WinlogonDesktopUsesTheSystemToken) {
  w.list = {s(1, "anna")};
  w.tokens[1] = true;
  w.desktop_text = "Winlogon\n";
  pass();
  // The system token is used although session 1 has a user token: the desktop decides here.
  EXPECT_EQ(w.starts[0], std::make_tuple(1u, std::string("Winlogon"), true));
  EXPECT_TRUE(w.logged("auf Winlogon als SYSTEM"));
}

TEST_F(Pass, ACrashingAgentIsRestartedNoMoreThanEveryThreeSeconds) {
  w.list = {s(1, "anna")};
  w.tokens[1] = true;
  pass();
  for (int i = 0; i < 10; ++i) {
    w.running = false;
    // If the first start is at T, the next is allowed at T+3 s and a third not before T+6 s. The
    // ten passes end at T+5 s, so two starts are expected.
    pass(500ms);
  }
  // 5 s of passes: starts at 0, 3 s (the first at 0 s of this stretch is held back).
  EXPECT_EQ(w.starts.size(), 2u);
}

TEST_F(Pass, TwoQuickDeathsInARemoteSessionLockItAndGoToTheConsole) {
  // The console session has no listed user, so the remote session is chosen over its logon screen.
  w.list = {s(3, "bob")};
  w.tokens[3] = true;
  pass();
  EXPECT_TRUE(w.logged("Agent gestartet: pid 100 in Sitzung 3 (Remotedesktop) auf Default als Benutzer"));
  w.running = false;
  // The agent was gone within 5 s of its start, under the 15 s that make a run count as good, so
  // this is the first failure.
  pass(5s);
  EXPECT_TRUE(w.logged("RDP-Sitzung 3: Start 1 fehlgeschlagen (Agent sofort beendet)"));
  pass(3s);  // the restart after the spacing
  ASSERT_EQ(w.starts.size(), 2u);
  w.running = false;
  pass(5s);
  EXPECT_TRUE(w.logged("RDP-Sitzung 3: Start 2 fehlgeschlagen (Agent sofort beendet)"));
  EXPECT_TRUE(w.logged("RDP-Sitzung 3: 2 Fehlstarts - zurueck zum Konsolen-Verhalten (wie bis 0.42.14)"));
  pass(3s);
  ASSERT_EQ(w.starts.size(), 3u);
  // Session 3 is still listed and has its token; only the lock makes the choice fall on the
  // console. Session 1 has no token, hence the start as SYSTEM.
  EXPECT_EQ(std::get<0>(w.starts[2]), 1u);
  EXPECT_TRUE(w.logged("auf Default als SYSTEM"));
  // The remote session ends: the lock goes.
  w.list = {};
  pass();
  EXPECT_TRUE(w.logged("Sitzung Some(3): Sperre fuer RDP-Start aufgehoben"));
}

TEST_F(Pass, AnAgentThatLivedLongerThan15sIsNoFailure) {
  w.list = {s(3, "bob")};
  w.tokens[3] = true;
  pass();
  w.running = false;
  // 16 s is past both the 15 s limit for a failure and the 3 s spacing, so the same pass starts
  // the agent again.
  pass(16s);
  EXPECT_FALSE(w.logged("fehlgeschlagen"));
  EXPECT_EQ(w.starts.size(), 2u);
}

TEST_F(Pass, FailedStartsInARemoteSessionCountToo) {
  w.list = {s(3, "bob")};
  // No agent ever runs here: a start that returns an error counts like a quick death, and its
  // error text becomes the reason in the log line.
  w.fail_start = true;
  pass();
  pass(3s);
  EXPECT_TRUE(w.logged("Agent-Start fehlgeschlagen: Zugriff verweigert"));
  EXPECT_TRUE(w.logged("RDP-Sitzung 3: Start 2 fehlgeschlagen (Zugriff verweigert)"));
}

TEST_F(Pass, AnActiveRemoteSessionKeepsTheAgentWhereItIs) {
  w.list = {s(3, "bob")};
  w.tokens[3] = true;
  pass();
  // Anna at the console would now win the choice, but the remote connection in use holds the agent
  // in session 3.
  w.list = {s(1, "anna"), s(3, "bob")};
  w.tokens[1] = true;
  w.remote = true;
  pass();
  pass();
  // Two passes ran in this state, and the notice is logged for the first one only.
  EXPECT_EQ(w.count("Sitzung 3 bleibt bis zum Ende der Fernsitzung (gewaehlt waere 1)"), 1u);
  EXPECT_EQ(w.starts.size(), 1u);
  w.remote = false;
  // Left in place, this text would make the next start use Winlogon and the system token, so the
  // expected user start shows that it was reset before the start.
  w.desktop_text = "Winlogon";
  pass();
  ASSERT_EQ(w.starts.size(), 2u);
  // Moving to another session resets the desktop to the user's.
  EXPECT_EQ(w.starts[1], std::make_tuple(1u, std::string("Default"), false));
  EXPECT_EQ(w.desktop_text, "Default");
}

TEST_F(Pass, NoSessionEndsTheAgentAndIsLoggedOnce) {
  w.list = {s(1, "anna")};
  w.tokens[1] = true;
  pass();
  w.console = std::nullopt;
  w.list = {};
  pass();
  pass();
  EXPECT_EQ(w.count("Sitzungswahl: keine Sitzung"), 1u);
  EXPECT_FALSE(w.running);
  // The second pass without a session finds no agent running and adds no kill.
  EXPECT_EQ(w.kills, 1);
}

TEST(SuperviseLoop, WaitsInTicksRunsTheConsentStepAndStops) {
  FakeWorld w;
  base::ManualClock clock;
  int steps = 0, passes_seen = 0;
  LoopHooks h;
  h.consent_step = [&] { ++steps; };
  // A fresh manual clock gives the starting time, so the difference is the time the loop has
  // spent.
  h.stop = [&] { return clock.now() - base::ManualClock().now() >= 3900ms; };
  h.take_session_change = [&] { return false; };
  supervise_agent(w, clock, h);
  // This counts agent starts, not passes: the agent keeps running, so later passes add none.
  passes_seen = int(w.starts.size());
  EXPECT_EQ(passes_seen, 1);
  // With steps 400 ms apart from 0, the tenth falls at 3600 ms, and an eleventh at 4000 ms would
  // be past the stop at 3900 ms.
  EXPECT_EQ(steps, 10);  // ticks 0, 4, 8, 12, 16 of two waits
}

}  // namespace
