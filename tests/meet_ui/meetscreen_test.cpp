// The meeting screen's state, launch and reset, its frame work (pre-join, ended
// view, join worker, toast, participant refresh) and the meetings page, in a
// headless main window with fake meeting services on a manual clock.
#include "tests/meet_ui/meetscreen_fixture.hpp"

#include "meet/ui/meetings_page.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "tests/support/fake_camera.hpp"
#include "ui/session_frame.hpp"

namespace meetscreentest {
namespace {

using app_meet::meeting_status_of;
using MS = meet::MeetingStatus;

TEST_F(MeetScreenTest, LaunchChecksTheTrimmedIdAndFillsTheScreen) {
  app_meet::launch_meeting(*app, meeting(" 482913770 ", "pw"));
  EXPECT_TRUE(s->meeting_screen_open);
  ASSERT_TRUE(app->meeting.info);
  EXPECT_EQ(app->meeting.info->id, " 482913770 ");
  EXPECT_EQ(app->meeting.id_input, " 482913770 ");
  EXPECT_EQ(app->meeting.password_input, "pw");
  EXPECT_EQ(s->own_name, "Testrechner");  // the device name for an empty display name
  EXPECT_TRUE(remembered.empty());  // stored by a worker, not by the frame
  EXPECT_EQ(background_refreshes, 1);  // the picker's catalogue is fetched on the way in
  EXPECT_EQ(s->share_screens.size(), 1u);
  // Nothing known before the check answers: pending.
  EXPECT_FALSE(meeting_status_of(*s->status_slot, " 482913770 "));
  h.run_workers();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered[0].id, " 482913770 ");
  EXPECT_EQ(s->running->storing.load(), 0);
  ASSERT_EQ(status_asked, std::vector<std::string>{"482913770"});
  EXPECT_EQ(meeting_status_of(*s->status_slot, "482913770"), MS::Active);
  EXPECT_TRUE(s->device_lists_taken == false);
  h.frame();
  EXPECT_TRUE(s->device_lists_taken);
  EXPECT_EQ(s->microphones, (std::vector<std::string>{"Mic A", "Mic B"}));
}

// The pre-join preview's camera opens on a worker: no frame waits for a driver. Until it
// is there the preview says that it starts; a camera that cannot open is told; one turned
// off while it opened stops as soon as it is there.
TEST_F(MeetScreenTest, ThePreviewCameraOpensOnAWorker) {
  auto layer = std::make_shared<fakecam::Layer>();
  layer->entries.push_back({{"/dev/video0", "Fake Cam", "/dev/v4l/by-id/usb-Fake_Cam-video-index0"},
                            fakecam::Script{{fakecam::fmt(camdev::kNV12, 640, 360)}}});
  int opens = 0;
  std::optional<std::string> refuse;
  std::shared_ptr<std::atomic<bool>> last_stop;
  s->svc.open_preview_camera = [&]() -> Result<std::shared_ptr<meetcam::CameraHandle>> {
    ++opens;
    if (refuse) return std::unexpected(base::fail(*refuse));
    meetcam::OpenOptions o;
    o.layer = layer;
    auto c = meetcam::open_camera(std::nullopt, 640, 360, 30, o);
    if (!c) return std::unexpected(c.error());
    last_stop = c->stop;
    return std::make_shared<meetcam::CameraHandle>(std::move(*c));
  };
  app_meet::launch_meeting(*app, meeting());
  s->join_muted = true;  // the status line is the camera's alone
  h.run_workers();  // the status check
  h.frames(3);
  EXPECT_EQ(opens, 0) << "the camera was opened in a frame";
  EXPECT_FALSE(s->media.camera);
  EXPECT_TRUE(s->media.camera_start);
  EXPECT_TRUE(h.has_item_prefix("meet.prejoin.preview"));
  h.run_workers();
  EXPECT_EQ(opens, 1);
  h.frame();
  ASSERT_TRUE(s->media.camera);
  EXPECT_EQ(s->media.device_status, "Kamera: Fake Cam");

  // Off, and on again while a camera that cannot open is asked.
  s->join_camera_off = true;
  h.frame();
  EXPECT_FALSE(s->media.camera);
  EXPECT_TRUE(last_stop->load());
  refuse = "Gerät belegt";
  s->join_camera_off = false;
  h.frame();
  h.run_workers();
  h.frame();
  EXPECT_FALSE(s->media.camera);
  EXPECT_EQ(s->media.device_status, "Keine Kamera: Gerät belegt");

  // Off again while it opens: once there it stops, and the preview stays off.
  refuse.reset();
  s->join_camera_off = true;
  h.frame();
  s->join_camera_off = false;
  h.frame();
  s->join_camera_off = true;
  h.frame();
  last_stop.reset();
  h.run_workers();
  h.frame();
  ASSERT_TRUE(last_stop);
  EXPECT_TRUE(last_stop->load());
  EXPECT_FALSE(s->media.camera);
  EXPECT_FALSE(s->media.camera_start);
}

TEST_F(MeetScreenTest, StatusLookupTrimsOnlyTheAskedId) {
  struct Case {
    std::string held, asked;
    bool found;
  } cases[] = {
      {"482913770", " 482913770 ", true},
      {"482913770", "482913770", true},
      {" 482913770", "482913770", false},
      {"482913770", "48291377", false},
  };
  for (const auto& c : cases) {
    app_meet::StatusSlot slot;
    slot.value = std::pair{c.held, MS::EndedOwner};
    EXPECT_EQ(meeting_status_of(slot, c.asked).has_value(), c.found) << "'" << c.held << "' / '" << c.asked << "'";
  }
}

TEST_F(MeetScreenTest, AnswerOfAnEarlierMeetingReadsAsPending) {
  app_meet::launch_meeting(*app, meeting("111111111"));
  auto first = std::move(h.rec.workers);
  h.rec.workers.clear();
  app_meet::launch_meeting(*app, meeting("222222222"));
  for (auto& [n, body] : first) body();  // the first check answers last
  EXPECT_FALSE(meeting_status_of(*s->status_slot, "222222222"));
}

TEST_F(MeetScreenTest, SecondLaunchKeepsDevicesAndChoicesAndScansOnce) {
  app_meet::launch_meeting(*app, meeting());
  h.run_workers();
  h.frame();
  s->mic_choice = 2;
  s->camera_choice = 1;
  s->own_name = "Anna";
  app_meet::reset_meeting(*app);
  EXPECT_FALSE(s->meeting_screen_open);
  app_meet::launch_meeting(*app, meeting("999999999"));
  h.run_workers();
  EXPECT_EQ(enumerations, 1);
  EXPECT_EQ(s->mic_choice, 2u);
  EXPECT_EQ(s->camera_choice, 1u);
  EXPECT_EQ(s->own_name, "Anna");
  EXPECT_EQ(s->microphones.size(), 2u);
}

TEST_F(MeetScreenTest, EndedViewOrPreJoinByStatusAndPassword) {
  struct Case {
    MS answer;
    std::string pass;
    bool ended;
  } cases[] = {
      {MS::Unknown, "pw", true},  {MS::Unknown, "", false}, {MS::Unknown, "  ", false}, {MS::Ended, "", true},
      {MS::EndedOwner, "", true}, {MS::Active, "pw", false}, {MS::Failed, "pw", false},
  };
  for (const auto& c : cases) {
    status_answer = c.answer;
    app_meet::launch_meeting(*app, meeting("482913770", c.pass));
    h.run_workers();
    h.frames(3);
    EXPECT_EQ(h.item("meet.prejoin.card").has_value(), !c.ended) << int(c.answer) << " '" << c.pass << "'";
    app_meet::reset_meeting(*app);
  }
}

TEST_F(MeetScreenTest, ReopenSuccessShowsThePreJoinScreenInTheSameFrame) {
  status_answer = MS::EndedOwner;
  app_meet::launch_meeting(*app, meeting());
  h.run_workers();
  h.frames(2);
  // Reopen from the ended view; a failure first.
  reopen_error = "Nur wer das Meeting angelegt hat, kann es wieder öffnen.";
  app_meet::MeetScreen& sc = *s;
  auto [tx, rx] = base::channel<app_meet::ReopenResult>();
  tx.send(std::unexpected(*reopen_error));
  sc.reopen_result = std::move(rx);
  h.frame();
  EXPECT_EQ(sc.reopen_error, *reopen_error);
  EXPECT_FALSE(h.item("meet.prejoin.card"));
  auto [tx2, rx2] = base::channel<app_meet::ReopenResult>();
  tx2.send({});
  sc.reopen_result = std::move(rx2);
  h.frame();  // the items of a frame show once the next one starts
  EXPECT_FALSE(sc.reopen_result);
  h.frame();
  EXPECT_TRUE(h.item("meet.prejoin.card"));
  EXPECT_EQ(meeting_status_of(*sc.status_slot, "482913770"), MS::Active);
}

TEST_F(MeetScreenTest, JoinStartsOneWorkerAndTurnsIntoTheRunningMeeting) {
  s->join_muted = true;
  app_meet::launch_meeting(*app, meeting());
  s->auto_join = true;
  h.frame();  // status still pending: the auto-join starts all the same
  ASSERT_TRUE(s->join_result);
  EXPECT_FALSE(s->auto_join);
  // Join pressed again while the worker runs: no second worker.
  s->auto_join = true;
  h.frame();
  size_t joins = 0;
  for (auto& [n, b] : h.rec.workers) joins += n == "meet-join";
  EXPECT_EQ(joins, 1u);
  h.run_workers();
  h.frame();
  ASSERT_TRUE(s->meeting);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].name, "Testrechner");
  EXPECT_FALSE(connects[0].key);
  // Muted join: exactly one mute announcement, and the camera starts 600 ms later.
  int mutes = 0;
  for (auto& c : link.drain()) {
    if (auto* m = std::get_if<meetsig::cmd::Mute>(&c)) mutes += m->kind == "audio" && m->on;
  }
  EXPECT_EQ(mutes, 1);
  ASSERT_TRUE(s->camera_start_at);
  EXPECT_EQ(*s->camera_start_at - app->now(), app_meet::kCameraStartDelay);
}

