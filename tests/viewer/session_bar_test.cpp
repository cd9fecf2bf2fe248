// Headless frames of the session bar on a manual clock: both forms, reveal and
// hide, the grip, bar mode, the menus and what their entries carry out.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "base/files.hpp"
#include "tests/support/env.hpp"
#include "tests/viewer/headless_session.hpp"
#include "viewer/assistant_panel.hpp"
#include "viewer/session_bar.hpp"

namespace {

using namespace app_session;
using namespace std::chrono_literals;

std::string g_clipboard;
const char* fake_clipboard(void*) { return g_clipboard.c_str(); }

struct Bar : testsupport::Headless {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  ImVec2 mouse{640, 400};
  bool down = false;
  std::optional<Rect> picture;  // stands in for last frame's picture: no texture here
  Bar() {
    ImGuiIO& io = ImGui::GetIO();
    io.GetClipboardTextFn = fake_clipboard;
    io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
    v.clock = clock;
  }
  void frame(std::vector<InputEvent> events = {}, std::vector<int> keys_down = {}) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    for (bool& k : io.KeysDown) k = false;
    for (int k : keys_down) io.KeysDown[k] = true;
    if (picture) v.picture_rect = picture;
    Headless::frame(events);
  }
  std::optional<Point> centre(const std::string& name) {
    auto it = v.control_rects.find(name);
    if (it == v.control_rects.end()) return std::nullopt;
    return Point{(it->second.x0 + it->second.x1) / 2, (it->second.y0 + it->second.y1) / 2};
  }
  // Hover, press, release on a control; false when it is not drawn.
  bool click(const std::string& name) {
    frame();  // a menu opened last frame has its final layout from now on
    auto c = centre(name);
    if (!c) return false;
    mouse = ImVec2(c->x, c->y);
    frame();
    down = true;
    frame({in::PointerButton{*c, 0, true}});
    down = false;
    frame({in::PointerButton{*c, 0, false}});
    return true;
  }
};

TEST(SessionBarPure, PlacementRevealAndTexts) {
  // Free width: a bar narrower than 120 counts as 120; a bar wider than the area sits at the left.
  EXPECT_FLOAT_EQ(floating_bar_left(0, 1280, 700, 0.5f), 290);
  EXPECT_FLOAT_EQ(floating_bar_left(0, 1280, 50, 1.0f), 1160);
  EXPECT_FLOAT_EQ(floating_bar_left(10, 500, 900, 0.7f), 10);
  EXPECT_FLOAT_EQ(floating_bar_left(0, 1280, 700, 3.0f), 580);
  // The move divides by the stored width itself, at least 1.
  EXPECT_FLOAT_EQ(moved_bar_position(0.5f, 58, 0, 1280, 700), 0.6f);
  EXPECT_FLOAT_EQ(moved_bar_position(0.5f, 5000, 0, 1280, 700), 1.0f);
  EXPECT_FLOAT_EQ(moved_bar_position(0.5f, -0.25f, 0, 100, 100), 0.25f);
  base::Clock::time_point t(std::chrono::seconds(100));
  EXPECT_TRUE(floating_bar_shown(false, false, t + 2499ms, t));
  EXPECT_FALSE(floating_bar_shown(false, false, t + 2500ms, t));
  EXPECT_TRUE(floating_bar_shown(false, false, t, t + 10s));  // a reveal in the future counts as now
  EXPECT_TRUE(floating_bar_shown(true, false, t + 1h, t));
  EXPECT_TRUE(floating_bar_shown(false, true, t + 1h, t));
  EXPECT_EQ(floating_fill({40, 42, 50, 255}), (main::Rgba{39, 41, 49, 247}));
  EXPECT_EQ(picture_status(1920, 1080, 2, 3), "1920×1080 · H.264 · scharf 3");
  EXPECT_EQ(picture_status(800, 600, 0, 0), "800×600");
  EXPECT_EQ(picture_status(800, 600, 1, 0), "800×600 · JPEG");
  EXPECT_EQ(picture_status(0, 600, 1, 2), "");
  EXPECT_EQ(resolution_choices({}).size(), 6u);
  EXPECT_EQ(resolution_choices({}).front(), (std::pair<uint32_t, uint32_t>{1280, 720}));
  EXPECT_EQ(resolution_choices({{800, 600}}), (std::vector<std::pair<uint32_t, uint32_t>>{{800, 600}}));
}

