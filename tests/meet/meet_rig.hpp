// A running meeting without a server: the signalling commands are read back from
// the queue, and the PC's facilities are recording stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../host/fakes.hpp"
#include "../support/env.hpp"
#include "base/json.hpp"
#include "base/overload.hpp"
#include "host/hostbar.hpp"
#include "host/hostbar_chip.hpp"
#include "host/hostbar_thread.hpp"
#include "meet/control/hooks.hpp"
#include "meet/running.hpp"
#include "share_fakes.hpp"

namespace meetrig {

using json = nlohmann::json;

// Puts a MeetRuntime into a made-up meeting of three people, with own id 1, and records what it
// tries to do. The runtime's commands go into a channel whose other end the rig keeps; sent()
// empties it into JSON and kinds() shortens that to one line of names. The hooks count calls or
// keep the objects they are handed, and they read fields such as capture_opens when called, so a
// test can change them midway. These hooks point back at the rig, so capture threads have to end
// before its members go.
inline meetsig::Participant person(uint64_t id, std::string name) {
  meetsig::Participant p;
  p.id = id;
  p.name = std::move(name);
  return p;
}

struct Rig {
  // Declared first and so destroyed last, after the temporary directory that VN_CONFIG points to.
  testsupport::EnvGuard env{"VN_CONFIG", "VN_RTC_TEST_SCREEN", "VN_RTC_CONTROLLER"};
  testsupport::TempDir dir{"od-meetrig"};
  hosttest::LogCapture logs;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  meetui::MeetRuntime rt;
  meetsig::CommandReceiver commands;
  std::shared_ptr<meetsig::SharedState> state = std::make_shared<meetsig::SharedState>();
  std::shared_ptr<meetui::MeetHooks> hooks = std::make_shared<meetui::MeetHooks>();

  // Stand-ins' records.
  bool capture_opens = true;
  bool encoder_opens = true;
  // The source_rect hook returns this as it stands; nullopt plays a source with no known
  // rectangle.
  std::optional<meetschirm::Rect> rect = meetschirm::Rect{0, 0, 1920, 1080};
  int frames_spawned = 0, chips_started = 0;
  std::vector<std::shared_ptr<meetsteuer::ControlShared>> control_threads;
  std::vector<base::Receiver<meetsig::CtlItem>> control_inputs;

  Rig() {
    // The hostbar state is global, so it is cleared here and again in the destructor to keep tests
    // apart.
    hostbar::reset_for_tests();
    setenv("VN_CONFIG", dir.path.c_str(), 1);
    auto [tx, rx] = meetsig::command_channel();
    commands = std::move(rx);
    auto [etx, erx] = base::channel<meetsig::MeetEvent>();
    // The event sender stays local and dies with the constructor, so no event comes in this way;
    // tests change the shared state instead.
    rt.sig.emplace(std::move(erx), std::move(tx), state);
    state->state.ich = 1;
    state->state.server_rtc = true;
    state->state.leute = {person(1, "Ich"), person(2, "Anna"), person(3, "Ben")};
    for (auto& p : state->state.leute) p.steuerbar = p.rtc_control = true;
    rt.own_number = "123456789";
    rt.mid_screen = "2";
    hooks->clock = clock;
    hooks->share_answer_wait = std::chrono::milliseconds(5000);
    hooks->capture.clock = base::system_clock();  // the capture thread sleeps for real
    hooks->capture.source_name = [](meetschirm::SourceKind, uint64_t) { return std::string("Test"); };
    // The lambda holds a plain pointer to this rig, so a Rig must stay where it was built: no
    // copying or moving.
    hooks->capture.open = [this](meetschirm::SourceKind, uint64_t) -> Result<std::unique_ptr<capture::Capturer>> {
      if (!capture_opens) return base::fail("no");
      auto c = std::make_unique<sharetest::ScriptCapturer>(64, 32, clock);
      c->fallback = capture::GrabOutcome::Unchanged;
      return c;
    };
    hooks->source_rect = [this](meetschirm::SourceKind, uint64_t) { return rect; };
    // Unless told to fail, this opens the real encoder of the system hooks, not a fake.
    hooks->open_encoder = [this](uint32_t w, uint32_t h, uint32_t fps,
                                 uint32_t br) -> Result<std::shared_ptr<meetvideo::VideoEncoder>> {
      if (!encoder_opens) return base::fail("kaputt");
      return meetui::system_hooks()->open_encoder(w, h, fps, br);
    };
    hooks->spawn_share_frame = [this](const meetschirm::Rect&) {
      ++frames_spawned;
      return std::make_shared<hostbar::ShareFrame>();
    };
    hooks->start_chip = [this](std::shared_ptr<hostbar::ShareChip>, bool) {
      ++chips_started;
      return true;
    };
    // No input thread starts. The shared state and the receiving end are stored under the same
    // index, so control_inputs[0] holds what was sent for control_threads[0].
    hooks->start_control_input = [this](std::shared_ptr<meetsteuer::ControlShared> shared, meetsteuer::Reply) {
      auto [ctx, crx] = base::channel<meetsig::CtlItem>();
      control_threads.push_back(shared);
      control_inputs.push_back(std::move(crx));
      return meetsteuer::ControlInputHandle(std::move(ctx), shared);
    };
    rt.hooks = hooks;
  }
  ~Rig() {
    // Ends the capture threads before the stand-ins they use go away.
    std::vector<std::shared_ptr<meetschirm::ShareShared>> threads;
    // The shared parts are copied out first, because after the resets there is no way to reach
    // them for the wait below.
    if (rt.share) threads.push_back(rt.share->shared);
    if (rt.share_stopping) threads.push_back(rt.share_stopping->shared);
    rt.share.reset();
    rt.share_stopping.reset();
    // Waits up to 500 times 5 ms, so 2.5 seconds per thread, and then goes on so that a stuck
    // thread cannot hang the run.
    for (auto& t : threads)
      for (int i = 0; i < 500 && !t->ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    hostbar::reset_for_tests();
  }

  // Every command queued since the last call, as JSON ("Remote" and other typed commands spelt out).
  std::vector<json> sent() {
    std::vector<json> out;
    while (auto c = commands.try_recv()) {
      // The last, generic lambda takes the types without a lambda of their own: they still count
      // and keep their place, but their fields are lost.
      std::visit(base::Overload{
                     [&](const meetsig::cmd::Raw& r) { out.push_back(json::parse(r.json)); },
                     [&](const meetsig::cmd::Remote& r) { out.push_back(json{{"cmd", "Remote"}, {"on", r.on}, {"vnid", r.vnid}}); },
                     [&](const meetsig::cmd::Mute& m) { out.push_back(json{{"cmd", "Mute"}, {"kind", m.kind}, {"on", m.on}}); },
                     [&](const auto&) { out.push_back(json{{"cmd", "other"}}); },
                 },
                 *c);
    }
    return out;
  }
  static std::string kinds(const std::vector<json>& v) {
    std::string s;
    for (const auto& j : v) {
      if (!s.empty()) s += " ";
      // Raw commands are named by "t", typed ones by "cmd"; a raw chat followed by a Remote gives
      // "chat Remote". An entry must have one of the two keys.
      s += j.contains("t") ? j["t"].get<std::string>() : j["cmd"].get<std::string>();
    }
    return s;
  }
};

}  // namespace meetrig