TEST_F(MeetScreenTest, JoinWithTheCameraOffSetsNoCameraStart) {
  s->join_camera_off = true;
  join();
  EXPECT_FALSE(s->camera_start_at);
}

TEST_F(MeetScreenTest, JoinFailuresShowTheToastAndKeepThePreJoinScreen) {
  connect_error = "Falsches Passwort";
  app_meet::launch_meeting(*app, meeting());
  s->auto_join = true;
  h.frame();
  h.run_workers();
  h.frame();
  EXPECT_FALSE(s->meeting);
  ASSERT_TRUE(s->meeting_error);
  EXPECT_EQ(s->meeting_error->text, "Falsches Passwort");
  h.frame();
  EXPECT_TRUE(h.item("meet.toast"));
  EXPECT_TRUE(h.item("meet.prejoin.card"));
  // A worker that ends without a message: "not reachable".
  s->meeting_error.reset();
  auto [tx, rx] = base::channel<app_meet::ConnectResult>();
  s->join_result = std::move(rx);
  tx = {};
  h.frame();
  ASSERT_TRUE(s->meeting_error);
  EXPECT_EQ(s->meeting_error->text, "Meet-Server nicht erreichbar");
  // Gone after 2.4 s without input.
  h.frames(3, 1s);
  EXPECT_FALSE(s->meeting_error);
}