TEST(SessionBar, UntouchedFrameAsksForNothing) {
  Bar b;
  b.frame();
  b.frame();
  EXPECT_TRUE(b.sent().empty());
  EXPECT_FALSE(b.v.full_screen);
  EXPECT_FALSE(b.v.bar_mode);
  ASSERT_TRUE(b.v.bar_rect);
  EXPECT_GE(b.v.bar_rect->height(), 20);
  // The compact form: device list at the right edge, power left of it, the controls from the left.
  auto devices = b.centre("devices"), power = b.centre("power"), cad = b.centre("cad");
  ASSERT_TRUE(devices && power && cad);
  EXPECT_GT(devices->x, 1230);
  EXPECT_LT(power->x, devices->x);
  EXPECT_LT(cad->x, 60);
  EXPECT_FALSE(b.centre("grip"));
}

TEST(SessionBar, SpecialKeysClipboardAndToggles) {
  Bar b;
  b.frame();
  for (auto [name, code] : {std::pair{"cad", 1}, std::pair{"taskmgr", 2}, std::pair{"winkey", 3},
                            std::pair{"alttab", 4}, std::pair{"lock", 5}}) {
    ASSERT_TRUE(b.click(name)) << name;
    EXPECT_EQ(b.sent(), (std::vector<proto::Msg>{proto::Special{uint8_t(code)}})) << name;
  }
  g_clipboard = "hallo";
  ASSERT_TRUE(b.click("clipsend"));
  EXPECT_EQ(b.sent(), (std::vector<proto::Msg>{proto::Clipboard{"hallo"}}));
  EXPECT_EQ(b.v.status_note, "Zwischenablage gesendet");
  for (std::string bad : {std::string(), std::string("\xff\xfe"), std::string(kMaxClipboardBytes + 1, 'a')}) {
    g_clipboard = bad;
    b.v.status_note.clear();
    ASSERT_TRUE(b.click("clipsend"));
    EXPECT_TRUE(b.sent().empty());
    EXPECT_EQ(b.v.status_note, "Die Zwischenablage enthält keinen Text");
  }
  g_clipboard = std::string(kMaxClipboardBytes, 'a');
  ASSERT_TRUE(b.click("clipsend"));
  EXPECT_EQ(b.sent().size(), 1u);
  ASSERT_TRUE(b.click("hand"));
  EXPECT_TRUE(b.v.pan_mode);
  ASSERT_TRUE(b.click("hand"));
  EXPECT_FALSE(b.v.pan_mode);
}

TEST(SessionBar, MonitorButtonsOnlyForTwoOrMore) {
  Bar b;
  b.v.shared->monitors.set({proto::MonitorInfo{}});
  b.frame();
  EXPECT_FALSE(b.centre("monitor1"));
  b.v.shared->monitors.set(std::vector<proto::MonitorInfo>(3));
  b.frame();
  ASSERT_TRUE(b.centre("monitor1") && b.centre("monitor2") && b.centre("monitor3"));
  ASSERT_TRUE(b.click("monitor3"));
  EXPECT_EQ(b.v.shared->active_monitor.load(), 2);
  EXPECT_EQ(b.sent(), (std::vector<proto::Msg>{proto::SetMonitor{2}}));
  EXPECT_FALSE(b.v.texture.exists());  // waits for the new monitor's picture
}

