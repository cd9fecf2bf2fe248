// The main window's update, dialogs and pages in a headless toolkit context
// with fake services and a manual clock.
#include <gtest/gtest.h>

#include <fstream>

#include "account/account_sync.hpp"
#include "app/appearance_style.hpp"
#include "app/i18n.hpp"
#include "tests/ui/mainwin_harness.hpp"
#include "ui/rollout.hpp"
#include "ui/app_frame.hpp"
#include "ui/modals.hpp"
#include "ui/settings_sections.hpp"
#include "ui/shot.hpp"

namespace {

using namespace std::chrono_literals;
using uitest::Harness;

// The session window's operations, recorded.
struct SessionCalls {
  int connects = 0;
  std::vector<std::string> to_id;
  // The start page's inputs at the latest connect; a further call overwrites them.
  std::string last_id, last_pw;
};

// The fixture gives a test an app in a harness whose frames, clock, input and services it drives
// by hand. The session steps are reached through one shared table, so SetUp keeps a copy, empties
// the table and installs a connect that merely records. Other steps stay unset unless a test
// installs its own.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = app_core::session_steps();
    app_core::session_steps() = {};
    app_core::session_steps().connect = [this](app_core::App& a) {
      ++calls.connects;
      calls.last_id = a.start.partner_id_input;
      calls.last_pw = a.start.password_input;
    };
  }
  // The installed connect holds a pointer to this fixture, so it has to leave the shared table
  // before the fixture is destroyed.
  void TearDown() override { app_core::session_steps() = saved_; }
  Harness h;
  SessionCalls calls;
  app_core::SessionSteps saved_;
};

// `d` is an upper bound: an earlier repaint passes as well, while a frame that asked for none
// fails.
bool repaint_within(const main::Frame& f, base::Clock::time_point now, std::chrono::milliseconds d) {
  return f.repaint_at && *f.repaint_at <= now + d;
}

TEST_F(MainWindow, TimersRunInTheFirstFrameThenOnTheirPeriods) {
  auto& app = h.build();
  // Has to exist before the first frame, which already looks for it. An empty file is enough, as
  // its presence is the signal.
  std::ofstream(h.cfg.cfg / "updating.flag") << "";
  auto& f = h.frame();
  EXPECT_EQ(h.rec.title_bar, 1) << "title-bar colours in the first frame";
  EXPECT_TRUE(app.host.update_running) << "the update flag is looked at in the first frame";
  EXPECT_TRUE(repaint_within(f, h.clock->now(), 250ms));
  // 100 frames of 20 ms end at exactly 2 s, which does not yet count as more than 2 s; the next
  // frame at 2.02 s does.
  h.frames(100, 20ms);  // 2 s
  EXPECT_EQ(h.rec.title_bar, 1) << "not again until more than 2 s have passed";
  h.frame(20ms);
  EXPECT_EQ(h.rec.title_bar, 2);
  std::filesystem::remove(h.cfg.cfg / "updating.flag");
  // Just over the period of 0.5 s, so this frame is due to look again wherever the previous look
  // fell.
  h.frame(501ms);
  EXPECT_FALSE(app.host.update_running) << "the flag is looked at every 0.5 s";
  // The update is over and no input arrives, yet the frames go on asking for a repaint within 250
  // ms. Without that an idle window would stop drawing and its timers would stand still.
  for (int i = 0; i < 5; ++i) {
    auto& g = h.frame(1s);
    ASSERT_TRUE(g.repaint_at);
    EXPECT_LE(*g.repaint_at - h.clock->now(), 250ms);
  }
}

TEST_F(MainWindow, ClosingHidesToTheTrayWithTheNoticeOnceAndEndsWithoutTray) {
  h.tray_running = true;
  h.build();
  h.frame();
  // Closed twice, so that two hides can be told from a single notice.
  for (int i = 0; i < 2; ++i) {
    h.close_next = true;
    auto& f = h.frame();
    EXPECT_TRUE(f.cancel_close);
    // Cancelling the close and hiding belong in the same frame: with the cancel alone the window
    // would simply stay open.
    EXPECT_NE(std::find(f.commands.begin(), f.commands.end(), main::ViewportCommand::Invisible), f.commands.end());
  }
  EXPECT_EQ(h.rec.hides, 2);
  ASSERT_EQ(h.rec.notices.size(), 1u);
  EXPECT_EQ(h.rec.notices[0].first, "Brenvik Remote läuft weiter");
  h.tray_running = false;
  h.close_next = true;
  EXPECT_FALSE(h.frame().cancel_close) << "without a tray icon the window closes";
}

TEST_F(MainWindow, AHiddenStartStaysHiddenForThreeSeconds) {
  h.build(true);
  auto& first = h.frame();
  EXPECT_NE(std::find(first.commands.begin(), first.commands.end(), main::ViewportCommand::Invisible),
            first.commands.end());
  EXPECT_GE(h.rec.hides, 1);
  // Ten frames of 250 ms cover 2.5 s, which stays within the 3 s of the hidden start.
  h.frames(10, 250ms);
  EXPECT_GE(h.rec.hides, 8) << "hidden again while the hidden-to-tray flag is set";
  int before = h.rec.hides;
  // These frames run from about 2.5 s to 5 s. Those up to the 3 s mark may still hide the window,
  // hence the allowance of three.
  h.frames(10, 250ms);
  EXPECT_LE(h.rec.hides - before, 3) << "after 3 s the window is left alone";
}