TEST(MeetToast, AlphaOverTime) {
  struct Case {
    double t;
    std::optional<float> alpha;
  } cases[] = {{0, 1.0f}, {1.5, 1.0f}, {1.8, 1.0f}, {2.0, 0.4f / 0.6f}, {2.4, 0.0f}, {2.41, std::nullopt}};
  for (const auto& c : cases) {
    auto a = app_meet::toast_alpha(c.t);
    ASSERT_EQ(a.has_value(), c.alpha.has_value()) << c.t;
    if (a) {
      EXPECT_NEAR(*a, *c.alpha, 1e-4) << c.t;
    }
  }
}

TEST_F(MeetScreenTest, ParticipantsRefreshEveryFiveSecondsOnlyWithAPassword) {
  app_meet::launch_meeting(*app, meeting("482913770", ""));
  h.run_workers();
  h.frames(10, 1s);
  h.run_workers();
  EXPECT_EQ(participant_fetches, 0);
  app_meet::launch_meeting(*app, meeting("482913770", "pw"));
  h.frame();
  h.run_workers();
  EXPECT_EQ(participant_fetches, 1);
  for (int i = 0; i < 9; ++i) {
    h.frame(500ms);
    h.run_workers();
  }
  EXPECT_EQ(participant_fetches, 1);  // 4.5 s
  h.frame(600ms);
  h.run_workers();
  EXPECT_EQ(participant_fetches, 2);
}