TEST(SessionBar, MenusRunTheirCommands) {
  testsupport::TempDir dir{"od-bar"};
  setenv("VN_CONFIG", dir.path.c_str(), 1);
  Bar b;
  b.frame();
  // View menu: original size and a zoom step, each stored.
  ASSERT_TRUE(b.click("ansicht"));
  ASSERT_TRUE(b.click("view.original"));
  EXPECT_EQ(b.v.zoom, 1);
  b.frame();
  EXPECT_FALSE(b.centre("view.original"));  // the menu closed
  EXPECT_EQ(base::trim(base::read_file(dir.path / "viewer-view.txt").value_or("")), "1:1");
  ASSERT_TRUE(b.click("ansicht"));
  ASSERT_TRUE(b.click("zoom150"));
  EXPECT_EQ(b.v.zoom, 150);
  // Screenshot menu: select area starts the selection.
  ASSERT_TRUE(b.click("shot"));
  ASSERT_TRUE(b.click("shot.area"));
  EXPECT_TRUE(b.v.shots.selecting);
  b.v.shots.selecting = false;
  // "Mehr": remote support while in remote support does nothing and stays open; game switches.
  ASSERT_TRUE(b.click("mehr"));
  EXPECT_FALSE(b.centre("pin"));  // not in full screen
  EXPECT_FALSE(b.centre("assistant"));  // no assistant offered
  ASSERT_TRUE(b.click("mode.admin"));
  EXPECT_TRUE(b.sent().empty());
  ASSERT_TRUE(b.centre("mode.game"));
  ASSERT_TRUE(b.click("mode.game"));
  EXPECT_EQ(b.sent(), (std::vector<proto::Msg>{proto::SetMode{1}}));
  EXPECT_EQ(b.v.shared->session_mode.load(), 1);
  // The voice switches change at once.
  ASSERT_TRUE(b.click("mehr"));
  ASSERT_TRUE(b.click("mic"));
  EXPECT_TRUE(b.v.shared->audio_settings->mic_on.load());
  EXPECT_FALSE(b.v.shared->audio_settings->speaker_on.load());
  // The resolution submenu lists the built-in list without a host list.
  ASSERT_TRUE(b.centre("resolution"));
  auto res = *b.centre("resolution");

  b.mouse = ImVec2(res.x, res.y);
  for (int i = 0; i < 3; ++i) b.frame();
  ASSERT_TRUE(b.click("res.2560x1440"));
  EXPECT_EQ(b.sent(), (std::vector<proto::Msg>{proto::SetResolution{2560, 1440}}));
  b.frame();
  EXPECT_FALSE(b.centre("mode.game"));  // both menus closed
}

TEST(SessionBar, FloatingBarRevealsHidesAndMoves) {
  Bar b;
  b.frame();
  ASSERT_TRUE(b.click("full"));
  EXPECT_TRUE(b.v.full_screen);
  b.mouse = ImVec2(640, 400);
  for (int i = 0; i < 3; ++i) b.frame();  // measured, then placed by its width
  ASSERT_TRUE(b.shown("##floating_bar"));
  ASSERT_TRUE(b.v.bar_rect);
  // Centred on its measured width, pinned: shown however long.
  float w = b.v.bar_width;
  EXPECT_NE(w, 700);
  EXPECT_NEAR(b.v.bar_rect->x0, (1280 - std::max(w, 120.0f)) / 2, 0.5f);
  EXPECT_NEAR(b.v.bar_rect->y0, 2, 0.01f);
  b.clock->advance(10s);
  b.frame();
  EXPECT_TRUE(b.shown("##floating_bar"));
  // Unpinned from "Mehr": hidden 2.5 s after the last reveal.
  ASSERT_TRUE(b.click("mehr"));
  ASSERT_TRUE(b.click("pin"));
  EXPECT_FALSE(b.v.bar_pinned);
  // Bar mode (the press into the bar) keeps it shown until a press into the picture.
  EXPECT_TRUE(b.v.bar_mode);
  b.picture = Rect{0, 60, 1280, 800};
  b.mouse = ImVec2(640, 400);
  b.frame({in::PointerButton{{640, 400}, 0, true}});
  EXPECT_FALSE(b.v.bar_mode);
  b.frame();
  b.clock->advance(2400ms);
  b.frame();
  EXPECT_TRUE(b.v.bar_rect);
  b.clock->advance(200ms);
  b.frame();
  EXPECT_FALSE(b.v.bar_rect);
  EXPECT_FALSE(b.shown("##floating_bar"));
  // F11 works while it is hidden; the pointer at the top edge reveals it again.
  b.frame({in::Key{GLFW_KEY_F11, true, false, {}}});
  EXPECT_FALSE(b.v.full_screen);
  b.frame({in::Key{GLFW_KEY_F11, true, false, {}}});
  EXPECT_TRUE(b.v.full_screen);
  b.clock->advance(3s);
  b.frame();
  EXPECT_FALSE(b.v.bar_rect);
  b.mouse = ImVec2(100, 3);
  b.frame();
  EXPECT_TRUE(b.v.bar_rect);
  b.mouse = ImVec2(640, 400);
  b.clock->advance(2600ms);
  b.frame();
  EXPECT_FALSE(b.v.bar_rect);

  // The grip: dragging far right keeps the bar flush with the right edge, far left with the left.
  b.v.bar_pinned = true;
  b.frame();
  auto grip = b.centre("grip");
  ASSERT_TRUE(grip);
  b.mouse = ImVec2(grip->x, grip->y);
  b.frame();
  b.down = true;
  b.frame();
  for (int i = 0; i < 8; ++i) {
    b.mouse.x += 300;
    b.frame();
  }
  EXPECT_FLOAT_EQ(b.v.bar_position, 1.0f);
  b.frame();
  ASSERT_TRUE(b.v.bar_rect);
  EXPECT_NEAR(b.v.bar_rect->x1, 1280, 1.0f);
  for (int i = 0; i < 12; ++i) {
    b.mouse.x -= 400;
    b.frame();
  }
  b.down = false;
  b.frame();
  EXPECT_FLOAT_EQ(b.v.bar_position, 0.0f);
  EXPECT_NEAR(b.v.bar_rect->x0, 0, 0.01f);

  // The pin entry exists in full screen; disconnecting leaves full screen first.
  ASSERT_TRUE(b.click("power"));
  EXPECT_FALSE(b.v.full_screen);
  EXPECT_FALSE(b.v.partner_id);
}