TEST_F(MainWindow, AShowRequestEndsTheHiddenStart) {
  h.build(true);
  h.frames(2, 250ms);
  int before = h.rec.hides;
  h.show_next = true;
  // Ends about 2.5 s after the start, still inside the 3 s. The unchanged count is thus due to the
  // request and not to the period running out.
  h.frames(8, 250ms);
  EXPECT_EQ(h.rec.hides, before) << "a second start asked for the window: it stays shown";
}

TEST_F(MainWindow, AShowRequestBeforeTheFirstFrameIsNotUndoneByTheHiddenStart) {
  h.build(true);
  // Set before any frame has run, so the first frame meets both the hidden start and the request,
  // and the request has to win.
  h.show_next = true;
  auto& first = h.frame();
  EXPECT_EQ(std::find(first.commands.begin(), first.commands.end(), main::ViewportCommand::Invisible),
            first.commands.end());
  h.frames(8, 250ms);
  EXPECT_EQ(h.rec.hides, 0) << "a second start came before the window's first frame: it stays shown";
}

TEST_F(MainWindow, AnInboxLinkWithinTheHiddenStartKeepsTheWindowShown) {
  auto& app = h.build(true);
  h.frame();
  std::ofstream(h.cfg.cfg / "inbox.txt") << "ondara://control/123456789";
  // At most 2 s, and it stops as soon as the link is taken, so the frames counted below begin
  // while the hidden start would still be hiding the window.
  for (int i = 0; i < 20 && !app.window.link_to_confirm; ++i) h.frame(100ms);
  ASSERT_TRUE(app.window.link_to_confirm);
  int before = h.rec.hides;
  h.frames(8, 250ms);
  EXPECT_EQ(h.rec.hides, before) << "the link's question was hidden again by the hidden start";
}

TEST_F(MainWindow, ASetupJobWaitsForTheIdStartsOnceAndStopsAfterAnError) {
  // The pair is the set-up code and the wished name; a name made of blanks counts as empty.
  auto& app = h.build(false, std::pair<std::string, std::string>("Ab-3_xy", "  "));
  h.frames(3);
  EXPECT_FALSE(app.account.setup) << "no ID yet: the job waits";
  h.shared->host_id.set("497628420");
  h.frame();
  ASSERT_TRUE(app.account.setup);
  EXPECT_EQ(app.account.setup->name, "Testrechner") << "an empty name falls back to the PC's name";
  // The harness queues the worker instead of running it, so the job stays busy until run_workers
  // is called.
  EXPECT_EQ(h.rec.workers.size(), 1u) << "started without a click";
  h.frames(3);
  EXPECT_EQ(h.rec.workers.size(), 1u) << "the busy flag keeps a second worker out";
  h.run_workers();
  // The worker leaves its outcome in the shared slot; it is the next frame that moves it into the
  // dialog.
  h.frame();
  EXPECT_EQ(app.account.setup->error, "claim refused");
  h.frames(5);
  EXPECT_TRUE(h.rec.workers.empty()) << "after an error the automatic start stops";
}

TEST_F(MainWindow, ASetupReplyStoresThePasswordAndInstallsThenEndsTheProgram) {
  auto& app = h.build(false, std::pair<std::string, std::string>("Ab-3_xy", "Kasse 2"));
  h.shared->host_id.set("497628420");
  // Without a claim function the worker has no successful answer of its own, and the test supplies
  // the reply itself.
  h.svc.claim_setup_code = {};
  h.frame();
  app_core::SetupClaimReply reply{"", "unattended", "Firma Ost", "Kasse"};
  app.account.setup->result->put(app_core::SetupOutcome(reply));
  h.run_workers();  // the claim worker itself (it has no claim function here)
  // Given again once the worker has run, so the next frame finds this reply whatever the worker
  // did to the slot.
  app.account.setup->result->put(app_core::SetupOutcome(reply));
  h.frame();
  ASSERT_TRUE(app.account.setup);
  EXPECT_TRUE(app.account.setup->done);
  // The reply's third field is shown when it is filled; the next test leaves it empty and gets the
  // fourth, "Nina".
  EXPECT_EQ(app.account.setup->result_text, "Firma Ost");
  ASSERT_FALSE(h.rec.admin_runs.empty());
  EXPECT_EQ(h.rec.admin_runs.back(),
            (std::vector<std::string>{"--install", "--with-service", "--consent", "unattended"}));
  // The name comes from the set-up job, "Kasse 2", and not from the reply, which says "Kasse".
  EXPECT_EQ(h.shared->device_name.get(), "Kasse 2");
  EXPECT_TRUE(h.rec.workers.empty()) << "no thread ends the program";
  // 1.5 s later the window's own loop ends; nothing calls exit.
  h.clock->advance(1400ms);
  h.frame();
  EXPECT_FALSE(app.wants_close());
  // After 1.4 s the window was still open; these 200 ms bring it to at least 1.6 s and so past the
  // 1.5 s limit.
  h.clock->advance(200ms);
  h.frame();
  EXPECT_TRUE(app.wants_close());
  EXPECT_TRUE(h.rec.exits.empty());
}

TEST_F(MainWindow, ASetupReplyWithAnotherPasswordAsksBeforeReplacing) {
  auto& app = h.build();
  app.account.setup = app_core::SetupDialog{};
  // A password that is already set is what turns the reply into a question. The received one
  // travels inside that question until it is answered.
  app.host.has_password = true;
  app.account.setup->result->put(app_core::SetupOutcome(app_core::SetupClaimReply{"neu99999", "ask", "", "Nina"}));
  h.frame();
  ASSERT_TRUE(app.host.password_overwrite);
  EXPECT_EQ(app.host.password_overwrite->given, "neu99999");
  EXPECT_EQ(app.account.setup->result_text, "Nina");
  EXPECT_TRUE(h.rec.stored_passwords.empty()) << "kept until the user decides";
}

