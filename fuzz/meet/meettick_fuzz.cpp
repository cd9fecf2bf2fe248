// What other participants can put into the meeting tick: control events from the PC
// this one controls (FernCtl), control events that reach the control inbox of this
// PC, and region, wish and pointer values. The first byte picks the reader.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/hostbar_registry.hpp"
#include "meet/control/steuer.hpp"
#include "meet/ui/meet_control_side.hpp"
#include "meet/ui/meet_events.hpp"
#include "meet/ui/share_send.hpp"

namespace {

// Builds a fresh Meeting for each input and sends the bytes after the first down one of three
// paths. Mode 0 handles them as a control event from participant 2, the one being controlled, and
// checks the texts and viewer request left behind. Mode 1 converts them and queues a resulting
// notice for one controlled step, which only has to get through. Mode 2 reads them as floats,
// checks the crop combined from them and sends them on as meeting events.
size_t code_points(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three bytes of a euro
  // sign count once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Finds the ASCII controls, DEL and the C1 controls, which UTF-8 writes as C2 80 to C2 9F: C2 85
// is reported, but C2 A0, the no-break space, is not.
bool has_control(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// A running meeting with no server behind it. The fixture keeps the outer ends of both channels,
// so a run can push events in and empty out the commands that the meeting queued.
struct Meeting {
  std::shared_ptr<meetsig::SharedState> state = std::make_shared<meetsig::SharedState>();
  meetsig::CommandReceiver commands;
  base::Sender<meetsig::MeetEvent> events;
  std::shared_ptr<meetsteuer::ControlShared> shared = std::make_shared<meetsteuer::ControlShared>();
  std::unique_ptr<meetui::RunningMeeting> m;
  Meeting() {
    auto [tx, rx] = meetsig::command_channel();
    commands = std::move(rx);
    auto [etx, erx] = base::channel<meetsig::MeetEvent>();
    events = std::move(etx);
    meetui::MeetRuntime rt;
    rt.sig.emplace(std::move(erx), std::move(tx), state);
    state->state.ich = 1;
    rt.own_number = "";  // a fallback then ends with "keine-nummer" and writes no code
    m = meetui::wrap_running(std::move(rt), std::nullopt);
  }
  void drain() {
    while (commands.try_recv()) {
    }
  }
};

// Copies the bytes because the address need not be aligned for a float. NaN and infinity come
// through as they are.
float f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void check_crop(const meetschirm::CropRect& c) {
  // The full frame has a width of 1, above the 0.92 limit below, so it must be let through first.
  const bool whole = c == meetschirm::CropRect{0, 0, 1, 1};
  if (whole) return;
  // Written as !(c.w > 0) so that a NaN width traps too; c.w <= 0 would be false for it.
  if (!std::isfinite(c.x) || !std::isfinite(c.y) || !(c.w > 0) || c.w > 0.92f || c.w != c.h) __builtin_trap();
  if (c.x < 0 || c.y < 0 || c.x + c.w > 1.0001f || c.y + c.h > 1.0001f) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool once = [] {
    setenv("VN_RTC_TEST_SCREEN", "1", 1);
    setenv("VN_CONFIG", "/tmp/od-fuzz-meettick", 1);
    return true;
  }();
  (void)once;
  const uint8_t mode = data[0] % 3;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  Meeting g;
  auto& m = *g.m;
  if (mode == 0) {
    meetui::ControlTarget target;
    target.label = "Anna";
    target.participant = 2;
    m.controlling = target;
    m.rt.control_target = 2;
    meetui::on_fern_ctl(m, meetsig::ev::FernCtl{2, text});
    if (m.controlling) {
      const auto& c = *m.controlling;
      if (code_points(c.ready_source) > 120 || has_control(c.ready_source)) __builtin_trap();
      if (code_points(c.last_status) > 200 || has_control(c.last_status)) __builtin_trap();
      if (c.clipboard && code_points(*c.clipboard) > meetsteuer::kClipboardMaxChars) __builtin_trap();
    }
    if (m.viewer_request) {
      for (char ch : m.viewer_request->vnid)
        if (ch < '0' || ch > '9') __builtin_trap();
      for (char ch : m.viewer_request->ticket)
        if (!std::isalnum(static_cast<unsigned char>(ch))) __builtin_trap();
      // The character loops above pass on an empty text, so emptiness needs its own test.
      if (m.viewer_request->vnid.empty() || m.viewer_request->ticket.empty()) __builtin_trap();
    }
  } else if (mode == 1) {
    // The controlled side: the converter's notices through the tick's inbox.
    meetui::InMeetingControl c;
    c.id = "rtc-fuzz";
    c.participant = 2;
    c.hostbar_session = hostbar::session_live("Anna", c.id);
    m.rt.inmeeting_control = c;
    m.rt.control_input.emplace(base::Sender<meetsig::CtlItem>(), g.shared);
    // An odd text length sends the notice as participant 2, who holds the control, and an even one
    // as 3, so the step also meets notices from someone else.
    if (auto conv = meetsteuer::convert_event_text(text))
      if (auto* n = std::get_if<meetsteuer::ControlNotice>(&*conv)) g.shared->slot.push({text.size() % 2 ? 2u : 3u, *n});
    meetui::controlled_step(m);
    // The hostbar session is registered outside this Meeting and would otherwise carry over into
    // the next input.
    hostbar::reset_for_tests();
  } else {
    std::vector<meetschirm::CropRect> wishes;
    // A wish takes 16 bytes, counted from just after the mode byte: a size of 40 gives two wishes
    // and leaves seven bytes unused.
    for (size_t i = 1; i + 16 <= size && wishes.size() < 8; i += 16)
      wishes.push_back({f32(data + i), f32(data + i + 4), f32(data + i + 8), f32(data + i + 12)});
    const auto crop = meetui::combine_wishes(wishes);
    check_crop(crop);
    if (!wishes.empty()) {
      (void)meetui::crop_replaces(wishes[0], crop);
      (void)meetui::pointer_moved(std::pair{wishes[0].x, wishes[0].y}, wishes[0].w, wishes[0].h);
      for (const auto& w : wishes) {
        g.events.send(meetsig::ev::Zeiger{2, w.x, w.y});
        g.events.send(meetsig::ev::Bereichswunsch{2, w.x, w.y, w.w, w.h});
        g.events.send(meetsig::ev::Bereich{3, w.x, w.y, w.w, w.h});
      }
      m.rt.sharing = true;  // the crop step runs without a capture
      meetui::handle_event(m);
    }
  }
  g.drain();
  return 0;
}
