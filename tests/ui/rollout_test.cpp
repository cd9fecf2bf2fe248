// The rollout section in a toolkit context without a window, with fake jobs, a
// fake clipboard and a clock the test moves.
#include "ui/rollout.hpp"

#include <gtest/gtest.h>

#include "app/i18n.hpp"
#include "tests/support/ui_frames.hpp"

namespace {

using namespace std::chrono_literals;
using account::SetupClaimed;
using account::SetupCreated;
using account::SetupFailed;
using account::SetupInbox;
using account::SetupPending;
using testsupport::LoggedUi;
using Draw = LoggedUi::Draw;

// Fixture whose tests draw the section frame by frame and read back what the fakes in sv recorded.
// A job's result travels from finish() into st.outcome and takes effect in the next list() frame,
// where apply_outcome runs before the rows are drawn. Time stands still unless a test advances
// clock, and a started fake job stays busy until a test lowers st.busy.
class Rollout : public ::testing::Test {
 protected:
  LoggedUi ui;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  app_account::DeployState st = app_account::make_deploy_state("abcd2345", clock->now());
  app_account::RolloutServices sv;
  int inbox_starts = 0, syncs = 0;
  struct Create {
    std::string password, name_hint, consent;
    uint32_t max_uses;
  };
  std::vector<Create> creates;
  std::vector<std::string> revokes, clipboard;
  bool clipboard_works = true;
  std::string main_status;

  void SetUp() override {
    i18n::set_language(i18n::kGerman);
    sv.clock = clock;
    sv.copy = [this](const std::string& t) {
      // A refusal records nothing, so clipboard holds the accepted texts only, in the order they
      // were copied.
      if (!clipboard_works) return false;
      clipboard.push_back(t);
      return true;
    };
    // The fakes keep the busy-flag rule of the real starters; a job "ends" when the test says.
    sv.start_inbox = [this](std::string, std::string, auto, std::shared_ptr<account::SetupBusy> busy) {
      // exchange returns the old value: a start while a job is busy is refused and not counted,
      // and a start while idle raises the flag. The fake does not lower it again, so a second
      // start needs finish() or st.busy->store(false) first.
      if (busy->exchange(true)) return false;
      ++inbox_starts;
      return true;
    };
    sv.start_create = [this](std::string, std::string, std::string pw, std::string hint, uint32_t n, std::string consent,
                             auto, std::shared_ptr<account::SetupBusy> busy) {
      if (busy->exchange(true)) return false;
      creates.push_back({pw, hint, consent, n});
      return true;
    };
    // Unlike the inbox and create fakes, this one gets no busy flag, so a revoke is recorded even
    // while another job runs.
    sv.start_revoke = [this](std::string, std::string, std::string code) { revokes.push_back(code); };
    sv.start_sync = [this] { ++syncs; };
    sv.random_password = [] { return std::string("neu23456"); };
    sv.web_base = "https://relay.test/vn";
  }
  // The language is process-wide and one test switches it to English; resetting it here also
  // covers a test that stops early at a failed ASSERT.
  void TearDown() override { i18n::set_language(i18n::kGerman); }
  // Ends the fake job: the result is in place before the flag falls, so an idle state already has
  // its outcome waiting. Nothing reacts until a list() frame is drawn, as form() does not call
  // apply_outcome.
  void finish(account::SetupOutcome o) {
    st.outcome->set(std::move(o));
    st.busy->store(false);
  }
  Draw form() {
    return [this] { app_account::new_device_form(st, sv, "ws://r/vn/ws", "tok"); };
  }
  // Applies a waiting outcome and then draws, so one frame both takes a result and shows it. The
  // main window's status line is main_status here, separate from st.status.
  Draw list() {
    return [this] {
      app_account::apply_outcome(st, sv, main_status);
      app_account::setup_status_list(st, sv, "ws://r/vn/ws", "tok");
    };
  }
};

TEST_F(Rollout, TheHintSendsToTheAccountSection) {
  // Starts on a value other than the expected 2, so the click must have written it.
  uint8_t section = 3;
  Draw draw = [&] { app_account::login_hint(section); };
  EXPECT_TRUE(LoggedUi::has(ui.frame(draw), "Dafür musst du mit deinem Konto angemeldet sein."));
  ASSERT_TRUE(ui.click("Zum Konto", draw));
  EXPECT_EQ(section, 2);
}

TEST_F(Rollout, CreateNeedsAPasswordAndSendsItTrimmed) {
  st.password = "   ";
  // click() reports true for the disabled button as well; only the empty creates shows that
  // nothing was started.
  ASSERT_TRUE(ui.click("Link erzeugen", form()));
  EXPECT_TRUE(creates.empty()) << "a blank password disables the button";
  st.password = "  geheim9 ";
  st.name_hint = " Kasse ";
  st.unattended = true;
  st.max_uses = 0;
  // The accepted start leaves st.busy raised, which is what turns the button into its running form
  // for the checks below.
  ASSERT_TRUE(ui.click("Link erzeugen", form()));
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].password, "geheim9");
  EXPECT_EQ(creates[0].name_hint, "Kasse");
  EXPECT_EQ(creates[0].consent, "unattended");
  EXPECT_EQ(creates[0].max_uses, 0u);
  // While it runs the button reads "Erzeuge …" and does nothing.
  EXPECT_TRUE(LoggedUi::has(ui.frame(form()), "Erzeuge …"));
  ASSERT_TRUE(ui.click("Erzeuge …", form()));
  EXPECT_EQ(creates.size(), 1u);
  // Rolling a new password still works while the create runs, and it replaces the text that was
  // typed.
  ASSERT_TRUE(ui.click("Neu würfeln", form()));
  EXPECT_EQ(st.password, "neu23456");
}

