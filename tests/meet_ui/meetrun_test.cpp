// The running-meeting screen: expiry, admission, region requests, the window
// around sharing, the waiting room, leaving; the input builder and its texture
// uploads; the window actions against a temporary configuration folder.
#include "tests/meet_ui/meetscreen_fixture.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "app/i18n.hpp"
#include "media/audio/playout.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/worker.hpp"
#include "media/codec/image_codec.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/signal/calls.hpp"
#include "meet/ui/meet_actions.hpp"
#include "meet/ui/meet_events.hpp"
#include "meet/ui/meet_input.hpp"
#include "meet/ui/prejoin_devices.hpp"
#include "meet/ui/running_screen.hpp"
#include "tests/meet_ui/channel_rtc.hpp"
#include "tests/support/env.hpp"

namespace meetscreentest {
namespace {

namespace mw = meetwindow;
namespace act = meetwindow::act;

meetsig::Participant person(uint64_t id, std::string name) {
  meetsig::Participant p;
  p.id = id;
  p.name = std::move(name);
  return p;
}

// An audio engine that hands out given microphone frames and keeps the canceller selectors set.
struct RecordingEngine final : meetui::MeetAudioEngine {
  // Shared so that a test can keep its own reference: the engine itself is moved into rt.audio,
  // and the list of selectors must stay readable after that.
  std::shared_ptr<std::vector<uint8_t>> selectors = std::make_shared<std::vector<uint8_t>>();
  // Handed out from the front, one per call; once the queue is empty the engine reports no frame.
  std::deque<std::vector<int16_t>> frames;
  std::string mic_name() const override { return "mic"; }
  std::string speaker_name() const override { return "spk"; }
  void apply_settings(bool, bool, uint8_t) override {}
  // The frame is moved out before pop_front, because popping destroys the element at the front.
  std::optional<std::vector<int16_t>> take_mic_frame() override {
    if (frames.empty()) return std::nullopt;
    auto f = std::move(frames.front());
    frames.pop_front();
    return f;
  }
  void set_canceller(uint8_t c) override { selectors->push_back(c); }
  // Empty stands for an engine that does not report its echo state. Tests change it through a raw
  // pointer while the meeting owns the engine.
  std::optional<meetui::EngineEchoStatus> echo;
  std::optional<meetui::EngineEchoStatus> echo_status() const override { return echo; }
};

// Tells only whether the command is present. Its position and how often it was sent are not
// checked.
bool has(const std::vector<main::ViewportCommand>& cs, main::ViewportCommand c) {
  return std::find(cs.begin(), cs.end(), c) != cs.end();
}

class RunningTest : public MeetScreenTest {
 protected:
  // The own participant gets id 7, which OwnTileAndSpeakingRules relies on. The final drain throws
  // away what joining has queued, so a later drain returns only commands caused by the test
  // itself.
  void SetUp() override {
    MeetScreenTest::SetUp();
    join();
    link.set([](meetsig::State& st) {
      st.ich = 7;
      st.raum = "482913770";
      st.verbunden = true;
    });
    link.drain();
  }
  // Applies actions as the window would hand them back.
  main::Frame act_on(const mw::MeetActions& actions) {
    // Both steps share one frame, so the commands of either end up in the returned value. An empty
    // action list still runs them, which is how tests let a changed state take effect, such as
    // control that has ended.
    main::Frame f;
    auto out = app_meetrun::apply_actions(*app, *s, *app->meeting.info, actions, f);
    app_meetrun::after_actions(*app, *s, out, std::nullopt, f);
    return f;
  }
  // An unreadable file gives a marker instead of an empty string, so a file that is absent cannot
  // pass for one written empty.
  std::string file(const std::filesystem::path& p) {
    auto r = base::read_file(p);
    return r ? std::string(r->begin(), r->end()) : std::string("<missing>");
  }
};

TEST_F(RunningTest, ExpiredEndsTheMeetingBeforeDrawing) {
  link.set([](meetsig::State& st) { st.expired = true; });
  h.frame();
  EXPECT_FALSE(s->meeting);
  // Read before the workers run, so the Ended state must come from the frame itself and not from a
  // later answer of the status check.
  EXPECT_EQ(app_meet::meeting_status_of(*s->status_slot, "482913770"), meet::MeetingStatus::Ended);
  // The check that follows may only confirm the end.
  status_answer = meet::MeetingStatus::Active;
  h.run_workers();
  EXPECT_EQ(app_meet::meeting_status_of(*s->status_slot, "482913770"), meet::MeetingStatus::Ended);
}

TEST_F(RunningTest, AutoAdmitQueuesAdmitAllEveryFrameWhilePeopleWait) {
  s->auto_admit = true;
  link.set([](meetsig::State& st) { st.wartende = {{3, "A"}, {4, "B"}}; });
  h.frames(2);
  int admits = 0;
  for (auto& c : link.drain()) {
    // The comparison adds 1 or 0. Nothing here answers the command, so both people are still
    // waiting in the second frame and it is queued again: two frames, two commands. The peer must
    // be absent because the command concerns the whole room.
    if (auto* l = std::get_if<meetsig::cmd::Lobby>(&c)) admits += l->action == "admit-all" && !l->peer;
  }
  EXPECT_EQ(admits, 2);
}

TEST_F(RunningTest, RegionRequestsFollowZoomMovesAndTime) {
  auto t = app->now();
  s->ui.zoom = 1.5f;
  s->ui.sharp_requested = true;
  // The rectangle is given by its corners: left 0.30 plus 0.5 puts the right edge at 0.80, so the
  // visible width is 0.5.
  s->ui.visible = {0.30f, 0.30f, 0.30f + 0.5f, 0.30f + 0.5f};
  ASSERT_TRUE(app_meetrun::region_request(*s, 9, t));
  s->ui.visible = {0.33f, 0.30f, 0.83f, 0.80f};  // 0.03 pan
  EXPECT_FALSE(app_meetrun::region_request(*s, 9, t + 1s));
  // The width stays 0.5 while the height grows from 0.50 to 0.65. A change of height alone does
  // not bring the next request forward.
  s->ui.visible = {0.30f, 0.30f, 0.80f, 0.95f};  // only the height changes
  EXPECT_FALSE(app_meetrun::region_request(*s, 9, t + 2s));
  // The rectangle is the one refused a second earlier, so time alone makes the difference: the
  // last request went out at t. This request also becomes the new reference, from which the next
  // pan is measured as 0.35 against 0.30.
  EXPECT_TRUE(app_meetrun::region_request(*s, 9, t + 3s));  // due again
  s->ui.visible = {0.35f, 0.30f, 0.85f, 0.80f};  // 0.05 pan: at once
  EXPECT_TRUE(app_meetrun::region_request(*s, 9, t + 3s + 1ms));
  // Back to no zoom: the whole picture in the same frame.
  s->ui.zoom = 1.0f;
  // The visible rectangle still starts at 0.35, yet x comes out as 0 and w as 1: without zoom the
  // stored rectangle is ignored.
  auto cmd = app_meetrun::region_request(*s, 9, t + 3s + 2ms);
  ASSERT_TRUE(cmd);
  auto j = nlohmann::json::parse(*cmd);
  EXPECT_EQ(j["t"], "region-req");
  EXPECT_EQ(j["to"], 9);
  EXPECT_EQ(j["x"], 0.0);
  EXPECT_EQ(j["w"], 1.0);
  // Another participant: at once.
  EXPECT_TRUE(app_meetrun::region_request(*s, 10, t + 3s + 3ms));
  // Non-finite numbers go as null.
  auto n = nlohmann::json::parse(app_meetrun::region_command(1, {NAN, 0, INFINITY, 1}));
  // JSON has no notation for NaN or infinity. Written out as plain numbers they would already make
  // the parse above throw.
  EXPECT_TRUE(n["x"].is_null());
  EXPECT_TRUE(n["w"].is_null());
}

TEST_F(RunningTest, SharingMinimisesAndOpensTheCompactWindowStoppingRestores) {
  // Start and stop get separate frames, so that the commands of one cannot be mistaken for those
  // of the other.
  main::Frame f;
  s->meeting->rt.sharing = true;
  app_meetrun::window_changes_around_sharing(*app, *s, f);
  EXPECT_TRUE(s->ui.pip);
  EXPECT_TRUE(s->ui.compact_auto);
  EXPECT_TRUE(s->ui.minimized_for_share);
  EXPECT_TRUE(has(f.commands, main::ViewportCommand::Minimise));
  ASSERT_TRUE(f.repaint_at);
  main::Frame g;
  s->meeting->rt.sharing = false;
  app_meetrun::window_changes_around_sharing(*app, *s, g);
  // The compact window closes here because sharing had opened it. The second half starts with the
  // window already open and expects it to survive the same sequence, so who opened it has to be
  // remembered.
  EXPECT_FALSE(s->ui.pip);
  EXPECT_TRUE(has(g.commands, main::ViewportCommand::Unminimise));
  EXPECT_TRUE(has(g.commands, main::ViewportCommand::Focus));
  // Open before sharing: stays open after.
  s->ui.pip = true;
  main::Frame a, b;
  s->meeting->rt.sharing = true;
  app_meetrun::window_changes_around_sharing(*app, *s, a);
  s->meeting->rt.sharing = false;
  app_meetrun::window_changes_around_sharing(*app, *s, b);
  EXPECT_TRUE(s->ui.pip);
}

TEST_F(RunningTest, FullScreenFollowsTheActionAndEndsWithControl) {
  // Full screen lasts only while another computer is being controlled, so a target must be set
  // before the action can have a lasting effect.
  s->meeting->controlling = meetui::ControlTarget{};
  auto on = act_on({act::SetFullscreen{true}});
  EXPECT_TRUE(has(on.commands, main::ViewportCommand::Fullscreen));
  s->meeting->controlling.reset();
  // No action asks for leaving full screen. The end of control alone must produce the Windowed
  // command and clear the flag.
  auto off = act_on({});
  EXPECT_TRUE(has(off.commands, main::ViewportCommand::Windowed));
  EXPECT_FALSE(s->ui.fullscreen);
}

TEST_F(RunningTest, WindowCommandsOffSetsFlagsButSendsNothing) {
  s->window_commands_off = true;
  main::Frame f;
  s->meeting->rt.sharing = true;
  app_meetrun::window_changes_around_sharing(*app, *s, f);
  EXPECT_TRUE(s->ui.pip);
  EXPECT_TRUE(f.commands.empty());
  // No minimise command went out, so the flag that calls for restoring the window afterwards must
  // stay unset.
  EXPECT_FALSE(s->ui.minimized_for_share);
  s->meeting->controlling = meetui::ControlTarget{};  // full screen lasts only while controlling
  auto g = act_on({act::SetFullscreen{true}});
  EXPECT_TRUE(s->ui.full_size);
  EXPECT_TRUE(s->ui.fullscreen);
  EXPECT_FALSE(has(g.commands, main::ViewportCommand::Fullscreen));
  // Control ends: full screen ends, still without a command.
  s->meeting->controlling.reset();
  auto e = act_on({});
  EXPECT_FALSE(s->ui.fullscreen);
  EXPECT_FALSE(s->ui.full_size);
  EXPECT_TRUE(e.commands.empty());
}

TEST_F(RunningTest, WaitingRoomCancelLeavesThroughStopAllControl) {
  link.set([](meetsig::State& st) {
    st.im_warteraum = true;
    st.titel = "Runde";
  });
  // Values that differ from a fresh window, so that the checks at the end can tell kept state from
  // reset state.
  s->ui.zoom = 2;
  s->ui.pip = true;
  h.frames(2);
  EXPECT_TRUE(s->meeting);
  ASSERT_TRUE(h.click("meet.waiting.cancel"));
  EXPECT_FALSE(s->meeting);
  bool leave = false;
  // Collects over the whole queue, since other commands may lie before or after the leave.
  for (auto& c : link.drain()) leave |= std::holds_alternative<meetsig::cmd::Leave>(c);
  EXPECT_TRUE(leave);
  // The window state stays as it was.
  EXPECT_FLOAT_EQ(s->ui.zoom, 2);
  EXPECT_TRUE(s->ui.pip);
}

// Leaving against a relay that stopped answering: the link's loop hangs, and the GUI
// thread hands the link to a worker instead of waiting for it.
TEST_F(RunningTest, LeavingNeverWaitsForTheLinkThread) {
  struct Hang {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    // The flag is set under the mutex and the waiting thread tests it as its condition, so a
    // release that comes before the wait begins is not lost.
    void let_go() {
      std::lock_guard lk(mu);
      go = true;
      cv.notify_all();
    }
  };
  auto hang = std::make_shared<Hang>();
  auto state = std::make_shared<meetsig::SharedState>();
  // The only way to free the loop. If loop_done becomes true, somebody must have called stop_loop.
  state->stop_loop = [hang] { hang->let_go(); };
  // The thread holds its own shared pointers, so the mutexes and the state outlive the link that
  // is handed over and dropped.
  std::thread loop([hang, state] {
    std::unique_lock lk(hang->mu);
    hang->cv.wait(lk, [&] { return hang->go; });
    // Released before the state's mutex is taken, so this thread never holds both locks at once.
    lk.unlock();
    std::lock_guard sl(state->mu);
    state->loop_done = true;
    state->done_cv.notify_all();
  });
  auto [etx, erx] = base::channel<meetsig::MeetEvent>();
  auto [ctx, crx] = meetsig::command_channel();
  s->meeting->rt.sig.emplace(meetsig::MeetSigLink(std::move(erx), ctx, state, std::move(loop)));
  // Gives up the test's own sender. What arrives at crx below was queued through the link.
  ctx = meetsig::CommandSender();

  act_on({act::Leave{}});
  EXPECT_FALSE(s->meeting);
  {
    std::lock_guard lk(state->mu);
    // The loop can finish only after stop_loop. Had the leave action stopped and joined it on this
    // thread, loop_done would already be true here.
    EXPECT_FALSE(state->loop_done) << "the GUI thread waited for the link's loop";
  }
  bool leave = false;
  while (auto c = crx.try_recv()) leave |= std::holds_alternative<meetsig::cmd::Leave>(*c);
  EXPECT_TRUE(leave) << "the server hears the leave at once";
  // The worker gives the loop its moment, stops it and joins it.
  ASSERT_EQ(h.rec.workers.size(), 1u);
  EXPECT_EQ(h.rec.workers[0].first, "meet-leave");
  h.run_workers();
  std::lock_guard lk(state->mu);
  EXPECT_TRUE(state->loop_done);
}

TEST_F(RunningTest, LeaveWithControlNowOpensTheSessionFirst) {
  std::vector<std::string> calls;
  // Replaces the real connection step with a recorder that holds a reference to the local list. It
  // must be removed before that list goes out of scope.
  app_core::session_steps().connect_to_id = [&](app_core::App&, const std::string& id) {
    calls.push_back("connect " + id);
  };
  auto f = act_on({act::Leave{}, act::ControlNow{"123456789", "Ben"}});
  // Restored before the first ASSERT, which returns from the test on failure and would otherwise
  // leave a hook pointing at a dead local variable.
  app_core::session_steps() = {};
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "connect 123456789");
  EXPECT_FALSE(s->meeting);
  // The status text shows the id in groups of three digits, so 123456789 is looked up as 123 456
  // 789.
  EXPECT_NE(app->status.find("123 456 789"), std::string::npos);
}

TEST_F(RunningTest, ChatBlanksSendNothing) {
  act_on({act::SendChat{"   "}});
  EXPECT_TRUE(s->meeting->rt.chat_unconfirmed.empty());
  // The surrounding blanks are cut off before the text is stored and sent. The line of three
  // blanks above becomes empty that way, and nothing is queued for it.
  act_on({act::SendChat{"  hallo  "}});
  ASSERT_EQ(s->meeting->rt.chat_unconfirmed.size(), 1u);
  EXPECT_EQ(s->meeting->rt.chat_unconfirmed[0].first, "hallo");
  bool sent = false;
  for (auto& c : link.drain()) {
    if (auto* ch = std::get_if<meetsig::cmd::Chat>(&c)) sent |= ch->text == "hallo";
  }
  EXPECT_TRUE(sent);
}

TEST_F(RunningTest, SettingsActionsWriteTheirFilesByteExact) {
  auto& rt = s->meeting->rt;
  auto engine = std::make_unique<RecordingEngine>();
  // Taken before the engine moves into the meeting, because the local pointer is empty afterwards.
  auto selectors = engine->selectors;
  rt.audio = std::move(engine);
  // The starting mode is the one that number 2 selects, and its file is removed. The first action
  // therefore changes nothing, which shows as a file still missing and as only three selectors
  // recorded for four actions.
  rt.echo_mode = meetui::EchoMode::Webrtc;
  std::filesystem::remove(meetui::echo_mode_path());
  act_on({act::SetEchoMode{2}});
  EXPECT_EQ(file(meetui::echo_mode_path()), "<missing>");  // the mode already set writes nothing
  act_on({act::SetEchoMode{3}});
  EXPECT_EQ(file(meetui::echo_mode_path()), "brenvik");
  act_on({act::SetEchoMode{0}});
  EXPECT_EQ(file(meetui::echo_mode_path()), "auto");
  act_on({act::SetEchoMode{2}});
  EXPECT_EQ(file(meetui::echo_mode_path()), "webrtc");
  // The running engine's selector follows: own canceller 2, auto 0, webrtc 3.
  EXPECT_EQ(*selectors, (std::vector<uint8_t>{2, 0, 3}));

  // The setting holds what the participant chose and video_quality the value in effect. They use
  // different numbers: choice 2 is saved as medium while the value in effect becomes 1.
  rt.video_quality_setting = 1;
  rt.video_quality = 0;
  act_on({act::SetVideoQuality{0}});
  EXPECT_EQ(file(meetvideo::quality_path()), "auto");
  EXPECT_EQ(rt.video_quality, 0u);
  rt.avatar_mode = true;
  act_on({act::SetVideoQuality{2}});
  EXPECT_EQ(file(meetvideo::quality_path()), "medium");
  EXPECT_EQ(rt.video_quality, 1u);

  // The file records the exception: its presence with a 1 means the frame is off, and turning the
  // frame on again removes it.
  act_on({act::SetShareFrame{false}});
  EXPECT_EQ(file(meetui::frame_off_path()), "1");
  EXPECT_FALSE(rt.show_share_frame);
  act_on({act::SetShareFrame{true}});
  EXPECT_EQ(file(meetui::frame_off_path()), "<missing>");

  // The strength is limited to 100, so a request for 250 is stored as 100.
  act_on({act::SetNoiseGate{true, 250}});
  EXPECT_EQ(rt.gate_strength, 100u);
  EXPECT_TRUE(rt.gate_on);

  // The background choice survives the meeting: the settings file, and the choice in memory.
  testsupport::EnvGuard env{"APPDATA", "HOME"};
  // The process id keeps test runs in parallel from sharing, or deleting, one another's folder.
  auto home = std::filesystem::temp_directory_path() / ("meetrun-bg-" + std::to_string(::getpid()));
  setenv("HOME", home.c_str(), 1);
  // Forgets catalogue state loaded under the previous home folder. The same call at the end keeps
  // this choice out of later tests.
  bgeffect::catalog::reset_for_tests();
  // Uses the real service here, because the file it writes is what the next check reads.
  s->svc.choose_background = app_meet::MeetScreenServices::real().choose_background;
  act_on({act::ChooseBackground{{1, ""}}});
  EXPECT_EQ(file(bgeffect::catalog::dir() / "choice.txt"), bgeffect::catalog::choice_text({1, ""}));
  EXPECT_EQ(bgeffect::catalog::load_state(), (bgeffect::catalog::BgChoice{1, ""}));
  bgeffect::catalog::reset_for_tests();
  std::filesystem::remove_all(home);
}

TEST_F(RunningTest, ModerationActionsQueueTheirCommands) {
  act_on({act::Admit{3}, act::Deny{4}, act::AdmitAll{}, act::SetWaitingRoom{true}, act::MuteParticipant{5},
          act::Kick{6}, act::MuteAll{}, act::RaiseHand{true}, act::Typing{true}});
  std::vector<std::string> seen;
  for (auto& c : link.drain()) {
    // The peer is added only when the command names one, so a command for the whole room differs
    // visibly from one for a single person. Each command has one type and gives at most one entry,
    // so the list keeps the order of the actions.
    if (auto* l = std::get_if<meetsig::cmd::Lobby>(&c)) seen.push_back("lobby " + l->action + (l->peer ? " " + std::to_string(*l->peer) : ""));
    if (auto* x = std::get_if<meetsig::cmd::HostAction>(&c)) seen.push_back("host " + x->action + (x->peer ? " " + std::to_string(*x->peer) : ""));
    if (auto* x = std::get_if<meetsig::cmd::Hand>(&c)) seen.push_back(std::string("hand ") + (x->on ? "on" : "off"));
    if (auto* x = std::get_if<meetsig::cmd::Typing>(&c)) seen.push_back(std::string("typing ") + (x->on ? "on" : "off"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"lobby admit 3", "lobby deny 4", "lobby admit-all", "lobby on",
                                            "host mute 5", "host kick 6", "host mute-all", "hand on", "typing on"}));
  EXPECT_TRUE(s->hand_up);
}

// Who mutes whom in which order: the host's mute silences the voice; the participant's
// own latest choice (mute or unmute) then decides it, in the engine and in the sender alike.
TEST_F(RunningTest, TheOwnUnmuteMakesTheVoiceGoOutAgainAfterAnyMutingOrder) {
  struct MuteEngine final : meetui::MeetAudioEngine {
    bool muted = false;
    std::string mic_name() const override { return "mic"; }
    std::string speaker_name() const override { return "spk"; }
    void apply_settings(bool, bool, uint8_t) override {}
    void set_mic_muted(bool m) override { muted = m; }
  };
  struct Case {
    const char* steps;  // H the host mutes, m the participant mutes, u the participant unmutes
    bool muted;
  } cases[] = {
      {"Hu", false}, {"mHu", false}, {"HuH", true}, {"HuHu", false}, {"HHu", false},
      {"mu", false}, {"uH", true},   {"Hm", true},  {"Hmu", false},  {"uHmHu", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    auto t = ticktest::channel_rtc();
    // Copied before the transport moves into the meeting, so the flag the sender uses can still be
    // read from here.
    auto muted = t.rtc.voice_muted;
    s->meeting->rtc = std::move(t.rtc);
    auto engine = std::make_unique<MuteEngine>();
    // Valid as long as rt.audio owns this engine. The next case installs another engine and takes
    // a new pointer.
    MuteEngine* e = engine.get();
    s->meeting->rt.audio = std::move(engine);
    for (const char* step = c.steps; *step; ++step) {
      if (*step == 'H') {
        // The host's mute arrives as a server event, the participant's own choice as a window
        // action. Both routes must end in the same three places.
        link.events.send(meetsig::ev::ForceMuted{"audio"});
        meetui::handle_event(*s->meeting);
      } else {
        act_on({act::SetMuted{*step == 'm'}});
      }
      // The latest step decides: H and m mute, u unmutes. For HuH this gives muted, open, muted,
      // and the engine, the sender and the meeting's own flag must agree after each step.
      const bool now = *step != 'u';
      EXPECT_EQ(muted->load(), now) << "after " << *step;
      EXPECT_EQ(e->muted, now) << "after " << *step;
      EXPECT_EQ(s->meeting->rt.mic_muted, now) << "after " << *step;
    }
    EXPECT_EQ(muted->load(), c.muted);
    link.drain();
  }
}

// The engine hands its microphone frames straight to the transport (not through the frame
// tick), and a new engine (the devices switched) is attached again, its playout as well.
TEST_F(RunningTest, TheEnginesMicrophoneFramesGoStraightToTheTransport) {
  struct SinkEngine final : meetui::MeetAudioEngine {
    std::function<bool(std::vector<int16_t>)> sink;
    // Each engine has its own playout, so comparing the references shows whether the slot follows
    // the second engine or still holds the first.
    meetaudio_dsp::PlayoutRef out = meetaudio_dsp::make_playout();
    std::string mic_name() const override { return "mic"; }
    std::string speaker_name() const override { return "spk"; }
    void apply_settings(bool, bool, uint8_t) override {}
    meetaudio_dsp::PlayoutRef playout() const override { return out; }
    void set_frame_sink(std::function<bool(std::vector<int16_t>)> s) override { sink = std::move(s); }
  };
  auto t = ticktest::channel_rtc();
  auto slot = t.rtc.playout;
  s->meeting->rtc = std::move(t.rtc);
  // The round number is also the sample value, so the frame received in round 2 is known to come
  // from the new engine.
  for (int16_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto engine = std::make_unique<SinkEngine>();
    SinkEngine* e = engine.get();
    s->meeting->rt.audio = std::move(engine);
    // No event has been queued; the call alone must attach the sink and the playout.
    meetui::handle_event(*s->meeting);
    ASSERT_TRUE(e->sink);
    EXPECT_EQ(meetrtc::current_playout(*slot), e->out);
    // A frame from the engine's thread is in the transport's queue before any further tick.
    ASSERT_TRUE(e->sink(std::vector<int16_t>(960, round)));
    // Does not wait, so the frame must already have been queued by the sink call itself.
    auto f = t.voice.try_recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 960u);
    EXPECT_EQ(f->front(), round);
  }
}

TEST_F(RunningTest, ClipboardIsCutAt32000Characters) {
  // Only the message is checked through the action; the cut itself is checked on first_chars
  // below.
  app_meetrun::clipboard().read = [] { return std::optional<std::string>(std::string(40000, 'x')); };
  act_on({act::SendClipboard{}});
  ASSERT_TRUE(s->meeting_error);
  EXPECT_EQ(s->meeting_error->text, std::string(i18n::tr_literal("Zwischenablage gesendet")));
  app_meetrun::clipboard().read = [] { return std::optional<std::string>(); };
  act_on({act::SendClipboard{}});
  ASSERT_TRUE(s->meeting_error);
  EXPECT_EQ(s->meeting_error->text, std::string(i18n::tr_literal("Die Zwischenablage enthält keinen Text")));
  EXPECT_EQ(app_meetrun::first_chars(std::string(40000, 'x'), 32000).size(), 32000u);
  // Counts characters, not bytes. Each of these letters takes two bytes in UTF-8, so a cut after
  // two bytes would leave only the first.
  EXPECT_EQ(app_meetrun::first_chars("äöü", 2), "äö");
}

TEST_F(RunningTest, DeviceChoicesKeepTheOtherDevice) {
  s->microphones = {"Mic A", "Mic B"};
  s->speakers = {"Spk A", "Spk B"};
  act_on({act::ChooseSpeaker{2}});
  act_on({act::ChooseMicrophone{1}});
  EXPECT_EQ(s->speaker_choice, 2u);
  EXPECT_EQ(s->mic_choice, 1u);
  // Choices count from 1. With two names, 0 means no particular device and 3 lies past the end, so
  // neither gives a name, while 2 gives the second entry.
  EXPECT_EQ(app_meet::chosen_name(s->microphones, 3), std::nullopt);
  EXPECT_EQ(app_meet::chosen_name(s->microphones, 0), std::nullopt);
  EXPECT_EQ(app_meet::chosen_name(s->speakers, 2), "Spk B");
}

// Another device picked in the settings: its engine (the sound server may take seconds to
// answer) starts on a worker, never in the frame, and the next frame takes it over.
TEST_F(RunningTest, ANewDevicesEngineStartsOnAWorker) {
  s->microphones = {"Mic A", "Mic B"};
  // Static so that the starter can count without capturing anything. It is set to 0 separately
  // because a static keeps its value when the test is repeated in one process.
  static int starts = 0;
  starts = 0;
  meetui::set_audio_starter([](const std::optional<std::string>&, const std::optional<std::string>&)
                                -> Result<std::unique_ptr<meetui::MeetAudioEngine>> {
    ++starts;
    return std::make_unique<RecordingEngine>();
  });
  act_on({act::ChooseMicrophone{2}});
  h.frame();
  EXPECT_EQ(starts, 0) << "started on the window's thread";
  EXPECT_FALSE(s->meeting->rt.audio);
  // The engine starts here but is not yet in use; the frame that follows moves it into the meeting
  // and writes the status line from the engine's two names.
  h.run_workers();
  EXPECT_EQ(starts, 1);
  h.frame();
  EXPECT_TRUE(s->meeting->rt.audio);
  EXPECT_EQ(s->meeting->rt.mic_choice, "Mic B");
  EXPECT_EQ(s->meeting->rt.status_text, "Mikrofon: mic / Lautsprecher: spk");
  // The starter applies to the whole process and would otherwise serve later tests as well.
  meetui::set_audio_starter(nullptr);
}

TEST_F(RunningTest, DroppedMeetingDropsTheRemainingActions) {
  // Leave has already reset the meeting that the chat line would be written to, so the action
  // after it must be skipped. ControlNow after a leave still runs, as
  // LeaveWithControlNowOpensTheSessionFirst shows.
  act_on({act::Leave{}, act::SendChat{"nach dem Gehen"}});
  EXPECT_FALSE(s->meeting);
}

// ---- Input and pictures ----

// The settings panel's echo section appears only with the running engine's status.
TEST_F(RunningTest, TheEnginesEchoStatusReachesTheWindow) {
  auto& rt = s->meeting->rt;
  // Builds the input anew on each call, as a frame would, so a change in the engine is visible at
  // the next call.
  auto input = [&] {
    return app_meetrun::build_input(*app, *s, h.ctx, *app->meeting.info, meetsig::snapshot_state(link.state)).input;
  };
  rt.audio.reset();
  EXPECT_FALSE(input().echo_status) << "no engine";
  auto engine = std::make_unique<RecordingEngine>();
  auto* e = engine.get();
  rt.audio = std::move(engine);
  EXPECT_FALSE(input().echo_status) << "an engine that does not report";
  e->echo = meetui::EngineEchoStatus{"windows-apo: not on this system", 3, 0};
  auto got = input().echo_status;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->details, "windows-apo: not on this system");
  EXPECT_EQ(got->active, 3);
  EXPECT_EQ(got->requested, 0);
  // A switch shows at the next frame.
  e->echo = meetui::EngineEchoStatus{"", 2, 2};
  got = input().echo_status;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->active, 2);
  EXPECT_EQ(got->requested, 2);
}