TEST_F(MainWindow, AClaimThatCannotStartItsThreadSaysSoAndTheProgramGoesOn) {
  auto& app = h.build();
  h.spawn_fails = true;
  app_core::SetupDialog d;
  // Puts the dialog in the state that follows a click on its button, so the next frame tries to
  // start the worker.
  d.started = true;
  app.account.setup = std::move(d);
  h.frame();
  ASSERT_TRUE(app.account.setup);
  EXPECT_FALSE(app.account.setup->error.empty());
  // The flag has to be released when no thread came up, as no worker exists that could clear it
  // and a further try would be kept out.
  EXPECT_FALSE(app.account.setup->busy->load());
  h.frames(3);
  EXPECT_TRUE(h.rec.exits.empty());
}

TEST_F(MainWindow, PasswordPromptEnterNeedsAPasswordButTheButtonDoesNot) {
  auto& app = h.build();
  app.session.password_prompt = "123456789";
  // A frame for the dialog to appear and one for its layout and focus to settle before a key
  // arrives.
  h.frames(2);
  h.key(257);  // Enter with an empty password
  EXPECT_EQ(calls.connects, 0);
  EXPECT_TRUE(app.session.password_prompt);
  ASSERT_TRUE(h.click(i18n::tr("start.connect")));
  EXPECT_EQ(calls.connects, 1) << "the button connects with an empty password too";
  EXPECT_EQ(calls.last_id, "123456789");
  EXPECT_FALSE(app.session.password_prompt);

  app.session.password_prompt = "123456789";
  h.frames(2);
  // Typed without a click first, so the password field must take the focus when the prompt opens.
  h.type("geheim");
  h.key(257);
  EXPECT_EQ(calls.connects, 2);
  EXPECT_EQ(calls.last_pw, "geheim");
}

TEST_F(MainWindow, AddDeviceChecksTheIdAndAddsIt) {
  auto& app = h.build();
  // The own ID and the one known partner are what the dev.add_self and dev.add_known cases run
  // into.
  h.shared->host_id.set("497628420");
  h.partners = {{"111222333", "Lager"}};
  struct Case {
    std::string typed;
    // Empty means the ID is accepted. Blanks and hyphens are dropped before the check: "1 234 567
    // 890" counts as ten digits and passes, whereas 8 digits are too few and 11 too many.
    std::string_view error_key;
  } cases[] = {{"1 234 567 890", ""},  {"12345678", "dev.add_bad_id"}, {"497 628 420", "dev.add_self"},
               {"111-222-333", "dev.add_known"}, {"12345678901", "dev.add_bad_id"}, {"", "dev.add_bad_id"}};
  for (const auto& c : cases) {
    app_core::AddDeviceForm f;
    f.id = c.typed;
    std::string digits;
    EXPECT_EQ(app_modals::add_device_error(app, f, digits), c.error_key) << c.typed;
  }
  app.partners.add_device = app_core::AddDeviceForm{"1 234 567 890", "  ", "", "", ""};
  h.frames(2);
  ASSERT_TRUE(h.click(i18n::tr("dev.add_ok")));
  EXPECT_FALSE(app.partners.add_device);
  EXPECT_EQ(h.rec.added_partners, std::vector<std::string>{"1234567890"});
  EXPECT_EQ(app.partners.selected, "1234567890");
  // The presence watch follows the partners the start page shows, the new one first.
  h.partners.insert(h.partners.begin(), {"1234567890", ""});
  h.frames(2);
  // The record is shared with the presence worker, so its list is read under its lock.
  std::lock_guard lk(app.partners.presence->mu);
  EXPECT_EQ(app.partners.presence->lookup, (std::vector<std::string>{"1234567890", "111222333"}));
}

TEST_F(MainWindow, AddDeviceEnterWithABadIdKeepsTheDialogWithItsErrorAndEscapeCloses) {
  auto& app = h.build();
  app.partners.add_device = app_core::AddDeviceForm{"12345678", "", "", "", ""};
  h.frames(2);
  // Enter runs the same check as the button. The dialog stays open with the typed ID, so it can be
  // corrected.
  h.key(257);
  ASSERT_TRUE(app.partners.add_device);
  EXPECT_EQ(app.partners.add_device->error, i18n::tr("dev.add_bad_id"));
  h.key(256);
  EXPECT_FALSE(app.partners.add_device);
  EXPECT_TRUE(h.rec.added_partners.empty());
}

TEST(IncomingRequest, ButtonsArmAfter800Milliseconds) {
  base::Clock::time_point t(10s);
  // The limit is inclusive: 799 ms after the request appeared is too early and 800 ms is enough. A
  // click already under way when the request pops up thus does not answer it.
  EXPECT_FALSE(app_modals::request_armed(t, t + 799ms));
  EXPECT_TRUE(app_modals::request_armed(t, t + 800ms));
  // A negative elapsed time keeps the buttons locked.
  EXPECT_FALSE(app_modals::request_armed(t, t - 5s)) << "a clock that went backwards";
}