TEST(SessionBar, DeviceListButtonEndsTheSessionAndAsksForTheList) {
  Bar b;
  b.frame();
  ASSERT_TRUE(b.click("devices"));
  EXPECT_TRUE(b.v.back_to_devices);
  // The release of the keys went to the host on the way out.
  EXPECT_FALSE(b.sent().empty());
}

TEST(SessionBar, ActionsAreCarriedOutInTheirOrder) {
  Bar b;
  b.frame();
  b.v.full_screen = true;
  b.v.partner_id = "123456789";
  BarActions act;
  act.disconnect = true;
  act.special = 2;
  act.resolution = std::pair{1600u, 900u};
  act.monitor = 1;
  act.mode = 1;
  act.toggle_pan = true;
  act.toggle_pin = true;
  carry_out(b.v, act);
  auto m = b.sent();
  ASSERT_GE(m.size(), 6u);
  // Mode, monitor, resolution, special, then the session ends (the key releases go last).
  EXPECT_EQ(m[0], proto::Msg(proto::SetMode{1}));
  EXPECT_EQ(m[1], proto::Msg(proto::SetMonitor{1}));
  EXPECT_EQ(m[2], proto::Msg(proto::SetResolution{1600, 900}));
  EXPECT_EQ(m[3], proto::Msg(proto::Special{2}));
  EXPECT_EQ(m[4], proto::Msg(proto::Special{6}));  // game mode's capture ends with the session
  EXPECT_TRUE(std::holds_alternative<proto::Key>(m.back()));
  EXPECT_TRUE(b.v.pan_mode);
  EXPECT_FALSE(b.v.bar_pinned);
  EXPECT_FALSE(b.v.full_screen);  // left before the session ended
  EXPECT_FALSE(b.v.partner_id);
}

TEST(SessionBar, ChosenFilesNeedASessionLink) {
  Bar b;
  b.v.shared->outgoing.set(std::nullopt);
  send_chosen_files(b.v, {});
  EXPECT_TRUE(b.v.hint_text.empty());
  send_chosen_files(b.v, {"/tmp/a.txt"});
  EXPECT_EQ(b.v.hint_text, "Keine aktive Sitzung");
  EXPECT_FALSE(b.v.hint_deadline);  // the deadline is not touched
  // "Datei senden …" opens the picker with its title.
  b.frame();
  ASSERT_TRUE(b.click("mehr"));
  ASSERT_TRUE(b.click("send_files"));
  EXPECT_TRUE(b.v.file_picker.open);
  EXPECT_EQ(b.v.file_picker.title, "Datei(en) an die Gegenstelle senden");
}

