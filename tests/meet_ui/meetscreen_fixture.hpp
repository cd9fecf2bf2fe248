// A main window without a window (the main-window harness) with the meeting
// screens installed, fake meeting services, a fake signalling link whose commands
// the test reads, and a texture loader that counts uploads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/state_files.hpp"
#include "base/json.hpp"
#include "meet/signal/room.hpp"
#include "meet/ui/meet_events.hpp"
#include "meet/ui/meet_frame.hpp"
#include "meet/ui/meet_screen.hpp"
#include "tests/ui/mainwin_harness.hpp"

namespace meetscreentest {

using namespace std::chrono_literals;

// Both counters sit at namespace scope because the texture callbacks capture nothing, and being
// process-wide they outlive a test, so SetUp zeroes them. A create and an update each add one
// here: a texture made once and refreshed twice reads 3.
inline std::atomic<int> uploads{0};
inline std::atomic<int> releases{0};

// The link the fake join hands out, with the ends the test keeps.
struct FakeLink {
  // Sending here feeds the joined meeting, which holds the receiving end. A further connect
  // replaces this sender and the command receiver, so drain first if the earlier commands still
  // matter.
  base::Sender<meetsig::MeetEvent> events;
  meetsig::CommandReceiver commands;
  // Made once per link and not replaced by connect, so state set before a join is what the meeting
  // starts with, and a second join in the same test sees what the first left.
  std::shared_ptr<meetsig::SharedState> state = std::make_shared<meetsig::SharedState>();