TEST_F(RunningTest, OwnTileAndSpeakingRules) {
  // A name of blanks counts as no name and gives way to the second argument; a real name only
  // loses its surrounding blanks.
  EXPECT_EQ(app_meetrun::own_tile_name("  ", "Rechner"), "Rechner");
  EXPECT_EQ(app_meetrun::own_tile_name(" Anna ", "Rechner"), "Anna");
  auto& m = *s->meeting;
  link.set([](meetsig::State& st) {
    // The server's list holds this participant (7) as well: it gets no second tile.
    st.leute = {person(1, "Ben"), person(7, "Anna"), person(2, "Clara"), person(3, "David")};
  });
  // The speaking limit lies between these levels: 0.06 is silent, 0.07 speaks. David has no level
  // at all and counts as speaking only because he is set as the speaker.
  m.levels[1] = 0.06f;
  m.levels[2] = 0.07f;
  m.speaker = 3;
  auto st = meetsig::snapshot_state(link.state);
  auto b = app_meetrun::build_input(*app, *s, h.ctx, *app->meeting.info, st);
  // Four people are in the meeting: the own tile comes first, followed by the three others without
  // the entry for id 7.
  ASSERT_EQ(b.input.tiles.size(), 4u);
  EXPECT_TRUE(b.input.tiles[0].is_self);
  EXPECT_EQ(b.input.tiles[1].name, "Ben");
  EXPECT_EQ(b.input.tiles[2].name, "Clara");
  EXPECT_FALSE(b.input.tiles[1].speaking);
  EXPECT_TRUE(b.input.tiles[2].speaking);
  EXPECT_TRUE(b.input.tiles[3].speaking);
}