TEST(FilePicker, ListsFoldersThenFilesAndReportsAnUnreadableFolder) {
  testsupport::TempDir dir{"od-picker"};
  std::filesystem::create_directory(dir.path / "b-folder");
  for (const char* f : {"z.txt", "a.txt"}) (void)base::write_file_atomic(dir.path / f, "x");
  FilePicker p;
  list_folder(p, dir.path);
  EXPECT_TRUE(p.error.empty());
  ASSERT_EQ(p.folders.size(), 1u);
  ASSERT_EQ(p.files.size(), 2u);
  EXPECT_EQ(p.files[0].filename(), "a.txt");
  // Drawn: two files chosen, Open hands them over in listing order (here: no session link).
  Bar b;
  b.v.shared->outgoing.set(std::nullopt);
  b.v.file_picker = p;
  b.v.file_picker.open = true;
  b.frame();
  b.frame();
  ASSERT_TRUE(b.click("picker:z.txt"));
  ASSERT_TRUE(b.click("picker:a.txt"));
  EXPECT_EQ(b.v.file_picker.chosen.size(), 2u);
  ASSERT_TRUE(b.click("picker.open"));
  EXPECT_FALSE(b.v.file_picker.open);
  EXPECT_EQ(b.v.hint_text, "Keine aktive Sitzung");
  b.v.hint_text.clear();
  b.v.file_picker.open = true;
  b.frame();
  ASSERT_TRUE(b.click("picker.cancel"));
  EXPECT_FALSE(b.v.file_picker.open);
  EXPECT_TRUE(b.v.hint_text.empty());
  list_folder(p, dir.path / "missing");
  EXPECT_FALSE(p.error.empty());
  EXPECT_TRUE(p.files.empty() && p.folders.empty());
}

ImGuiID bar_button_id(const char* name) {
  ImGuiWindow* w = ImGui::FindWindowByName("##session");
  return ImHashStr(name, 0, w->ID);
}

void focus_button(const char* name) {
  ImGuiContext& g = *GImGui;
  g.NavWindow = ImGui::FindWindowByName("##session");
  g.NavId = bar_button_id(name);
  g.NavLayer = ImGuiNavLayer_Main;
  g.NavDisableHighlight = false;
}

TEST(SessionBar, BarModeKeysWorkTheBar) {
  Bar b;
  b.frame();
  b.picture = Rect{0, 60, 1280, 800};
  b.keys.capture.store(true);
  // A press on the bar's empty stretch enters bar mode and releases the keyboard.
  Point empty{900, b.v.bar_rect->y0 + 6};
  b.mouse = ImVec2(empty.x, empty.y);
  b.frame({in::PointerButton{empty, 0, true}});
  EXPECT_TRUE(b.v.bar_mode);
  EXPECT_TRUE(b.v.bar_capture_before);
  EXPECT_FALSE(b.keys.capture.load());
  EXPECT_EQ(b.sent(), (std::vector<proto::Msg>{proto::Special{6}}));  // the end of the capture, once
  b.frame({in::PointerButton{empty, 0, false}});
  // Space on a focused button does nothing; Enter activates it and hands the keyboard back.
  focus_button("##power");
  std::vector<InputEvent> space{in::Key{GLFW_KEY_SPACE, true, false, {}}};
  b.frame(space, {GLFW_KEY_SPACE});
  b.frame({}, {GLFW_KEY_SPACE});
  b.frame({in::Key{GLFW_KEY_SPACE, false, false, {}}});
  EXPECT_TRUE(b.sent().empty());
  EXPECT_TRUE(b.v.bar_mode);
  focus_button("##cad");
  b.frame({in::Key{GLFW_KEY_ENTER, true, false, {}}}, {GLFW_KEY_ENTER});
  EXPECT_EQ(b.sent(), (std::vector<proto::Msg>{proto::Special{1}}));
  EXPECT_FALSE(b.v.bar_mode);
  EXPECT_TRUE(b.keys.capture.load());
  EXPECT_EQ(GImGui->NavId, 0u);
  b.frame();

  // Escape leaves bar mode without sending anything.
  b.frame({in::PointerButton{empty, 0, true}});
  ASSERT_TRUE(b.v.bar_mode);
  b.sent();
  b.frame({in::Key{GLFW_KEY_ESCAPE, true, false, {}}});
  EXPECT_FALSE(b.v.bar_mode);
  EXPECT_TRUE(b.keys.capture.load());
  EXPECT_TRUE(b.sent().empty());

  // A press into the picture leaves it; the capture it had is not given back.
  b.frame({in::PointerButton{empty, 0, true}});
  ASSERT_TRUE(b.v.bar_mode);
  b.frame({in::PointerButton{Point{640, 500}, 0, true}});
  EXPECT_FALSE(b.v.bar_mode);
  EXPECT_FALSE(b.v.bar_capture_before);

  // Outside bar mode a bar button loses the keyboard focus at once.
  focus_button("##cad");
  b.frame();
  EXPECT_EQ(GImGui->NavId, 0u);
}