TEST_F(MeetScreenTest, ResetDropsTheMeetingAndItsWindowState) {
  join();
  s->ui.zoom = 2;
  s->ui.pip = true;
  app_meet::reset_meeting(*app);
  EXPECT_FALSE(s->meeting);
  EXPECT_FALSE(s->meeting_screen_open);
  EXPECT_FALSE(s->auto_join);
  EXPECT_FALSE(s->camera_start_at);
  EXPECT_FLOAT_EQ(s->ui.zoom, 1);
  EXPECT_FALSE(s->ui.pip);
  EXPECT_TRUE(s->ui.show_self);
  // The meeting left: its link queued the leave.
  bool leave = false;
  for (auto& c : link.drain()) leave |= std::holds_alternative<meetsig::cmd::Leave>(c);
  EXPECT_TRUE(leave);
}

// ---- The meetings page ----

TEST_F(MeetScreenTest, JoinCardTrimsTheIdAndTakesTheStoredKey) {
  stored = {{"482-913-770", "", "", "", "KEY1"}, {"482-913-770 ", "", "", "", "KEY2"}};
  app->meeting.id_input = " 482-913-770 ";
  app->meeting.password_input = " pw ";
  auto m = app_meet::join_card_meeting(*app, *s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "482-913-770");
  EXPECT_EQ(m->passwort, " pw ");
  EXPECT_EQ(m->e2e, "KEY1");
  // Blank: the status text and nothing else.
  app->meeting.id_input = "   ";
  EXPECT_FALSE(app_meet::join_card_meeting(*app, *s));
  EXPECT_EQ(app->status, std::string(i18n::tr("meet.need_id")));
  // While a join runs: nothing, not even a text.
  app->status.clear();
  app->meeting.id_input = "1";
  auto [tx, rx] = base::channel<app_meet::ConnectResult>();
  s->join_result = std::move(rx);
  EXPECT_FALSE(app_meet::join_card_meeting(*app, *s));
  EXPECT_TRUE(app->status.empty());
}

TEST_F(MeetScreenTest, RunningRowsJoinOrRemove) {
  {
    std::lock_guard lk(s->running->mu);
    s->running->list = {meeting("1"), meeting("2"), meeting("1")};
  }
  app_meet::apply_running_requests(*app, *s, std::nullopt, std::string("1"));
  EXPECT_EQ(forgotten, std::vector<std::string>{"1"});
  {
    std::lock_guard lk(s->running->mu);
    ASSERT_EQ(s->running->list.size(), 1u);
    EXPECT_EQ(s->running->list[0].id, "2");
  }
  app_meet::apply_running_requests(*app, *s, meeting("2"), std::nullopt);
  EXPECT_TRUE(s->auto_join);
  ASSERT_TRUE(app->meeting.info);
  EXPECT_EQ(app->meeting.info->id, "2");
}

