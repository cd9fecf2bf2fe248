// A running meeting for the tick's tests: signalling events pushed and commands read
// back through the queues, a transport made of channels (no thread), recording
// stand-ins for the PC's facilities and a manual clock.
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
#include "host/hostbar_registry.hpp"
#include "host/hostbar_thread.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/control/control.hpp"
#include "meet/control/hooks.hpp"
#include "meet/ui/meet_control_side.hpp"
#include "meet/ui/meet_events.hpp"
#include "tests/meet_ui/channel_rtc.hpp"

namespace ticktest {

using json = nlohmann::json;

// Both control flags are set, so a test that needs a participant without them has to clear them on
// the returned value.
inline meetsig::Participant person(uint64_t id, std::string name) {
  meetsig::Participant p;
  p.id = id;
  p.name = std::move(name);
  p.steuerbar = p.rtc_control = true;
  return p;
}

// Without a third argument the start time is the epoch of base::Clock. The rig's clock starts at
// 1000 s, so such a target already looks 1000 s old on the first tick.
inline meetui::ControlTarget control_target(std::string label, uint64_t participant,
                                            base::Clock::time_point at = {}) {
  meetui::ControlTarget c;
  c.label = std::move(label);
  c.participant = participant;
  c.started_at = at;
  return c;
}

// The audio engine as the tick sees it.
struct FakeAudio final : meetui::MeetAudioEngine {
  uint32_t level = 0;
  std::vector<std::vector<int16_t>> frames;
  meetaudio_dsp::PlayoutRef play = meetaudio_dsp::make_playout();
  bool muted = false;
  std::string mic_name() const override { return "mic"; }
  std::string speaker_name() const override { return "spk"; }
  void apply_settings(bool, bool, uint8_t) override {}
  uint32_t mic_level() const override { return level; }
  // Hands out the queued frames in the order the test added them, one per call, and nullopt once
  // the list is empty.
  std::optional<std::vector<int16_t>> take_mic_frame() override {
    if (frames.empty()) return std::nullopt;
    auto f = std::move(frames.front());
    frames.erase(frames.begin());
    return f;
  }
  meetaudio_dsp::PlayoutRef playout() const override { return play; }
  void set_mic_muted(bool m) override { muted = m; }
};

// The meeting in m holds one end of each queue and the rig the other: push() queues an event,
// tick() lets the meeting handle it, and sent() drains the commands. The hooks capture this, so
// the rig must stay at its address; the declared destructor and the unique_ptr member rule out
// copying and moving.
struct TickRig {
  testsupport::EnvGuard env{"VN_CONFIG", "VN_RTC_TEST_SCREEN", "VN_RTC_CONTROLLER", "VN_RTC_PICTURE_MS"};
  testsupport::TempDir dir{"od-meettick"};
  hosttest::LogCapture logs;
  // Wall time from now: code files written with the system clock and read with this one agree.
  std::shared_ptr<base::ManualClock> clock =
      std::make_shared<base::ManualClock>(base::Clock::time_point(std::chrono::seconds(1000)),
                                          std::chrono::system_clock::now());
  std::shared_ptr<meetsig::SharedState> state = std::make_shared<meetsig::SharedState>();
  std::shared_ptr<meetui::MeetHooks> hooks = std::make_shared<meetui::MeetHooks>();
  meetsig::CommandReceiver commands;
  base::Sender<meetsig::MeetEvent> events;
  // The transport's far ends.
  base::Receiver<meetrtc::VoiceFrame> voice;
  base::Receiver<base::Bytes> camera, screen;
  base::Sender<meetrtc::RtcEvent> media;
  base::Receiver<meetrtc::RtcCommand> rtc_commands;
  // One entry per start of control input, in call order. Each is the very object the meeting's
  // handle holds, so a test can act on it in place of the thread.
  std::vector<std::shared_ptr<meetsteuer::ControlShared>> control_threads;
  // Read at each call of the hook, so a test can change it between ticks; nullopt stands for a
  // source without a rectangle.
  std::optional<meetschirm::Rect> rect = meetschirm::Rect{0, 0, 1920, 1080};
  bool encoder_opens = true;
  // Counts calls that pass the encoder_opens check, before the real encoder is opened; avatar_on()
  // bypasses the hook and is not counted.
  int encoders_made = 0;
  // Non-owning: the object belongs to the runtime inside m, so the pointer must not be used after
  // m is reset.
  FakeAudio* audio = nullptr;
  std::unique_ptr<meetui::RunningMeeting> m;