TEST_F(MainWindow, TheShownPasswordTurnsBackIntoBulletsAfterTenSeconds) {
  auto& app = h.build();
  h.frames(2);
  ASSERT_TRUE(h.click("icon:eye"));
  EXPECT_TRUE(app.start.password_shown);
  auto& f = h.frame(1s);
  EXPECT_TRUE(repaint_within(f, h.clock->now(), 500ms)) << "repaints every 0.5 s while shown";
  // 1 s plus 18 frames of 0.5 s make the 10 s since the click.
  h.frames(18, 500ms);
  EXPECT_FALSE(app.start.password_shown) << "no input needed";
  // The time is cleared together with the flag, so showing the password again starts a fresh ten
  // seconds.
  EXPECT_FALSE(app.start.password_shown_at);
}

TEST_F(MainWindow, OwnIdRowShowsThePlaceholderUntilRegistered) {
  h.build();
  h.frames(2);
  EXPECT_TRUE(h.item("own_id:\u2013 \u2013 \u2013"));
  // The password row may have a copy icon of its own, so the position decides: an icon above that
  // row would belong to the ID. No icon at all passes too.
  EXPECT_FALSE(h.item("icon:copy") && h.item("icon:copy")->y0 < h.item("own_password:\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022")->y0)
      << "no copy icon on the ID row";
  h.shared->host_id.set("497628420");
  h.frames(2);
  EXPECT_TRUE(h.item("own_id:497 628 420"));
  ASSERT_TRUE(h.click("icon:copy"));
  ASSERT_FALSE(h.rec.clipboard.empty());
  // The copied text keeps the grouping in threes that the row shows.
  EXPECT_EQ(h.rec.clipboard.back(), "497 628 420");
}

TEST_F(MainWindow, RecentListAndDropDownRules) {
  auto& app = h.build();
  // Nine partners exceed both limits: the list on the page stops at 4 and the drop-down at 8.
  for (int i = 0; i < 9; ++i) h.partners.push_back({std::to_string(100000000 + i), i == 0 ? "Kasse" : ""});
  h.frames(2);
  int rows = 0;
  // Counts by name prefix among the items the last frame recorded.
  for (const auto& [n, r] : ui::last_items()) rows += n.starts_with("recent:");
  EXPECT_EQ(rows, 4);
  ASSERT_TRUE(h.click("combo:recent"));
  int picks = 0;
  for (const auto& [n, r] : ui::last_items()) picks += n.starts_with("recent_pick:");
  EXPECT_EQ(picks, 8);
  // A leftover password belongs to the partner chosen before. If it stayed, it would be sent to
  // the new one.
  app.start.password_input = "alt";
  ASSERT_TRUE(h.click("recent_pick:100000003"));
  EXPECT_EQ(app.start.partner_id_input, "100000003");
  EXPECT_EQ(app.start.password_input, "") << "no saved password empties the field";
}

TEST_F(MainWindow, ConnectingDisablesConnectAndHidesTryAgain) {
  auto& app = h.build();
  h.shared->last_error.set(std::string("Host nicht erreichbar"));
  h.frames(2);
  EXPECT_TRUE(h.item(i18n::tr("viewer.retry")));
  ASSERT_TRUE(h.click(i18n::tr("viewer.retry")));
  EXPECT_EQ(calls.connects, 1);
  // Marks a connection attempt as running, which is what withdraws the retry button and disables
  // Connect.
  h.shared->loop_running.store(1);
  h.frames(2);
  EXPECT_FALSE(h.item(i18n::tr("viewer.retry")));
  // The click still finds its item, because a disabled button is drawn too; the connect count
  // below has to stay at 1.
  ASSERT_TRUE(h.click(i18n::tr("start.connect")));
  EXPECT_EQ(calls.connects, 1) << "a disabled Connect never clicks";
  (void)app;
}

TEST_F(MainWindow, FriendsCardWithRequestsAndNoFriendsLinksToTheFriendsPage) {
  auto& app = h.build();
  // The friends list itself is left empty, so the card has to appear because of the two requests.
  h.friends_store = true;
  h.requests = 2;
  h.frames(2);
  EXPECT_TRUE(h.item("friends:pending"));
  EXPECT_TRUE(h.item("friends:open"));
  ASSERT_TRUE(h.click("friends:open"));
  EXPECT_EQ(app.page, app_core::kPageFriends);
}

// Letters of a text drawn in `colour` inside an item's rectangle: four corners each,
// and a letter clipped off the end is not drawn at all.
size_t letters_in(const ui::ItemRect& r, ImU32 colour) {
  size_t corners = 0;
  const ImDrawData* d = ImGui::GetDrawData();
  // Goes through the draw lists of the whole frame, as separate windows and child areas draw into
  // lists of their own.
  for (int l = 0; l < d->CmdListsCount; ++l) {
    for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer) {
      // The margin of 2 takes in glyph edges that stick out a little. The 40 on the right lets
      // letters count that run past the item's own rectangle.
      if (v.col == colour && v.pos.x >= r.x0 - 2 && v.pos.x <= r.x1 + 40 && v.pos.y >= r.y0 - 2 && v.pos.y <= r.y1 + 2)
        ++corners;
    }
  }
  // 52 corners give 13 letters; the division drops an incomplete remainder.
  return corners / 4;
}