TEST_F(RunningTest, UnreadCountsAndPendingStates) {
  auto& rt = s->meeting->rt;
  rt.chat_in = {{1, "a"}, {1, "b"}};
  s->ui.side_bar_open = true;
  s->ui.side_bar_tab = mw::SidebarTab::People;
  EXPECT_EQ(app_meetrun::unread_count(*s, 2), 2u);
  s->ui.side_bar_tab = mw::SidebarTab::Chat;
  // With the chat in view the count drops to 0 and the two lines are remembered as seen. The next
  // calls depend on that: three lines leave one unread.
  EXPECT_EQ(app_meetrun::unread_count(*s, 2), 0u);
  s->ui.side_bar_open = false;
  EXPECT_EQ(app_meetrun::unread_count(*s, 3), 1u);
  // Fewer lines than were already seen must give 0; an unsigned 1 minus 2 would wrap to a huge
  // number.
  EXPECT_EQ(app_meetrun::unread_count(*s, 1), 0u);
  rt.chat_unconfirmed = {{"meins", app->now()}};
  auto st = meetsig::snapshot_state(link.state);
  // The limit is 8 seconds and includes the boundary: after 7900 ms the line is still being sent,
  // after exactly 8000 ms it counts as not delivered.
  auto early = app_meetrun::chat_lines(*s, st, app->now() + 7900ms);
  auto late = app_meetrun::chat_lines(*s, st, app->now() + 8000ms);
  ASSERT_EQ(early.size(), 3u);
  EXPECT_EQ(early[2].state, mw::DeliveryState::Sending);
  EXPECT_EQ(late[2].state, mw::DeliveryState::NotDelivered);
  EXPECT_TRUE(late[2].own);
}