TEST_F(MeetScreenTest, RunningRowWhileInAMeetingOnlySaysSo) {
  join();
  std::string before = app->meeting.info->id;
  app_meet::apply_running_requests(*app, *s, meeting("777777777"), std::nullopt);
  EXPECT_EQ(app->meeting.info->id, before);
  EXPECT_EQ(app->status, std::string(i18n::tr_literal("Du bist schon in einem Meeting – erst verlassen.")));
}

TEST_F(MeetScreenTest, StartCreatesTheMeetingAndLaunchesIt) {
  app->page = app_core::kPageMeet;
  s->page_meeting_title = "  Runde  ";
  ASSERT_TRUE(h.click("meet.start"));
  ASSERT_TRUE(s->create_result);
  EXPECT_TRUE(h.item("meet.connecting"));
  h.run_workers();
  h.frame();
  ASSERT_TRUE(s->created_meeting);
  EXPECT_EQ(s->created_meeting->titel, "  Runde  ");
  ASSERT_TRUE(app->meeting.info);
  EXPECT_EQ(app->meeting.info->id, "482-913-770");
  EXPECT_TRUE(s->meeting_screen_open);
}

// A launched meeting is stored by a worker, and the running list is read again only once it
// is stored: read before, it would miss the meeting just started.
TEST_F(MeetScreenTest, TheRunningListIsReadAgainOnceTheLaunchedMeetingIsStored) {
  int refreshes = 0;
  s->svc.refresh_my_meetings = [&](std::shared_ptr<app_meet::MyMeetingsSlot>) {
    EXPECT_EQ(remembered.size(), 1u) << "the list was read before the meeting was stored";
    ++refreshes;
  };
  s->running_loaded = true;
  app_meet::launch_meeting(*app, meeting());
  EXPECT_FALSE(s->running_loaded);
  app_meet::meetings_background(*app, *s);
  // Only the store (and the launch's own workers) run: no refresh yet.
  for (auto& [name, body] : h.rec.workers) EXPECT_NE(name, "meet-refresh");
  h.run_workers();
  EXPECT_EQ(refreshes, 0);
  app_meet::meetings_background(*app, *s);
  h.run_workers();
  EXPECT_EQ(refreshes, 1);
}

TEST_F(MeetScreenTest, ACreatedMeetingFillsTheJoinFieldsAndSaysSo) {
  app->page = app_core::kPageMeet;
  app->meeting.id_input = "alt";
  app->meeting.password_input = "alt";
  ASSERT_TRUE(h.click("meet.start"));
  h.run_workers();
  h.frame();
  EXPECT_EQ(app->status, "Meeting steht - ID und Passwort weitergeben.");
  EXPECT_EQ(app->meeting.id_input, "482-913-770");
  EXPECT_EQ(app->meeting.password_input, "pw");
  EXPECT_FALSE(s->create_result);
}

TEST_F(MeetScreenTest, AFailedCreationSaysTheMeetServerIsNotReachable) {
  struct Case {
    std::optional<std::string> error;  // none: the worker ends without a message
    const char* status;
  } cases[] = {{"HTTP 502", "Meet-Server nicht erreichbar: HTTP 502"},
               {"", "Meet-Server nicht erreichbar"},
               {std::nullopt, "Meet-Server nicht erreichbar"}};
  app->page = app_core::kPageMeet;
  for (const auto& c : cases) {
    auto [tx, rx] = base::channel<app_meet::CreateResult>();
    s->create_result = std::move(rx);
    if (c.error) tx.send(std::unexpected(*c.error));
    tx = {};
    app->status.clear();
    h.frame();
    EXPECT_EQ(app->status, c.status);
    EXPECT_FALSE(s->create_result);
    EXPECT_FALSE(s->created_meeting);
  }
}