TEST_F(MainWindow, TheFriendsLinksShowTheirWholeText) {
  (void)h.build();
  h.friends_store = true;
  h.requests = 2;
  h.frames(3);
  const ImU32 accent = ui::u32(main::theme_palette().accent);
  auto open = h.item("friends:open");
  ASSERT_TRUE(open);
  EXPECT_EQ(i18n::tr("friends.open"), "Freunde öffnen");
  EXPECT_EQ(letters_in(*open, accent), 13u) << "\"Freunde öffnen\" has 13 letters";
  auto pending = h.item("friends:pending");
  ASSERT_TRUE(pending);
  std::string text(i18n::tr("friends.pending"));
  // The card fills the placeholder with the number of requests, so the expected text has to do the
  // same before its letters are counted.
  text.replace(text.find("{}"), 2, "2");
  size_t want = 0;
  // Counts characters that draw a glyph. UTF-8 continuation bytes have the form 10xxxxxx and are
  // skipped, so "ö", stored as C3 B6, counts once.
  for (unsigned char c : text) want += c != ' ' && (c & 0xC0) != 0x80;
  EXPECT_EQ(letters_in(*pending, accent), want) << text;
}

TEST_F(MainWindow, AChosenFriendConnectsAndWinsOverThePageSwitch) {
  auto& app = h.build();
  h.friends_store = true;
  h.friends = {{"555666777", "Ute", true}};
  h.frames(2);
  auto row = h.item("friend:555666777");
  ASSERT_TRUE(row);
  auto icon = h.item("icon:connect");
  ASSERT_TRUE(icon);
  ASSERT_TRUE(h.click("icon:connect"));
  EXPECT_EQ(app.session.password_prompt, "555666777") << "no saved password: the prompt opens";
  // The click on the icon must not also switch to the friends page, or the prompt would open over
  // the wrong one.
  EXPECT_EQ(app.page, app_core::kPageHome);
}

TEST(Frame, PageColumnStatusTextAndTitles) {
  struct Col {
    // The column grows up to 1180 and is centred beyond that: 1500 leaves 320, so the offset is
    // 160. For 1181.1 half the rest is 0.55, and the expected 0.5625 is nine sixteenths, so the
    // offset is rounded to a fraction of a pixel and not to a whole one.
    float avail, width, offset;
  } cols[] = {{900, 900, 0}, {1180, 1180, 0}, {1500, 1180, 160}, {1181.1f, 1180, 0.5625f}};
  for (const auto& c : cols) {
    auto r = app_frame::page_column(c.avail);
    EXPECT_FLOAT_EQ(r.width, c.width);
    EXPECT_FLOAT_EQ(r.offset, c.offset) << c.avail;
  }
  // Ready takes both relay state 1 and an ID. State 2 reports no network whether or not an ID
  // exists, and state 0 reads as connecting even with one.
  struct St {
    uint8_t relay;
    bool id;
    std::string_view key;
    bool ready;
  } st[] = {{1, true, "st.ready", true},      {1, false, "st.connecting", false}, {2, true, "st.no_net", false},
            {2, false, "st.no_net", false},   {0, true, "st.connecting", false}};
  for (const auto& s : st) {
    auto t = app_frame::status_text(s.relay, s.id);
    EXPECT_EQ(t.key, s.key);
    EXPECT_EQ(t.ready, s.ready);
  }
  // A page number as high as 200 still yields a title, the same one as for 0 and 5.
  for (uint8_t p : {0, 5, 200}) EXPECT_EQ(app_frame::page_title_key(p), "nav.meet");
  EXPECT_EQ(app_frame::friends_tooltip(3), "Freunde (3 offen)");
  apptest::LanguageGuard en(i18n::kEnglish);
  EXPECT_EQ(app_frame::friends_tooltip(3), "Friends (3 open)");
}

TEST_F(MainWindow, SearchSwitchesToDevicesAndTheBadgeShowsOnFriends) {
  auto& app = h.build();
  h.friends_store = true;
  h.requests = 2;
  h.invitations = 1;
  h.frames(2);
  ASSERT_TRUE(h.click("nav:friends"));
  EXPECT_EQ(app.page, app_core::kPageFriends);
  // Typing into the search field: focus it with a click at its place, then type.
  h.queue.push(main::PointerMoved{300, 24});
  h.queue.push(main::PointerButton{0, true, 300, 24});
  h.queue.push(main::PointerButton{0, false, 300, 24});
  // Lets the click take effect first, so the field has the focus when the characters arrive.
  h.settle();
  h.type("kas");
  EXPECT_EQ(app.partners.search_text, "kas");
  // The page was Friends until now; typing in the search field is enough to switch it.
  EXPECT_EQ(app.page, app_core::kPageDevices);
}