TEST_F(RunningTest, CameraTexturesUploadOnlyForANewCounter) {
  auto& m = *s->meeting;
  // Two by two pixels with four bytes each give the 16 bytes.
  meetvideo::TrackPicture p{2, 2, std::vector<uint8_t>(16, 9)};
  m.camera_rx.pictures[5] = p;
  m.camera_rx.counts[5] = 1;
  uploads = 0;
  app_meetrun::upload_pictures(*s);
  EXPECT_EQ(uploads.load(), 1);
  app_meetrun::upload_pictures(*s);
  EXPECT_EQ(uploads.load(), 1);
  // The pixels stay the same. The counter alone decides about a new upload, so a receiver must
  // raise it with each picture.
  m.camera_rx.counts[5] = 2;
  app_meetrun::upload_pictures(*s);
  EXPECT_EQ(uploads.load(), 2);
  int before = releases.load();
  // Only the picture goes; its counter stays behind. The texture must be released all the same.
  m.camera_rx.pictures.erase(5);
  app_meetrun::upload_pictures(*s);
  EXPECT_TRUE(s->camera_textures.empty());
  EXPECT_GT(releases.load(), before);
}

// The background list comes from the loaded catalogue in the active language, each
// picture's thumbnail from the catalogue's cached pictures (uploaded once per choice
// counter), and the note under the list tells a lowered effect from its plain cost.
TEST_F(RunningTest, BackgroundsComeFromTheCatalogueWithThumbnailsAndTheEffectNote) {
  testsupport::EnvGuard env{"APPDATA", "HOME"};
  testsupport::TempDir home{"meetrun-bgcat"};
  setenv("HOME", home.path.c_str(), 1);
  unsetenv("APPDATA");
  bgeffect::catalog::reset_for_tests();
  auto dir = bgeffect::catalog::dir();
  std::filesystem::create_directories(dir);
  // Four by three pixels with three bytes each.
  std::vector<uint8_t> rgb(4 * 3 * 3, 200);
  auto png = imagecodec::encode_png_rgb(rgb, 4, 3);
  ASSERT_TRUE(png);
  // The file name is the last part of the entry's klein address, which is how the thumbnail is
  // found without a download.
  ASSERT_TRUE(base::write_file_atomic(dir / "wald-k.png", std::string(png->begin(), png->end())));
  // The second entry has an empty English name and no thumbnail, so it must show its plain name in
  // both languages and upload nothing.
  ASSERT_TRUE(base::write_file_atomic(dir / "catalog.json", R"({"hintergruende": [
      {"id": "wald", "name": "Wald", "name_en": "Forest", "url": "/vn/hintergruende/datei/wald.png",
       "klein": "/vn/hintergruende/datei/wald-k.png"},
      {"id": "see", "name": "See", "name_en": "", "url": "/vn/hintergruende/datei/see.mp4", "typ": "video"}]})"));
  bgeffect::catalog::reset_for_tests();
  bgeffect::catalog::load_cached_pictures();

  struct Language {
    // Sets the language for one scope and returns to German at its end, also when an ASSERT leaves
    // the test early.
    explicit Language(uint8_t l) { i18n::set_language(l); }
    ~Language() { i18n::set_language(i18n::kGerman); }
  };
  struct Want {
    uint8_t lang;
    std::vector<std::string> labels;
  } langs[] = {{i18n::kEnglish, {"Forest", "See"}}, {i18n::kGerman, {"Wald", "See"}}};
  for (const auto& w : langs) {
    Language lang(w.lang);
    auto list = meetui::background_choices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "wald");
    EXPECT_EQ((std::vector<std::string>{list[0].label, list[1].label}), w.labels);
    EXPECT_FALSE(list[0].video);
    EXPECT_TRUE(list[1].video);
  }

  std::vector<mw::BgListEntry> entries{{"wald", "Wald", false}, {"see", "See", true}};
  uploads = 0;
  app_meetrun::refresh_background_thumbnails(*s, h.ctx, entries);
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_EQ(s->background_thumbs.size(), 1u);
  EXPECT_TRUE(s->background_thumbs.count("wald"));
  app_meetrun::refresh_background_thumbnails(*s, h.ctx, entries);
  EXPECT_EQ(uploads.load(), 1);  // the same choice counter: nothing uploaded again

  // The note: the worker's lowered flag and its cost per picture.
  Language lang(i18n::kEnglish);
  bgeffect::catalog::store_state({2, ""});
  auto& rt = s->meeting->rt;
  rt.camera_on = true;
  auto worker = std::make_shared<bgeffect::Worker>();
  // Held in tenths of a millisecond: 123 becomes 12.3.
  worker->compose_cost_tenths = 123;
  {
    // The lock ends with this block, before the same state is handed to the functions under test.
    std::lock_guard lk(rt.bg_state->mu);
    rt.bg_state->worker = worker;
  }
  EXPECT_FLOAT_EQ(meetui::bg_ms_per_frame(rt.bg_state), 12.3f);
  auto st = meetsig::snapshot_state(link.state);
  EXPECT_EQ(app_meetrun::build_input(*app, *s, h.ctx, *app->meeting.info, st).input.background_note,
            "Runs on this device · 12.3 ms per frame");
  worker->lowered = true;
  EXPECT_EQ(app_meetrun::build_input(*app, *s, h.ctx, *app->meeting.info, st).input.background_note,
            "Simplified, this PC is too slow · 12.3 ms per frame");
  {
    std::lock_guard lk(rt.bg_state->mu);
    rt.bg_state->worker.reset();
  }
  bgeffect::catalog::reset_for_tests();
}