TEST(MeetPageTexts, ReadAsWrittenInBothLanguages) {
  struct Case {
    const char* key;
    const char* de;
    const char* en;
  } cases[] = {
      {"meet.new", "Neues Meeting", "New meeting"},
      {"meet.title_hint", "Titel (freiwillig)", "Title (optional)"},
      {"meet.start", "Meeting starten", "Start meeting"},
      {"meet.e2e", "Ende-zu-Ende verschlüsseln", "End-to-end encrypted"},
      {"meet.e2e_on",
       "Der Server sieht nur Kauderwelsch. Alle Teilnehmer brauchen einen aktuellen Stand - ältere Versionen werden "
       "abgewiesen.",
       "The server only sees gibberish. Everyone needs an up-to-date version - older ones are turned away."},
      {"meet.e2e_off", "Übertragung bleibt verschlüsselt, der Server kann die Medien aber sehen. Jeder kann beitreten.",
       "Transport stays encrypted, but the server can see the media. Anyone can join."},
      {"meet.connecting", "Verbinde …", "Connecting …"},
      {"meet.id", "Meeting-ID", "Meeting ID"},
      {"meet.pw", "Passwort", "Password"},
      {"meet.join", "Beitreten", "Join"},
      {"meet.copy_invite", "Einladung kopieren", "Copy invitation"},
      {"meet.copied", "Einladung liegt in der Zwischenablage.", "Invitation copied."},
      {"meet.join_head", "Einem Meeting beitreten", "Join a meeting"},
      {"meet.offer", "Fernsteuerung anbieten", "Offer remote control"},
      {"meet.offer_tip",
       "Im Meeting erscheint dann ein Knopf, mit dem du die Steuerung dieses PCs freigibst. Jede Verbindung musst du "
       "hier trotzdem einzeln zulassen.",
       "A button appears in the meeting that hands over control of this PC. You still have to allow every single "
       "connection here."},
      {"meet.need_id", "Erst eine Meeting-ID eingeben.", "Enter a meeting ID first."},
      {"meet.note",
       "Im Fenster laufen Bild, Ton und Bildschirmteilen wie im Browser. Wer die Maus des anderen übernehmen will, "
       "geht über Geräte - dafür braucht die Gegenseite Brenvik Remote.",
       "The window carries video, sound and screen sharing just like the browser. To take over someone's mouse use "
       "Devices - that side needs Brenvik Remote."},
      {"meet.running", "Laufende Meetings", "Meetings running"},
      {"meet.err", "Meet-Server nicht erreichbar", "Meet server not reachable"},
      {"meet.none", "Gerade läuft kein Meeting.", "No meeting running right now."},
      {"meet.refresh", "Neu laden", "Reload"},
      {"meet.created", "Meeting steht - ID und Passwort weitergeben.", "Meeting is up - pass on ID and password."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i18n::tr(c.key), c.de) << c.key;
    i18n::set_language(i18n::kEnglish);
    EXPECT_EQ(i18n::tr(c.key), c.en) << c.key;
    i18n::set_language(i18n::kGerman);
  }
  const std::pair<const char*, const char*> literals[] = {
      {"Klick: beitreten · Rechtsklick: nur in die Felder übernehmen", "Click: join · right-click: only fill the fields"},
      {"In die Felder übernehmen (ohne beizutreten)", "Fill the fields (without joining)"},
      {"Aus dem Verlauf entfernen", "Remove from history"},
      {"Du bist schon in einem Meeting – erst verlassen.", "You are already in a meeting – leave it first."},
  };
  i18n::set_language(i18n::kEnglish);
  for (const auto& [de, en] : literals) EXPECT_EQ(i18n::tr_literal(de), en) << de;
  i18n::set_language(i18n::kGerman);
}

TEST_F(MeetScreenTest, AMeetingMadeElsewhereIsShownAsTheCreatedOne) {
  // As the friends page leaves a meeting made for a friend.
  meet::MyMeeting m;
  m.id = "4711";
  m.passwort = "geheim";
  app->meeting.info = std::make_shared<meet::MyMeeting>(m);
  app->page = app_core::kPageMeet;
  h.frames(2);
  EXPECT_TRUE(h.item("meet:id:4711"));
  EXPECT_TRUE(h.item("meet:password:geheim"));
  EXPECT_TRUE(h.item("meet.created.join"));
  ASSERT_TRUE(s->created_meeting);
  EXPECT_EQ(s->created_meeting->id, "4711");
}