TEST_F(MainWindow, SettingsKeepTheTabAnnounceNewDevicesOnceAndReadDeviceListsOnce) {
  auto& app = h.build();
  app.page = app_core::kPageSettings;
  h.frames(2);
  ASSERT_TRUE(h.click("tab:set.account"));
  EXPECT_EQ(app.settings.settings_tab, 2);
  app.page = app_core::kPageHome;
  // Leaves the settings for two frames; the chosen tab is kept in the app's state and not in the
  // page, so it is still there on return.
  h.frames(2);
  app.page = app_core::kPageSettings;
  h.frames(2);
  EXPECT_EQ(app.settings.settings_tab, 2);

  app.settings.settings_tab = 3;
  app.account.session_token = "tok";
  // A sync that runs already: a new start only moves the next automatic one.
  auto& acc = *app.account.state;
  acc.account = account::Session{"ilse", "tok", 0};
  // Looks like a sync under way. A request made now cannot start another and just moves next_sync,
  // which the checks below read.
  acc.account_busy->store(true);
  // An hour ahead, so that a move to now + kSyncEvery can be told from this value.
  acc.next_sync = app.now() + std::chrono::hours(1);
  // The section's state with a job of the test's own running, so no real poll starts.
  app.account.deploy = std::make_shared<app_account::DeployState>(app_account::make_deploy_state("pw", app.now()));
  app.account.deploy->busy->store(true);
  using account::SetupInbox;
  // The first list sets the baseline: devices that were there before the page opened are not news.
  app.account.deploy->outcome->set(SetupInbox{{}, {{"1", "Alt 1", "", 0}, {"2", "Alt 2", "", 0}}});
  h.frame();
  EXPECT_TRUE(app.status.empty()) << "the first list is taken silently";
  app.account.deploy->outcome->set(SetupInbox{
      {}, {{"1", "Alt 1", "", 0}, {"2", "Alt 2", "", 0}, {"3", "Laptop Vada", "", 0}, {"4", "Kasse", "", 0}}});
  h.frame();
  // Two of the four entries are new, and the message names just these, in the order of the list.
  EXPECT_NE(app.status.find("Laptop Vada, Kasse"), std::string::npos) << app.status;
  EXPECT_EQ(acc.next_sync, app.now() + app_account::kSyncEvery) << "a silent sync was asked for";
  EXPECT_TRUE(acc.account_status.empty());
  auto asked = acc.next_sync;
  app.status.clear();
  // The list got shorter but holds no unknown device, so there is neither a message nor a new sync
  // request.
  app.account.deploy->outcome->set(SetupInbox{{}, {{"3", "Laptop Vada", "", 0}, {"4", "Kasse", "", 0}}});
  h.frame();
  EXPECT_TRUE(app.status.empty()) << "announced once per device";
  EXPECT_EQ(acc.next_sync, asked);
  // Ends the pretended session and sync before the sound tab is looked at.
  acc.account.reset();
  acc.account_busy->store(false);

  // The sound devices are read on a worker, never in a frame: a sound server that does
  // not answer cannot hold the window. Without devices the next read follows the last one.
  app.settings.settings_tab = 4;
  // These frames may queue a read, but the count stays at 0 until run_workers carries it out.
  h.frames(3);
  EXPECT_EQ(h.rec.device_reads, 0) << "read in a frame";
  h.run_workers();
  EXPECT_EQ(h.rec.device_reads, 1);
  h.frames(3);
  // With no devices found a dash takes the place of the default input's name.
  EXPECT_EQ(app.settings.default_input, "-");
  h.run_workers();
  EXPECT_EQ(h.rec.device_reads, 2) << "no devices: read again";
  h.mics = {"Mikrofon A"};
  h.frames(3);
  h.run_workers();
  h.frames(3);
  // A non-empty result is final: this second call has no further read to carry out, and the count
  // stays at 3.
  h.run_workers();
  EXPECT_EQ(h.rec.device_reads, 3) << "read once";
  EXPECT_EQ(app.settings.input_devices, (std::vector<std::string>{"Mikrofon A"}));
}

TEST_F(MainWindow, AnAppearanceChangeIsSavedOnceInTheFrameOfTheChange) {
  auto& app = h.build();
  app.page = app_core::kPageSettings;
  app.settings.settings_tab = 5;
  h.frames(2);
  EXPECT_EQ(app.settings.appearance_saves, 0u);
  ASSERT_TRUE(h.click("preset:hell"));
  // Three more frames without a change must not raise the counter, which shows that saving follows
  // the change and not the frame.
  h.frames(3);
  EXPECT_EQ(app.settings.appearance_saves, 1u);
  EXPECT_EQ(main::theme_palette(), main::preset_palette("hell"));
  EXPECT_TRUE(std::filesystem::exists(h.cfg.cfg / "appearance.json"));
}

TEST_F(MainWindow, TheOrgQueryRunsOnceAndAThreadThatCannotStartIsReported) {
  auto& app = h.build();
  app.page = app_core::kPageSettings;
  // Three frames but one worker: the requested flag keeps the later frames from asking again.
  h.frames(3);
  EXPECT_EQ(h.rec.workers.size(), 1u);
  EXPECT_TRUE(app.settings.org_status_requested);
  h.rec.workers.clear();
  // Clearing the flag makes the page ask once more, this time with threads that cannot start.
  app.settings.org_status_requested = false;
  h.spawn_fails = true;
  h.frames(2);
  // The failure is stored as an answer. Left empty, it would look like a query still running, with
  // no worker to finish it.
  ASSERT_TRUE(app.settings.org_status_value);
  EXPECT_FALSE(*app.settings.org_status_value);
}

TEST_F(MainWindow, TheDemoClickComesExactlyOnceInFrameTwenty) {
  auto& app = h.build();
  app.demo.name = "knopf";
  // The click whose name matches the demo's is used; "anders" is there to be passed over.
  app.demo.clicks = {{"anders", ImVec2(5, 5)}, {"knopf", ImVec2(40, 30)}};
  app.shot.target = h.cfg.cfg / "x.jpg";
  // Far beyond the 40 frames run here, so no picture is taken and the program does not end during
  // the test.
  app.shot.shot_frame = 1000;
  int presses = 0, first_frame = -1;
  for (int i = 1; i <= 40; ++i) {
    h.frame();
    for (const auto& e : h.last.events) {
      // Looks at presses alone; a click also brings a release, which would otherwise be counted as
      // well.
      if (auto* b = std::get_if<main::PointerButton>(&e); b && b->down) {
        ++presses;
        if (first_frame < 0) first_frame = int(app.shot.frame);
      }
    }
  }
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(first_frame, 21) << "added before the frame that follows frame 20 was counted";
}