TEST_F(Rollout, TheUsesRowGivesOneToTwentyFiveOrUnlimited) {
  int32_t n = 5;
  Draw row = [&] { app_account::uses_row(n); };
  ASSERT_TRUE(ui.click("ohne Limit", row));
  // 0 is the stored form of "no limit". Switching the limit back on gives 1 and not the 5 from the
  // start, because the 0 has overwritten it.
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(LoggedUi::has(ui.frame(row), "∞"));
  ASSERT_TRUE(ui.click("ohne Limit", row));
  EXPECT_EQ(n, 1) << "an earlier count is not restored";
  // Drawing the row alone brings a count into range. -3 has to end within 0 to 25, while 40 has to
  // end within 1 to 25: were it to become 0, a too large count would turn into an unlimited one.
  for (int32_t start : {-3, 0 + 40}) {
    n = start;
    ui.frame(row);
    EXPECT_GE(n, start < 0 ? 0 : 1);
    EXPECT_LE(n, 25);
  }
}

TEST_F(Rollout, ACreatedLinkGoesToTheClipboardAndTheCommandCanBeCopied) {
  finish(SetupCreated{"ABCD-1234", "ondara://setup/ABCD-1234", "https://relay.test/vn/setup/ABCD-1234"});
  clock->advance(1s);
  ui.frame(list());
  EXPECT_EQ(st.link, "https://relay.test/vn/setup/ABCD-1234");
  EXPECT_EQ(clipboard, std::vector<std::string>{st.link});
  EXPECT_EQ(st.status, "Link in der Zwischenablage.");
  EXPECT_EQ(inbox_starts, 1) << "the list is fetched again at once";
  auto lines = ui.frame(form());
  EXPECT_TRUE(LoggedUi::has(lines, "Stille Installation: in einer PowerShell als Administrator auf dem neuen PC einfügen."));
  ASSERT_TRUE(ui.click("Installationsbefehl kopieren", form()));
  ASSERT_EQ(clipboard.size(), 2u);
  // The command is built from the code of the created link, and its consent is "ask" because
  // st.unattended was not switched on here.
  EXPECT_NE(clipboard[1].find("--setup ABCD-1234 --consent ask"), std::string::npos);
  EXPECT_EQ(st.status, "Befehl kopiert.");

  // The clipboard refuses: the status shows the link itself.
  clipboard_works = false;
  st.busy->store(true);
  finish(SetupCreated{"EFGH-5678", "ondara://setup/EFGH-5678", ""});
  ui.frame(list());
  EXPECT_EQ(st.link, "ondara://setup/EFGH-5678");
  EXPECT_EQ(st.status, "ondara://setup/EFGH-5678");
  ASSERT_TRUE(ui.click("Installationsbefehl kopieren", form()));
  EXPECT_EQ(st.status, "ondara://setup/EFGH-5678") << "a refused command leaves the status";

  // A failure puts its own text into the status, replacing the link that stood there.
  finish(SetupFailed{"nicht angemeldet"});
  ui.frame(list());
  EXPECT_EQ(st.status, "nicht angemeldet");
}