TEST_F(MeetScreenTest, RefreshErrorShowsOnlyTheErrorLine) {
  app->page = app_core::kPageMeet;
  {
    std::lock_guard lk(s->running->mu);
    s->running->error = "kaputt";
  }
  s->running_loaded = true;
  h.frames(2);
  EXPECT_TRUE(h.item("meet.running.error"));
  EXPECT_FALSE(h.item("meet.running.none"));
  EXPECT_TRUE(h.item("meet.refresh"));
  {
    std::lock_guard lk(s->running->mu);
    s->running->error.clear();
  }
  h.frames(2);
  EXPECT_TRUE(h.item("meet.running.none"));
}

// ---- Session window frame statistics ----

TEST(SessionFrames, IntervalsCountFromTheSecondFrameAndAreCapped) {
  app_core::FrameStats st;
  std::optional<base::Clock::time_point> last;
  base::Clock::time_point t0{};
  app_frame::count_session_frame(last, t0, st);
  EXPECT_EQ(st.count.load(), 0u);
  app_frame::count_session_frame(last, t0 + 20ms, st);
  EXPECT_EQ(st.count.load(), 1u);
  EXPECT_EQ(st.sum_us.load(), 20000u);
  EXPECT_EQ(st.max_us.load(), 20000u);
  app_frame::count_session_frame(last, t0 + 20ms + std::chrono::minutes(80), st);
  EXPECT_EQ(st.max_us.load(), 4294967295u);
  // A clock that went back counts 0 and never lowers the longest.
  app_frame::count_session_frame(last, t0, st);
  EXPECT_EQ(st.count.load(), 3u);
  EXPECT_EQ(st.max_us.load(), 4294967295u);
}

// `--shot --meetshot`: the meeting goes on the screen at once, joins once the pre-join screen
// has listed its devices, lets everybody in and sends no window commands; the join is asked once.
TEST_F(MeetScreenTest, TheScreenshotMeetingJoinsOnceItsDevicesAreListed) {
  app->shot.target = h.cfg.cfg / "m.jpg";
  app->shot.shot_frame = 100000;
  app->shot.auto_meeting = true;
  ASSERT_TRUE(app_core::meeting_steps().shot_meeting);
  app_core::meeting_steps().shot_meeting(*app, "482913770", "geheim");
  ASSERT_TRUE(app->meeting.info);
  EXPECT_EQ(app->meeting.info->id, "482913770");
  EXPECT_TRUE(s->auto_admit);
  EXPECT_TRUE(s->window_commands_off);

  h.frame();  // on screen: the request is raised, the device scan starts
  EXPECT_EQ(app->shot.meeting_frame, 1u);
  EXPECT_FALSE(s->join_result) << "no join before the devices are listed";
  h.frame();
  EXPECT_FALSE(s->join_result);
  h.run_workers();  // the device lists (and the status) arrive
  h.frame();
  ASSERT_TRUE(s->join_result) << "the join starts once the devices are in";
  EXPECT_FALSE(app->shot.join_request);
  h.run_workers();
  h.frame();
  ASSERT_TRUE(s->meeting);
  EXPECT_EQ(connects.size(), 1u);

  // Back on the pre-join screen of a new launch the request is not raised a second time.
  app_meet::reset_meeting(*app);
  app_meet::launch_meeting(*app, meeting());
  h.frames(3);
  h.run_workers();
  h.frames(3);
  EXPECT_FALSE(s->join_result);
  EXPECT_EQ(connects.size(), 1u);
  EXPECT_EQ(app->shot.meeting_frame, 1u);
}

}  // namespace
}  // namespace meetscreentest