TEST_F(MainWindow, ScreenshotModeSavesAPictureOrGivesUp) {
  auto& app = h.build();
  app.shot.target = h.cfg.cfg / "s.jpg";
  app.shot.shot_frame = 5;
  h.answer_screenshots = true;
  // The picture is asked for in frame 5 and the harness answers it, so the sixth frame can save it
  // and end with 0.
  h.frames(6);
  EXPECT_EQ(h.rec.exits, std::vector<int>{0});
  EXPECT_TRUE(std::filesystem::exists(h.cfg.cfg / "s.jpg"));
  EXPECT_TRUE(app.wants_close());

  Harness h2;
  auto& app2 = h2.build();
  app2.shot.target = h2.cfg.cfg / "none.jpg";
  app2.shot.shot_frame = 5;
  // This harness answers no screenshot. 155 frames are the 5 up to the request and 150 of waiting;
  // the one after them gives up.
  h2.frames(155);
  EXPECT_TRUE(h2.rec.exits.empty());
  h2.frame();
  EXPECT_EQ(h2.rec.exits, std::vector<int>{2}) << "no picture: exit 2 in frame 156";

  Harness h3;
  auto& app3 = h3.build();
  // No folder can be created under /proc, so the write fails whatever rights the test runs with.
  app3.shot.target = "/proc/ondara-no-such/s.jpg";
  app3.shot.shot_frame = 2;
  h3.answer_screenshots = true;
  h3.frames(3);
  EXPECT_EQ(h3.rec.exits, std::vector<int>{1}) << "a picture that could not be written fails";
}

TEST_F(MainWindow, InboxLinksAreTakenWithinASecondAndBadFilesLoseNothing) {
  auto& app = h.build();
  auto inbox = h.cfg.cfg / "inbox.txt";
  h.frame();
  // The blanks around and inside the number and the line break are dropped: the link means
  // 123456789.
  std::ofstream(inbox) << "  ondara://control/123 456 789\n";
  // 60 frames of 16 ms are 960 ms, just under the second within which a link has to be taken.
  h.frames(60, 16ms);
  // Removed once taken, so the same link is not asked about again.
  EXPECT_FALSE(std::filesystem::exists(inbox));
  // A link from outside asks first: nothing connects until the user says yes.
  ASSERT_TRUE(app.window.link_to_confirm);
  EXPECT_FALSE(app.session.password_prompt);
  ASSERT_TRUE(h.click(i18n::tr_literal("Jetzt verbinden")));
  EXPECT_FALSE(app.window.link_to_confirm);
  EXPECT_EQ(app.status, app_modals::link_control_status("123456789"));
  EXPECT_EQ(app.session.password_prompt, "123456789");
  EXPECT_TRUE(app.start.control_tab);
  // Starts the next part without a prompt, so that a declined link can be seen to open none.
  app.session.password_prompt.reset();

  std::ofstream(inbox) << "ondara://control/987654321";
  h.frames(60, 16ms);
  ASSERT_TRUE(app.window.link_to_confirm);
  ASSERT_TRUE(h.click(std::string(i18n::tr_literal("Abbrechen"))));
  h.frames(3);
  EXPECT_FALSE(app.window.link_to_confirm);
  EXPECT_FALSE(app.session.password_prompt) << "a declined link connects nowhere";

  std::ofstream(inbox) << "ondara://meet/482-913-770?pass=x%2By";
  h.frames(60, 16ms);
  EXPECT_NE(app.meeting.id_input, "482-913-770") << "the meeting fields wait for the yes";
  ASSERT_TRUE(h.click(i18n::tr_literal("Dem Meeting beitreten")));
  EXPECT_FALSE(app.start.control_tab);
  EXPECT_EQ(app.meeting.id_input, "482-913-770");
  // The password is percent-decoded: %2B stands for a plus sign, so "x%2By" becomes "x+y".
  EXPECT_EQ(app.meeting.password_input, "x+y");

  std::string before_status = app.status;
  std::ofstream(inbox) << "kein Link";
  h.frames(60, 16ms);
  EXPECT_FALSE(std::filesystem::exists(inbox));
  // 1 MiB of text, 1048576 bytes.
  std::ofstream(inbox) << std::string(1 << 20, 'o');
  h.frames(60, 16ms);
  EXPECT_FALSE(std::filesystem::exists(inbox)) << "a huge file is deleted unread";
  // The bytes FF and FE do not occur in UTF-8. The blank after them also ends the hex escape,
  // which would otherwise swallow the digits that follow.
  std::ofstream(inbox) << "ondara://control/\xff\xfe 123456789";
  h.frames(60, 16ms);
  EXPECT_TRUE(std::filesystem::exists(inbox)) << "not UTF-8: left for a later look";
  EXPECT_EQ(app.status, before_status);
}

