// The host bar's texts and layout arithmetic, and the small session threads.
#include "host/hostbar.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include "app/i18n.hpp"
#include "host/hostbar_chip.hpp"
#include "host/session_threads.hpp"

namespace {

using namespace std::chrono_literals;
using hostbar::HostSessionEntry;

TEST(HostBarTexts, Labels) {
  using V = std::vector<std::string>;
  // The session code appears with a single named session; the two-session label below leaves it
  // out although it is passed in.
  EXPECT_EQ(hostbar::bar_label(V{"Anna"}, false, std::nullopt, 1, "4821"),
            "Anna steuert diesen Computer  ·  Sitzungscode 4821");
  // A blank name is listed as "Unbekannt" among several sessions, whereas a single nameless
  // session gets a sentence without any name.
  EXPECT_EQ(hostbar::bar_label(V{"Anna", " "}, false, std::nullopt, 2, "4821"), "2 Verbindungen: Anna, Unbekannt");
  EXPECT_EQ(hostbar::bar_label(V{"Anna", "Bob"}, true, std::nullopt, 2, ""),
            "Steuerung pausiert – 2 Verbindungen sehen nur zu: Anna, Bob");
  EXPECT_EQ(hostbar::bar_label(V{""}, false, std::nullopt, 1, ""), "Dieser Computer wird ferngesteuert");
  EXPECT_EQ(hostbar::bar_label(V{""}, true, std::nullopt, 1, ""), "Steuerung pausiert – die Gegenstelle sieht nur zu");
  EXPECT_EQ(hostbar::bar_label(V{"Anna"}, true, std::nullopt, 1, ""), "Steuerung pausiert – Anna sieht nur zu");
  std::string ai(i18n::tr("ai.bar"));
  // A notice puts the assistant's text first, even with no session. While paused, the notice's own
  // words are dropped; an empty notice still selects the assistant's text, followed by the session
  // names.
  EXPECT_EQ(hostbar::bar_label(V{}, false, std::string("liest Dateien"), 0, ""), ai + " – liest Dateien");
  EXPECT_EQ(hostbar::bar_label(V{}, true, std::string("liest"), 0, ""), std::string(i18n::tr("ai.bar_paused")));
  EXPECT_EQ(hostbar::bar_label(V{"A", "B"}, false, std::string(""), 2, ""), ai + " · A, B");
  EXPECT_EQ(hostbar::pause_text(false), "Steuerung pausieren");
  EXPECT_EQ(hostbar::pause_text(true), "Steuerung freigeben");
  EXPECT_EQ(hostbar::end_text(1), "Fernsteuerung beenden");
  EXPECT_EQ(hostbar::end_text(2), "Verbindungen beenden …");
}

TEST(HostBarLayout, NinetySixAndOneFortyFourDpi) {
  // Widths add up from the left: the label runs from 34 to 34 + 200 = 234, and a gap of 16 leads
  // to 250. Each button is its text plus 24, so the first ends at 250 + 100 + 24 = 374. After a
  // gap of 8 the second runs from 382 to 526, and 8 more give the width of 534.
  auto l = hostbar::lay_out("x", "p", "e", 200, 100, 120, 96, 1920, false, false);
  EXPECT_EQ(l.height, 40);
  EXPECT_EQ(l.label_left, 34);
  EXPECT_EQ(l.label_right, 234);
  EXPECT_EQ(l.button1_left, 250);
  EXPECT_EQ(l.button1_right, 374);
  EXPECT_EQ(l.button2_left, 382);
  EXPECT_EQ(l.button2_right, 526);
  EXPECT_EQ(l.width, 534);
  EXPECT_EQ(l.button_top, 6);
  EXPECT_EQ(l.button_bottom, 34);
  // A very long label on a 1280-pixel work area is cut to 852 pixels.
  EXPECT_EQ(hostbar::lay_out("x", "p", "e", 5000, 10, 10, 96, 1280, false, false).label_right, 34 + 852);
  // 144 DPI scales by 1.5, so the height goes from 40 to 60 and the label's left edge from 34 to
  // 51.
  auto big = hostbar::lay_out("x", "p", "e", 200, 100, 120, 144, 1920, false, false);
  EXPECT_EQ(big.height, 60);
  EXPECT_EQ(big.label_left, 51);
  EXPECT_EQ(hostbar::scale(1000, 10), 50);  // clamped to 480
  // Centred across the work area: (1920 - 534) / 2 = 693, with 6 pixels left above.
  EXPECT_EQ(hostbar::default_position({0, 0, 1920, 1050}, 534, 96), std::pair(693, 6));
  // Left and top edges belong to a button, right and bottom edges do not: x = 374 and y = 34 miss,
  // while 525, 33 is the last pixel of the second button.
  EXPECT_EQ(hostbar::hit_button(l, 250, 6), 1);
  EXPECT_EQ(hostbar::hit_button(l, 374, 20), 0);
  EXPECT_EQ(hostbar::hit_button(l, 400, 34), 0);
  EXPECT_EQ(hostbar::hit_button(l, 525, 33), 2);
}

TEST(HostBarMenu, ItemsWithMinutesAndCodes) {
  auto now = base::Clock::time_point(1000s);
  std::vector<HostSessionEntry> e(2);
  e[0].name = " Anna ";
  // Minutes are rounded down, so 59 seconds show as 0 and 61 seconds as 1.
  e[0].started = now - 59s;
  e[0].code = "4821";
  e[1].started = now - 61s;
  EXPECT_EQ(hostbar::session_menu_items(e, now),
            (std::vector<std::string>{"Anna trennen (seit 0 min, Code 4821)", "Unbekannt trennen (seit 1 min)",
                                      "Alle Verbindungen beenden"}));
}

TEST(RedFrame, AreasAndThickness) {
  // A single pixel of width is too little for a frame, and an area far off to the left is refused
  // despite its usable size.
  EXPECT_FALSE(hostbar::frame_area_valid({0, 0, 1, 1080}));
  EXPECT_TRUE(hostbar::frame_area_valid({0, 0, 8, 8}));
  EXPECT_FALSE(hostbar::frame_area_valid({-30000, 0, 100, 100}));
  EXPECT_EQ(hostbar::frame_thickness(96), 5);
  EXPECT_EQ(hostbar::frame_thickness(192), 10);
  // A DPI of 0 is treated as 96.
  EXPECT_EQ(hostbar::frame_thickness(0), 5);
}

TEST(SharingChip, LayoutAcrossDpisAndBelowTheBar) {
  const std::string label = "Du teilst deinen Bildschirm", button = "Beenden";
  ASSERT_EQ(hostbar::utf16_length(label), 27u);
  // The ß takes two bytes in UTF-8 but one UTF-16 unit, so counting bytes would give 10.
  EXPECT_EQ(hostbar::utf16_length("Schließen"), 9u);
  EXPECT_EQ(hostbar::utf16_length("\xF0\x9F\x98\x80"), 2u);  // one surrogate pair
  struct Case {
    int32_t dpi;
    bool bar;
    hostbar::Rect work;
    hostbar::ChipLayout want;
  };
  // The chip is centred in the work area, for example (1920 - 340) / 2 = 790. With the bar shown
  // it moves down by the bar's height, the bar's top distance and a gap, 40 + 6 + 8 = 54 at 96
  // DPI. In a work area that is too narrow it stays centred and sticks out on both sides: (200 -
  // 340) / 2 = -70.
  const Case cases[] = {
      {96, false, {0, 0, 1920, 1050}, {790, 12, 340, 34, 254}},
      {0, false, {0, 0, 1920, 1050}, {790, 12, 340, 34, 254}},  // unknown DPI counts as 96
      {96, true, {0, 0, 1920, 1050}, {790, 40 + 6 + 8, 340, 34, 254}},
      {144, false, {100, 30, 1280, 1000}, {100 + (1280 - 510) / 2, 30 + 18, 510, 51, 381}},
      {144, true, {0, 0, 1920, 1050}, {705, 60 + 9 + 12, 510, 51, 381}},
      {20, false, {0, 0, 1000, 800}, {415, 6, 170, 17, 127}},  // clamped to 48
      {96, false, {0, 0, 200, 800}, {-70, 12, 340, 34, 254}},      // wider than the work area
  };
  for (const auto& c : cases) {
    // 27 and 7 are the UTF-16 lengths of the label and the button text above.
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(hostbar::chip_layout(c.dpi, 27, 7, c.bar, c.work), c.want);
  }
}

// Every change of what the bar and the frame show wakes their threads (count and
// descriptor); setting the captured area it already has does not (the capture loop does
// that for every new geometry look).
TEST(ShownChanges, EveryChangeOfWhatTheBarShowsWakesItsWaiters) {
  hostbar::reset_for_tests();
  hostbar::set_hooks({});
  // A timeout of 0 only looks at the descriptor and does not wait for it.
  auto ready = [] {
    pollfd p{hostbar::shown_change_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  uint64_t id = 0;
  // The order matters: the first entry sets id, which later entries capture by reference, and the
  // area has to be set before clearing it can be a change.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"session live", [&] { id = hostbar::session_live("Anna", ""); }},
      {"session code", [&] { hostbar::set_session_code(id, "4821"); }},
      {"pause", [] { hostbar::set_control_paused(true); }},
      {"notice", [&] { hostbar::set_assistant_notice(true, "KI hilft", id); }},
      {"area", [] { hostbar::set_capture_region(0, 0, 640, 480); }},
      {"area cleared", [] { hostbar::clear_capture_region(); }},
      {"session ended", [&] { hostbar::session_ended(id); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // Without draining, the descriptor would still be readable from the previous change and prove
    // nothing about this one.
    hostbar::drain_shown_change_fd();
    EXPECT_FALSE(ready());
    const uint64_t before = hostbar::shown_changes();
    change();
    EXPECT_NE(hostbar::wait_shown_change(before, std::chrono::milliseconds(0)), before);
    EXPECT_TRUE(ready());
  }
  hostbar::set_capture_region(0, 0, 640, 480);
  const uint64_t before = hostbar::shown_changes();
  hostbar::set_capture_region(0, 0, 640, 480);
  EXPECT_EQ(hostbar::shown_changes(), before);
  hostbar::clear_capture_region();
  hostbar::reset_for_tests();
}

TEST(RedFrameNotifier, OneIndicatorPerChange) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<bool> sent;
  // The first look is reported even though it is false; after that only differences are, so these
  // six looks give false, true, false.
  std::vector<bool> shown = {false, false, true, true, true, false};
  size_t turn = 0;
  hostside::red_frame_notifier(
      stop,
      [&](const proto::Msg& m) {
        sent.push_back(std::get<proto::Indicator>(m).on);
        return true;
      },
      [&] {
        // Looks past the end repeat the last value. The loop is stopped at the eighth look, so two
        // extra looks at an unchanged false would expose a repeated message.
        bool v = shown[std::min(turn, shown.size() - 1)];
        if (++turn >= shown.size() + 2) stop->store(true);
        return v;
      },
      [] {});
  EXPECT_EQ(sent, (std::vector<bool>{false, true, false}));
  // A closed channel ends it at once.
  stop->store(false);
  int calls = 0;
  // Nothing sets stop in this run, so it can return only because the send callback answers false.
  hostside::red_frame_notifier(stop, [&](const proto::Msg&) { return ++calls, false; }, [] { return true; }, [] {});
  EXPECT_EQ(calls, 1);
}

// A clipboard in memory.
struct FakeClip : hostside::ClipboardAccess {
  std::string text;
  uint32_t seq = 7;
  int writes = 0;
  uint32_t sequence() override { return seq; }
  std::expected<std::string, hostside::ClipReadFailure> read_text(size_t) override { return text; }
  Status write_text(const std::string& t) override {
    text = t;
    // A write raises the sequence number just as a copy by the user would, so the sync code has to
    // recognise its own write and not send it back.
    ++seq;
    ++writes;
    return {};
  }
};

TEST(ViewerClipboard, SeededNotSentAndReceivedOnce) {
  app_core::HostStateInit init;
  auto shared = app_core::make_host_state(init);
  auto [tx, rx] = base::channel<proto::Msg>();
  // The sender moves into the shared state, so whatever the sync queues for the host can be read
  // from rx afterwards.
  shared->outgoing.set(std::move(tx));
  FakeClip clip;
  clip.text = "copied before";
  base::ManualClock clock;
  shared->live.store(1);
  shared->clipboard_enabled.store(1);
  int turns = 0;
  struct Stopper : base::Clock {
    base::ManualClock& inner;
    std::function<void()> each;
    Stopper(base::ManualClock& c, std::function<void()> f) : inner(c), each(std::move(f)) {}
    time_point now() const override { return inner.now(); }
    std::chrono::system_clock::time_point wall_now() const override { return inner.wall_now(); }
    // Sleeping advances the manual clock and runs the callback, which lets the test act between
    // rounds on the same thread without real waiting.
    void sleep_for(duration d) override {
      inner.advance(d);
      each();
    }
  } stopper(clock, [&] {
    ++turns;
    // The same text arrives twice, in turns 2 and 4, but must be written to the clipboard once.
    if (turns == 2 || turns == 4) shared->clipboard_inbox.set(std::string("from host"));
    // Clearing live is what lets the sync function return; it runs directly in the test, which
    // would otherwise hang.
    if (turns == 10) shared->live.store(0);
  });
  viewer::clipboard_sync_thread(*shared, clip, stopper);
  EXPECT_EQ(clip.writes, 1);
  EXPECT_EQ(clip.text, "from host");
  // Neither the text copied before the session nor the one just received goes to the host.
  std::vector<std::string> sent;
  while (auto m = rx.try_recv())
    if (auto* c = std::get_if<proto::Clipboard>(&*m)) sent.push_back(c->text);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