// The two numbers after the name are the allowed and the used count. 5 allowed and 2 used leave 3;
// 3 allowed and 5 used show 0 instead of -2. A single-use link shows no count, and 0 allowed means
// no limit, so the label gives the number of PCs set up instead.
TEST_F(Rollout, ThePendingRowsInBothLanguages) {
  struct Case {
    SetupPending p;
    std::string de, en;
  } cases[] = {
      {{"C1", "", 1, 0, 0}, "C1 - wartet auf das andere Gerät", "C1 - waiting for the other device"},
      {{"C2", "Kasse", 5, 2, 0}, "Kasse (C2) - wartet auf das andere Gerät (noch 3 (2 von 5) frei)",
       "Kasse (C2) - waiting for the other device (3 (2 von 5) left)"},
      {{"C3", "", 3, 5, 0}, "C3 - wartet auf das andere Gerät (noch 0 (5 von 3) frei)",
       "C3 - waiting for the other device (0 (5 von 3) left)"},
      {{"C4", "", 0, 7, 0}, "C4 - wartet auf das andere Gerät (ohne Limit, 7 eingerichtet)",
       "C4 - waiting for the other device (no limit, 7 set up)"},
  };
  for (const auto& c : cases) {
    i18n::set_language(i18n::kGerman);
    EXPECT_EQ(app_account::pending_label(c.p), c.de);
    i18n::set_language(i18n::kEnglish);
    EXPECT_EQ(app_account::pending_label(c.p), c.en);
  }
  i18n::set_language(i18n::kGerman);
  EXPECT_EQ(app_account::claimed_label({"123456789", "Kasse", "pw", 0}),
            "Kasse  123 456 789  -  eingerichtet - im Adressbuch");
}

TEST_F(Rollout, PollsEveryFiveSecondsOnlyWhileShownAndIdle) {
  // The first frame polls at once, with no five seconds to wait, and that poll leaves the busy
  // flag raised.
  ui.frame(list());
  EXPECT_EQ(inbox_starts, 1);
  clock->advance(4s);
  st.busy->store(false);
  // Idle, but only 4 of the 5 seconds have passed, so nothing starts.
  ui.frame(list());
  EXPECT_EQ(inbox_starts, 1);
  clock->advance(1s);
  st.busy->store(true);  // a create runs
  // Now 5 seconds have passed, but the busy flag holds the poll back. It is postponed, not
  // dropped: the next idle frame starts it with the clock unmoved.
  ui.frame(list());
  EXPECT_EQ(inbox_starts, 1);
  st.busy->store(false);
  ui.frame(list());
  EXPECT_EQ(inbox_starts, 2);
  clock->advance(60s);  // the section is not shown: nothing polls
  EXPECT_EQ(inbox_starts, 2);
  st.busy->store(false);
  // 60 seconds would have room for twelve polls, yet the first frame shown again starts just one;
  // missed polls are not made up.
  ui.frame(list());
  EXPECT_EQ(inbox_starts, 3);
}