struct FakeAssistant : assist::Assistant {
  assist::AssistantState st;
  std::vector<std::string> asked;
  std::vector<std::pair<bool, bool>> answers;
  int stops = 0;
  std::string partner_id() const override { return "123456789"; }
  assist::AssistantState state() const override { return st; }
  void stop() override { ++stops; }
  void answer_approval(bool approve, bool all) override { answers.push_back({approve, all}); }
  void ask(std::string text) override { asked.push_back(std::move(text)); }
};

TEST(SessionBar, AssistantEntryAndPanel) {
  Bar b;
  auto ai = std::make_shared<FakeAssistant>();
  b.v.assistant = ai;
  b.frame();
  ASSERT_TRUE(b.click("mehr"));
  EXPECT_FALSE(b.centre("assistant"));  // not allowed for this partner: not offered
  b.frame({in::Key{GLFW_KEY_ESCAPE, true, false, {}}}, {GLFW_KEY_ESCAPE});
  ImGui::ClosePopupsOverWindow(nullptr, false);
  ai->st.allowed = true;
  b.frame();
  ASSERT_TRUE(b.click("mehr"));
  ASSERT_TRUE(b.click("assistant"));
  EXPECT_TRUE(b.v.assistant_open);
  b.frame();
  bool panel = false;
  for (ImGuiWindow* w : GImGui->Windows)
    panel = panel || (std::string(w->Name).find("##assistant_panel") != std::string::npos && w->Active);
  EXPECT_TRUE(panel);
  // Send: trimmed, then the field is empty.
  b.v.assistant_input = "  Festplatte prüfen \n";
  ASSERT_TRUE(b.click("ai.send"));
  EXPECT_EQ(ai->asked, (std::vector<std::string>{"Festplatte prüfen"}));
  EXPECT_TRUE(b.v.assistant_input.empty());
  b.v.assistant_input = "   ";
  ASSERT_TRUE(b.click("ai.send"));
  EXPECT_EQ(ai->asked.size(), 1u);
  // A pending approval is answered.
  ai->st.pending_approval = "shell";
  ai->st.pending_text = "[cmd] dir C:\\";
  b.frame();
  ASSERT_TRUE(b.click("ai.deny"));
  EXPECT_EQ(ai->answers, (std::vector<std::pair<bool, bool>>{{false, false}}));
  ai->st.pending_approval.reset();
  // A press on the panel releases the keyboard.
  b.keys.capture.store(true);
  auto send = *b.centre("ai.send");
  b.frame({in::PointerButton{send, 0, true}});
  EXPECT_FALSE(b.keys.capture.load());
  b.frame();

  // Its left edge drags the width: 60 points to the left widens it, far to the right stops at 300.
  auto drag = [&](float dx) {
    auto grip = b.centre("ai.resize");
    ASSERT_TRUE(grip);
    b.mouse = ImVec2(grip->x, grip->y);
    b.frame();
    b.down = true;
    b.frame({in::PointerButton{*grip, 0, true}});
    for (int i = 1; i <= 4; ++i) {
      b.mouse = ImVec2(grip->x + dx * float(i) / 4, grip->y);
      b.frame();
    }
    b.down = false;
    b.frame();
  };
  drag(-60);
  EXPECT_FLOAT_EQ(b.v.assistant_width, kAssistantPanelWidth + 60);
  EXPECT_NEAR(b.v.control_rects.at("ai.resize").x0, 1280 - kAssistantPanelWidth - 60, 1);
  drag(500);
  EXPECT_FLOAT_EQ(b.v.assistant_width, kAssistantPanelMinWidth);
}