  TickRig() {
    // The bar's state outlives a single rig, so it is cleared before the meeting is built and
    // again after it is gone.
    hostbar::reset_for_tests();
    setenv("VN_CONFIG", dir.path.c_str(), 1);
    auto [tx, rx] = meetsig::command_channel();
    commands = std::move(rx);
    auto [etx, erx] = base::channel<meetsig::MeetEvent>();
    events = std::move(etx);
    meetui::MeetRuntime rt;
    rt.sig.emplace(std::move(erx), std::move(tx), state);
    // Matches the id of the first participant below, which makes "Ich" the local one.
    state->state.ich = 1;
    state->state.server_rtc = true;
    state->state.leute = {person(1, "Ich"), person(2, "Anna"), person(3, "Ben")};
    rt.own_number = "123456789";
    hooks->clock = clock;
    hooks->source_rect = [this](meetschirm::SourceKind, uint64_t) { return rect; };
    hooks->open_encoder = [this](uint32_t w, uint32_t h, uint32_t fps,
                                 uint32_t br) -> Result<std::shared_ptr<meetvideo::VideoEncoder>> {
      if (!encoder_opens) return base::fail("kaputt");
      ++encoders_made;
      return meetui::system_hooks()->open_encoder(w, h, fps, br);
    };
    hooks->spawn_share_frame = [](const meetschirm::Rect&) { return std::make_shared<hostbar::ShareFrame>(); };
    hooks->start_chip = [](std::shared_ptr<hostbar::ShareChip>, bool) { return true; };
    hooks->start_control_input = [this](std::shared_ptr<meetsteuer::ControlShared> shared, meetsteuer::Reply) {
      control_threads.push_back(shared);
      return meetsteuer::ControlInputHandle(base::Sender<meetsig::CtlItem>(), shared);
    };
    rt.hooks = hooks;
    auto a = std::make_unique<FakeAudio>();
    // Taken before the move, which leaves a null.
    audio = a.get();
    rt.audio = std::move(a);

    auto t = channel_rtc();
    voice = std::move(t.voice);
    camera = std::move(t.camera);
    screen = std::move(t.screen);
    media = std::move(t.media);
    rtc_commands = std::move(t.commands);
    // The same clock as in the hooks, so one advance() moves time for both.
    m = meetui::wrap_running(std::move(rt), std::move(t.rtc), clock);
  }
  ~TickRig() {
    // The meeting goes first, while the hooks, clock and queue ends it works with still exist.
    m.reset();
    hostbar::reset_for_tests();
  }

  meetui::MeetRuntime& rt() { return m->rt; }
  // The avatar replaces the camera, with a real encoder.
  std::shared_ptr<meetvideo::VideoEncoder> avatar_on() {
    // Asks the system hooks directly, so encoder_opens = false has no effect here. On failure the
    // test is marked failed, nullptr comes back and the avatar flags stay untouched.
    auto enc = meetui::system_hooks()->open_encoder(640, 360, 20, 400'000);
    EXPECT_TRUE(enc);
    if (!enc) return nullptr;
    rt().avatar_encoder = *enc;
    rt().avatar_mode = rt().camera_on = true;
    return *enc;
  }
  void push(meetsig::MeetEvent e) { events.send(std::move(e)); }
  void tick() { meetui::handle_event(*m); }
  void advance(std::chrono::nanoseconds d) { clock->advance(d); }

  // Every command queued since the last call, as JSON (typed commands spelt out).
  std::vector<json> sent() {
    std::vector<json> out;
    // Emptying the queue means a second call without new commands returns an empty list. Raw text
    // must be valid JSON, or parse throws.
    while (auto c = commands.try_recv()) {
      std::visit(base::Overload{
                     [&](const meetsig::cmd::Raw& r) { out.push_back(json::parse(r.json)); },
                     [&](const meetsig::cmd::Mute& mu) {
                       out.push_back(json{{"cmd", "Mute"}, {"kind", mu.kind}, {"on", mu.on}});
                     },
                     [&](const meetsig::cmd::Leave&) { out.push_back(json{{"cmd", "Leave"}}); },
                     [&](const auto&) { out.push_back(json{{"cmd", "other"}}); },
                 },
                 *c);
    }
    return out;
  }
  // The control events sent to a participant, in order.
  std::vector<json> ctl_to(const std::vector<json>& cmds, uint64_t to) {
    // Keeps only the inner "ev" object. A command without "to" counts as addressed to 0.
    std::vector<json> out;
    for (const auto& j : cmds)
      if (j.value("t", "") == "ctl" && j.value("to", uint64_t{0}) == to) out.push_back(j["ev"]);
    return out;
  }
  // Joins the commands into one string for a compact comparison of order. "t" wins over "cmd":
  // {"t":"ctl","ev":{"t":"x"}} followed by {"cmd":"Mute"} gives "ctl:x Mute".
  static std::string kinds(const std::vector<json>& v) {
    std::string s;
    for (const auto& j : v) {
      if (!s.empty()) s += " ";
      if (j.contains("t") && j["t"] == "ctl")
        s += "ctl:" + j["ev"].value("t", std::string("?"));
      else
        s += j.contains("t") ? j["t"].get<std::string>() : j["cmd"].get<std::string>();
    }
    return s;
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& n : rt().notices) out.push_back(n.second);
    return out;
  }
};

}  // namespace ticktest