TEST_F(Rollout, OnlyLaterArrivalsAreAnnouncedAndStartASync) {
  // The first listing is the baseline: "Alt" was set up before the section looked, so it is
  // neither announced nor synced.
  finish(SetupInbox{{}, {{"111111111", "Alt", "pw", 0}}});
  ui.frame(list());
  EXPECT_TRUE(main_status.empty()) << "the first listing announces nothing";
  EXPECT_EQ(syncs, 0);
  // Two IDs are new against the baseline. They share one message, with the names joined by a
  // comma, and start one sync, not two.
  finish(SetupInbox{{}, {{"111111111", "Alt", "pw", 0}, {"222222222", "Kasse", "pw", 0}, {"333333333", "Lager", "pw", 0}}});
  ui.frame(list());
  EXPECT_EQ(main_status, "Kasse, Lager ist eingerichtet und liegt im Adressbuch.");
  EXPECT_EQ(syncs, 1);
  main_status.clear();
  // Sends back the list the state already holds, so no ID is new and both message and sync stay
  // away.
  finish(SetupInbox{{}, st.claimed});
  ui.frame(list());
  EXPECT_TRUE(main_status.empty()) << "announced once";
  EXPECT_EQ(st.claimed.size(), 3u);
}

TEST_F(Rollout, ARevokeListsAgainAtOnceAndTheClaimedCopyButtonKeepsThePasswordHidden) {
  finish(SetupInbox{{{"C1", "", 1, 0, 0}}, {{"123456789", "Kasse", "geheim-PW", 0}}});
  ui.frame(list());
  EXPECT_EQ(inbox_starts, 1);  // the slot's earlier outcome was taken, the first poll went out
  // The first poll's fake left the flag raised; without lowering it the fetch after the revoke
  // could not start.
  st.busy->store(false);
  ASSERT_TRUE(ui.click("icon:trash", list()));
  EXPECT_EQ(revokes, std::vector<std::string>{"C1"});
  // The clock does not move in this test, so the second start comes from the revoke and not from
  // the five-second poll.
  EXPECT_GE(inbox_starts, 2) << "the list is fetched again at the first idle frame";

  // The first copy icon is the pending row's link, the second the claimed PC's password.
  ui.frame(list());
  ui.frame(list());
  std::vector<ui::ItemRect> copies;
  // Both buttons are named "icon:copy", so a click by name could not tell them apart. Their
  // rectangles are collected and the mouse is moved to the centre of the wanted one.
  for (const auto& [name, r] : ui::last_items())
    if (name == "icon:copy") copies.push_back(r);
  ASSERT_EQ(copies.size(), 2u);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2((copies[1].x0 + copies[1].x1) / 2, (copies[1].y0 + copies[1].y1) / 2);
  ui.frame(list());
  ui.frame(list());
  // A tooltip ends the toolkit's text log; its text is the last one the frame formatted.
  std::string tooltip = GImGui->TempBuffer;
  EXPECT_EQ(tooltip, "In die Zwischenablage");
  EXPECT_EQ(tooltip.find("geheim-PW"), std::string::npos) << "the hover text never shows the password";
  // ImGui sees a click as a press in one frame and a release in a later one, so each change of the
  // button gets its own frame.
  io.MouseDown[0] = true;
  ui.frame(list());
  io.MouseDown[0] = false;
  ui.frame(list());
  io.MousePos = ImVec2((copies[0].x0 + copies[0].x1) / 2, (copies[0].y0 + copies[0].y1) / 2);
  ui.frame(list());
  io.MouseDown[0] = true;
  ui.frame(list());
  io.MouseDown[0] = false;
  ui.frame(list());
  // The password comes first because the second button was clicked first. The link is web_base
  // with "/setup/" and the pending row's code.
  EXPECT_EQ(clipboard, (std::vector<std::string>{"geheim-PW", "https://relay.test/vn/setup/C1"}));
  EXPECT_EQ(st.status, "Link in der Zwischenablage.");
}

}  // namespace