// The panel's content over a fake assistant: what it shows and what its controls send.
TEST(SessionBar, AssistantPanelShowsTheViewAndSendsItsAnswers) {
  Bar b;
  auto ai = std::make_shared<FakeAssistant>();
  b.v.assistant = ai;
  b.v.assistant_open = true;
  b.frame();
  EXPECT_FALSE(b.centre("ai.send"));  // not allowed (yet): no panel at all
  ai->st.allowed = true;
  b.frame();
  b.frame();
  EXPECT_TRUE(b.centre("ai.intro"));
  EXPECT_FALSE(b.centre("ai.last_line"));
  EXPECT_FALSE(b.centre("ai.stop"));
  ai->st.conversation = {{"user", "Drucker"}, {"assistant", "Ich schaue."}, {"action", "Klick bei 1, 2"},
                         {"output", "ok"}, {"alert", "Gestoppt."}};
  b.frame();
  EXPECT_FALSE(b.centre("ai.intro"));
  EXPECT_TRUE(b.centre("ai.last_line"));

  // The question by op, and its three buttons.
  struct Case {
    std::string op, button;
    std::pair<bool, bool> answer;
  } cases[] = {{"shell", "ai.allow", {true, false}}, {"write_file", "ai.deny", {false, false}},
               {"write_file", "ai.allow_session", {true, true}}};
  for (const auto& c : cases) {
    ai->answers.clear();
    ai->st.pending_approval = c.op;
    ai->st.pending_text = "C:\\a.txt\n---\nhallo";
    b.frame();
    EXPECT_EQ(bool(b.centre("ai.approve_shell")), c.op == "shell") << c.op;
    EXPECT_EQ(bool(b.centre("ai.approve_write")), c.op != "shell") << c.op;
    ASSERT_TRUE(b.click(c.button)) << c.button;
    EXPECT_EQ(ai->answers, (std::vector<std::pair<bool, bool>>{c.answer})) << c.button;
  }
  ai->st.pending_approval.reset();
  ai->st.allow_session = true;
  b.frame();
  EXPECT_TRUE(b.centre("ai.auto_on"));

  // Stop while running.
  ai->st.busy = true;
  b.frame();  // the lower section takes its new height
  ASSERT_TRUE(b.click("ai.stop"));
  EXPECT_EQ(ai->stops, 1);
  ai->st.busy = false;

  // Enter sends without the line feed the field added; Shift+Enter sends nothing.
  auto enter = [&](bool shift) {
    Mods m;
    m.shift = shift;
    ImGui::GetIO().KeyShift = shift;
    b.frame({in::Key{GLFW_KEY_ENTER, true, false, m}}, {GLFW_KEY_ENTER});
    ImGui::GetIO().KeyShift = false;
    b.frame();
  };
  b.v.assistant_input = "Hallo Corvo";
  ASSERT_TRUE(b.click("ai.input"));
  EXPECT_TRUE(b.v.assistant_uses_input);
  enter(true);
  EXPECT_TRUE(ai->asked.empty());
  EXPECT_NE(b.v.assistant_input.find("Hallo Corvo"), std::string::npos);
  enter(false);
  EXPECT_EQ(ai->asked, (std::vector<std::string>{"Hallo Corvo"}));
  EXPECT_TRUE(b.v.assistant_input.empty());
  // Blank text is never sent, by Enter or by the button.
  b.v.assistant_input = " \n \n";
  ASSERT_TRUE(b.click("ai.send"));
  EXPECT_EQ(ai->asked.size(), 1u);

  ASSERT_TRUE(b.click("ai.close"));
  EXPECT_FALSE(b.v.assistant_open);
}

TEST(SessionBarPure, AssistantPanelWidthKeepsItsLimits) {
  struct Row {
    float wanted, avail, want;
  } rows[] = {{380, 1280, 380}, {1000, 800, 700}, {200, 1280, 300}, {380, 300, 300}};
  for (const auto& r : rows) EXPECT_FLOAT_EQ(assistant_panel_width(r.wanted, r.avail), r.want) << r.wanted << " " << r.avail;
}

}  // namespace