TEST_F(RunningTest, SharesPreferTheControlledThenOthers) {
  auto& m = *s->meeting;
  meetvideo::TrackPicture p{2, 2, std::vector<uint8_t>(16, 9)};
  m.screen_rx.pictures[4] = p;
  m.screen_rx.pictures[8] = p;
  link.set([](meetsig::State& st) { st.leute = {person(4, "Ben"), person(8, "Clara")}; });
  auto st = meetsig::snapshot_state(link.state);
  auto b = app_meetrun::build_input(*app, *s, h.ctx, *app->meeting.info, st);
  ASSERT_TRUE(b.shown_share);
  // Both participants share a screen and nobody is controlled, so the picture of participant 4 is
  // shown. Controlling 8 moves the choice to 8 although both pictures remain.
  EXPECT_EQ(*b.shown_share, 4u);
  m.controlling = meetui::ControlTarget{};
  m.controlling->participant = 8;
  b = app_meetrun::build_input(*app, *s, h.ctx, *app->meeting.info, st);
  EXPECT_EQ(*b.shown_share, 8u);
}

TEST(PreJoinLevel, TheEnginesMicrophoneFramesAreTheMetersBlocks) {
  meetui::set_audio_starter([](const std::optional<std::string>&, const std::optional<std::string>&)
                                -> Result<std::unique_ptr<meetui::MeetAudioEngine>> {
    auto e = std::make_unique<RecordingEngine>();
    // Two frames of different length, so that joining or splitting them into other blocks would
    // show.
    e->frames = {{100, -200}, {3000}};
    return e;
  });
  auto meter = app_meet::MeetScreenServices::real().start_level_meter(std::nullopt);
  // Reset before the ASSERT, so a failure cannot leave the starter in place. The meter already has
  // its engine.
  meetui::set_audio_starter({});
  ASSERT_TRUE(meter) << meter.error().text();
  auto blocks = (*meter)->take_blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (std::vector<int16_t>{100, -200}));
  EXPECT_EQ(blocks[1], (std::vector<int16_t>{3000}));
  EXPECT_TRUE((*meter)->take_blocks().empty());
}

TEST(CameraLine, Format) {
  // The frame rate is rounded, 29.7 to 30. The current rate is passed in kbit/s but the limit in
  // bit/s, so 1800000 is shown as 1800.
  EXPECT_EQ(app_meetrun::camera_line(1280, 720, 29.7f, 1450, 1800000), "1280×720 · 30 fps · 1450 kbit/s (max 1800)");
}

}  // namespace
}  // namespace meetscreentest