  // Every queued command as its JSON-ish description.
  std::vector<meetsig::SigCommand> drain() {
    // Reading takes the commands out of the queue: a second call returns only those queued since.
    std::vector<meetsig::SigCommand> out;
    while (auto c = commands.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  void set(const std::function<void(meetsig::State&)>& f) {
    // f runs with the lock held, so a reader taking the same lock sees all of its changes or none.
    std::lock_guard lk(state->mu);
    f(state->state);
  }
};

// The fakes read the fields below when they are called, so a test changes an answer by assigning
// the field, even after SetUp. Workers queue in the harness until h.run_workers() and their
// results are picked up by a later h.frame(), which lets a test look at the state in between.
class MeetScreenTest : public ::testing::Test {
 protected:
  uitest::Harness h;
  app_core::App* app = nullptr;
  app_meet::MeetScreen* s = nullptr;
  meet::MeetingStatus status_answer = meet::MeetingStatus::Active;
  std::vector<std::string> status_asked;
  std::vector<meet::MyMeeting> remembered;
  int enumerations = 0;
  int background_refreshes = 0;
  std::vector<app_core::App*> none;
  std::optional<std::string> connect_error;
  std::vector<app_meet::ConnectRequest> connects;
  FakeLink link;
  std::vector<meet::MyMeeting> stored;
  std::vector<std::string> forgotten;
  int participant_fetches = 0;
  std::optional<std::string> reopen_error;

  void SetUp() override {
    main::TextureApi api;
    // Static, so handles keep rising across tests, starting at 1001, and none is handed out twice.
    static uint64_t next = 1000;
    api.create = [](const uint8_t*, uint32_t, uint32_t) {
      ++uploads;
      return ++next;
    };
    api.update = [](uint64_t, const uint8_t*, uint32_t, uint32_t) { ++uploads; };
    api.destroy = [](uint64_t) { ++releases; };
    main::set_texture_api(api);
    uploads = 0;
    releases = 0;
    app_meet::install_meeting_steps();
    // This PC's device name, as the user set it.
    ASSERT_TRUE(main::set_device_name("Testrechner"));
    // A failed assertion above leaves app and s null; the test body is then skipped, while
    // TearDown still runs and touches neither.
    app = &h.build();
    s = &app_meet::screen(*app);
    s->svc = fakes();
  }
  // The steps are not tied to one App, so they are cleared for the tests that follow.
  void TearDown() override { app_core::meeting_steps() = {}; }

  app_meet::MeetScreenServices fakes() {
    app_meet::MeetScreenServices f;
    f.remember_meeting = [this](const meet::MyMeeting& m) { remembered.push_back(m); };
    f.meeting_status = [this](const std::string& id) {
      status_asked.push_back(id);
      return status_answer;
    };
    f.enumerate_devices = [this] {
      ++enumerations;
      return app_meet::DeviceLists{{"Mic A", "Mic B"}, {"Cam A"}, {"Spk A", "Spk B"}};
    };
    f.screen_list = [] { return std::vector<meetwindow::Monitor>{{"Bildschirm 1", 1920, 1080}}; };
    f.list_windows = [] { return std::vector<meetwindow::ShareableWindow>{}; };
    f.connect = [this](const app_meet::ConnectRequest& r) -> app_meet::ConnectResult {
      // Recorded before the error check, so refused attempts count in connects too.
      connects.push_back(r);
      if (connect_error) return std::unexpected(*connect_error);
      auto [etx, erx] = base::channel<meetsig::MeetEvent>();
      auto [ctx, crx] = meetsig::command_channel();
      link.events = etx;
      link.commands = std::move(crx);
      meetsig::MeetSigLink sig(std::move(erx), ctx, link.state);
      meetui::MeetConnection c{std::move(sig), std::nullopt, nullptr, {}, r.room, "123456789", {}, {}, false, false, {}};
      return c;
    };
    f.join_room = [this](meetui::MeetConnection c) {
      // The meeting gets the harness clock, so its time moves only when a test advances it.
      return meetui::wrap_running(meetui::join_room(std::move(c)), std::nullopt, h.clock);
    };
    f.reopen = [this](const std::string&) -> app_meet::ReopenResult {
      if (reopen_error) return std::unexpected(*reopen_error);
      return {};
    };
    f.participants = [this](const std::string&, const std::string&) {
      ++participant_fetches;
      // A present but empty list, which is a different answer from nullopt.
      return std::optional<std::vector<meet::ListedParticipant>>(std::vector<meet::ListedParticipant>{});
    };
    f.create_meeting = [](const std::string& title, bool) -> app_meet::CreateResult {
      return meet::MyMeeting{"482-913-770", title, "pw", "", ""};
    };
    f.load_my_meetings = [this] { return stored; };
    f.forget_my_meeting = [this](const std::string& id) { forgotten.push_back(id); };
    // Leaves the slot untouched; tests fill the running list themselves.
    f.refresh_my_meetings = [](std::shared_ptr<app_meet::MyMeetingsSlot>) {};
    f.invitation_text = [](const meet::MyMeeting& m) { return "Einladung " + m.id; };
    f.start_level_meter = [](const std::optional<std::string>&) -> Result<std::unique_ptr<app_meet::LevelMeter>> {
      return std::unexpected(base::fail("kein Gerät"));
    };
    f.open_preview_camera = []() -> Result<std::shared_ptr<meetcam::CameraHandle>> {
      return std::unexpected(base::fail("keine Kamera da"));
    };
    f.exclude_from_capture = [](const std::string&) { return false; };
    f.refresh_backgrounds = [this] { ++background_refreshes; };
    return f;
  }

  meet::MyMeeting meeting(std::string id = "482913770", std::string pass = "geheim") {
    return meet::MyMeeting{std::move(id), "Runde", std::move(pass), "", ""};
  }
  // Launches, answers the status check and joins; the meeting runs afterwards.
  void join(meet::MyMeeting m = {}) {
    // An empty id selects the default meeting, so this helper cannot join one without an id.
    if (m.id.empty()) m = meeting();
    app_meet::launch_meeting(*app, m);
    s->auto_join = true;
    // The first round answers the status check and the frame starts the join worker; the second
    // round runs connect and its frame turns the result into s->meeting.
    h.run_workers();
    h.frame();
    h.run_workers();
    h.frame();
    // A failure here returns from join() only, and the calling test carries on.
    ASSERT_TRUE(s->meeting) << "the join did not make a running meeting";
  }
  // One frame of the meeting work in the current context.
  main::Frame poll(base::Clock::duration dt = 16ms) {
    // Time moves first, so anything due within dt is already due in this frame.
    h.clock->advance(dt);
    ImGui::SetCurrentContext(h.ctx);
    ImGui::NewFrame();
    main::Frame f;
    app_meet::poll_meeting(*app, h.ctx, f);
    // Closes the frame NewFrame opened; ImGui needs that before the next one starts.
    ImGui::Render();
    return f;
  }
  std::vector<std::string> raw_commands() {
    std::vector<std::string> out;
    // Draining also discards the commands that are not Raw, so a test that needs both kinds should
    // call link.drain() itself.
    for (auto& c : link.drain()) {
      if (auto* r = std::get_if<meetsig::cmd::Raw>(&c)) out.push_back(r->json);
    }
    return out;
  }
};

}  // namespace meetscreentest