TEST_F(MainWindow, ReplacingThePasswordStoresARandomOneOrHandsItOverElevated) {
  auto& app = h.build();
  h.frames(2);
  ASSERT_TRUE(h.click("icon:refresh"));
  ASSERT_TRUE(app.host.password_overwrite);
  ASSERT_TRUE(h.click(i18n::tr("pw.overwrite_yes")));
  EXPECT_FALSE(app.host.password_overwrite);
  EXPECT_EQ(h.stored_password, "rnd2pw9x");
  // The running host reads the shared value, so the new password has to arrive there as well as in
  // the store.
  EXPECT_EQ(h.shared->password.get(), "rnd2pw9x");
  EXPECT_EQ(app.status, i18n::tr("pw.saved"));

  // A store that fails: the elevated run gets a private file as its own argument.
  testsupport::EnvGuard env{"XDG_RUNTIME_DIR"};
  ::setenv("XDG_RUNTIME_DIR", h.cfg.dir.path.c_str(), 1);
  // A failing direct store is what makes set_password_elevated take the way through the elevated
  // run.
  h.store_fails = true;
  auto r = cli_tools::set_password_elevated(h.svc, "neu12345");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->saved_directly);
  ASSERT_EQ(h.rec.admin_runs.size(), 1u);
  // The option and a file path, not the password itself, since other processes can read a command
  // line.
  ASSERT_EQ(h.rec.admin_runs[0].size(), 2u);
  EXPECT_EQ(h.rec.admin_runs[0][0], "--new-password");
  std::filesystem::path file = h.rec.admin_runs[0][1];
  // The mode was recorded during the run, because the file is gone by the time the call returns.
  EXPECT_EQ(h.rec.admin_file_modes[0], std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "the file as the elevated run found it";
  EXPECT_FALSE(std::filesystem::exists(file)) << "removed once the elevated run has ended";
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(file.filename().string().find(std::to_string(::getpid())), std::string::npos)
      << "the name is not predictable from the process ID";
  h.admin_result = base::fail("Abgebrochen");
  auto r2 = cli_tools::set_password_elevated(h.svc, "neu12345");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "Abgebrochen");
  ASSERT_EQ(h.rec.admin_runs.size(), 2u);
  // The file is cleaned up on the failing path too, so a refused start leaves no password on the
  // disk.
  EXPECT_FALSE(std::filesystem::exists(h.rec.admin_runs[1][1])) << "removed after a refused start";
}

TEST_F(MainWindow, ThePrivateFolderRefusesALinkPlantedInItsPlace) {
  testsupport::EnvGuard env{"XDG_RUNTIME_DIR"};
  ::setenv("XDG_RUNTIME_DIR", h.cfg.dir.path.c_str(), 1);
  // The place the private folder would take: a name built from the user ID, under the runtime
  // directory set above.
  auto planted = h.cfg.dir.path / ("ondara-" + std::to_string(::getuid()));
  std::filesystem::create_directories(h.cfg.dir.path / "elsewhere");
  // The target is a real folder of the same user, so the link itself is the reason for the
  // refusal. Following it would put private files in a place chosen by whoever made the link.
  std::filesystem::create_directory_symlink(h.cfg.dir.path / "elsewhere", planted);
  EXPECT_FALSE(cli_tools::private_temp_dir());
}

TEST_F(MainWindow, HostKeySignalsSetTheirStatus) {
  auto& app = h.build();
  int disconnects = 0;
  // Replaces this one step for the test; TearDown brings back the saved table.
  app_core::session_steps().disconnect = [&](app_core::App&) { ++disconnects; };
  h.shared->right_ctrl.store(1);
  h.frame();
  EXPECT_NE(app.status.find("Eingabe freigegeben"), std::string::npos);
  ASSERT_TRUE(app.status_until);
  // Value 1 released the input and set a timed status. Value 2 ends the session, once for the
  // signal.
  h.shared->right_ctrl.store(2);
  h.frame();
  EXPECT_EQ(disconnects, 1);
  EXPECT_NE(app.status.find("Host-Taste"), std::string::npos);
}

// The window's own messages are drawn in the header's status line; a timed one goes away.
TEST_F(MainWindow, TheStatusLineShowsTheWindowsMessagesAndAFailedPresenceStart) {
  // Set before build, so the presence worker already meets the failure when the app tries to start
  // it.
  h.spawn_fails = true;
  h.svc.presence_worker = [](std::shared_ptr<app_core::PresenceRecord>) {};
  auto& app = h.build();
  h.frames(2);
  ASSERT_FALSE(app.worker_error.empty());
  EXPECT_TRUE(h.item("status_text:" + app.worker_error)) << "the presence worker did not start";
  app.status = "Passwort nicht gespeichert: read-only\nzweite Zeile";
  h.frames(2);
  // The line break in the message turns into a blank, as the header has room for a single line.
  EXPECT_TRUE(h.item("status_text:Passwort nicht gespeichert: read-only zweite Zeile")) << "one line";
  h.shared->right_ctrl.store(1);
  h.frames(2);
  ASSERT_TRUE(h.has_item_prefix("status_text:Eingabe freigegeben"));
  // 7.5 s in total, well past the 4 s for which a timed message is shown.
  h.frames(3, 2500ms);
  EXPECT_FALSE(h.has_item_prefix("status_text:Eingabe freigegeben")) << "shown for 4 s";
  // The worker's error lies beneath the other messages: once the timed one has gone, it is shown
  // again.
  EXPECT_TRUE(h.item("status_text:" + app.worker_error));
}

TEST_F(MainWindow, ADriftedStyleIsReappliedFromTheStoredLook) {
  h.build();
  h.frame();
  // Changes the toolkit's style directly and leaves the stored look as it is, so the two no longer
  // agree.
  ImGui::GetStyle().Colors[ImGuiCol_WindowBg] = ImVec4(1, 0, 1, 1);
  EXPECT_FALSE(main::theme_matches_ui(h.ctx));
  // A single frame is enough to notice the difference and put the stored colours back.
  h.frame();
  EXPECT_TRUE(main::theme_matches_ui(h.ctx));
}

}  // namespace
