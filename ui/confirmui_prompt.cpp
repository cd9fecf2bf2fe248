/*
 * Asks the consent question in a window of its own, or in a system message box with the same
 * facts. open_prompt_window sets language and appearance, then hands main::run_window a callback
 * that builds the PromptApp. Each update() marks the prompt alive, raises the window on a
 * schedule, polls for a cancellation and draws either the request panel or the cancelled screen.
 * The first decision is stored through the shared answer and sets close_, which wants_close()
 * reports. A separate screenshot path ends the whole process from after_render().
 */
#include "ui/confirmui_prompt.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "app/appearance.hpp"
#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "base/files.hpp"
#include "platform/message_box.hpp"
#include "platform/x11_window_ops.hpp"
#include "ui/confirmui_cancelled.hpp"
#include "ui/confirmui_request.hpp"
#include "ui/confirmui_text.hpp"
#include "ui/save_screenshot.hpp"

// Declared by hand instead of through glfw3native.h, which would pull in the Xlib headers; an X11
// Window is an unsigned long.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace confirmui {

namespace {

using namespace std::chrono_literals;

// Yields 0 when b is not after a, so a deadline already passed reads as no time left and not as a
// huge unsigned number.
uint64_t ms_between(base::Clock::time_point a, base::Clock::time_point b) {
  return b > a ? uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count()) : 0;
}

std::string local_hh_mm() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Five characters such as 09:05 and the terminator need 6 of the 8 bytes.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

void load_prompt_fonts(ImGuiContext* context) {
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  const char* paths[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
  for (const char* p : paths) {
    // Probed first, because ImGui can assert on a font file it cannot open; a missing font should
    // lead to the built-in one below.
    if (std::FILE* f = std::fopen(p, "rb")) {
      std::fclose(f);
      // Loaded at the largest size used, scaled down for the others.
      if (io.Fonts->AddFontFromFileTTF(p, 30.0f, nullptr, impl::glyph_ranges())) return;
    }
  }
  io.Fonts->AddFontDefault();
}

PromptApp::PromptApp(ImGuiContext* context, confirmsite::PromptValues values) : v_(std::move(values)) {
  (void)context;
  if (auto p = base::env("VN_PROMPT_SHOT")) shot_path_ = *p;
  show_cancelled_ = base::env("VN_PROMPT_SHOT_CANCELLED").has_value();
  // Set one second back so that the first frame already passes the 250 ms test and polls at once.
  last_check_ = v_.clock->now() - 1s;
}

// Until this is called window_ is null and the raising steps touch no window, though raise_step
// still counts them.
void PromptApp::attach_window(void* glfw_window) { window_ = static_cast<GLFWwindow*>(glfw_window); }

void PromptApp::full_raise() {
  if (!window_) return;
  glfwShowWindow(window_);
  glfwFocusWindow(window_);
  platform::raise_without_focus(glfwGetX11Window(window_));
  // A window manager may refuse the focus; the person is then alerted by an attention request.
  if (!glfwGetWindowAttrib(window_, GLFW_FOCUSED)) glfwRequestWindowAttention(window_);
}

// Raises at once, at 400 ms, and then at n * 1000 - 600 ms: 1400 for n = 2, 2400 for n = 3, so
// about once a second. Only the first two ask for the focus; the later ones just lift the window
// and leave the keyboard where it is. A call does at most one step, so after a stall the missed
// raises follow one per frame.
void PromptApp::raise_step() {
  uint64_t elapsed = ms_between(v_.start, v_.clock->now());
  uint32_t n = raise_count_;
  if (n == 0) {
    full_raise();
    raise_count_ = 1;
  } else if (n == 1 && elapsed >= 400) {
    full_raise();
    raise_count_ = 2;
  } else if (n >= 2 && elapsed >= uint64_t(n) * 1000 - 600) {
    if (window_) platform::raise_without_focus(glfwGetX11Window(window_));
    ++raise_count_;
  }
}

void PromptApp::screenshot_step() {
  if (!shot_path_) return;
  ++shot_frames_;
  // Frame 12 requests the picture, which after_render() takes. If the process is still here after
  // 200 frames, it gives up with exit code 2.
  if (shot_frames_ == 12) shot_wanted_ = true;
  if (shot_frames_ > 200) std::_Exit(2);
}

void PromptApp::after_render() {
  if (!shot_wanted_ || !window_) return;
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  std::vector<uint8_t> px(size_t(w) * h * 4), flipped(px.size());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  // OpenGL returns the bottom row first, so the rows are copied in reverse: with h = 3, output row
  // 0 comes from row 2.
  for (int y = 0; y < h; ++y) {
    std::copy_n(px.data() + size_t(h - 1 - y) * w * 4, size_t(w) * 4, flipped.data() + size_t(y) * w * 4);
  }
  // A picture that cannot be saved is a failed test run, not a success.
  bool saved = widgets::save_screenshot(flipped, uint32_t(w), uint32_t(h), *shot_path_);
  std::_Exit(saved ? 0 : 1);
}

void PromptApp::update(ImGuiContext* context) {
  (void)context;
  v_.alive->store(true);
  main::FRAME_DRAWN = true;
  raise_step();
  auto now = v_.clock->now();
  // Once cancelled_at_ is set the polling stops and the state stays. A cancellation found in this
  // frame also keeps the request panel from being drawn, so no click on it can count any more.
  if (!cancelled_at_ && now - last_check_ >= 250ms) {
    last_check_ = now;
    if (show_cancelled_ || (v_.cancel_check && v_.cancel_check())) {
      cancelled_at_ = now;
      time_text_ = local_hh_mm();
    }
  }
  main::ThemePalette p = main::theme_palette();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 18));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, impl::v4(p.panel));
  ImGui::Begin("##prompt", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Begin has already used the background colour and padding, so they are popped here and do not
  // affect the widgets inside.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  if (!cancelled_at_) {
    uint64_t left_ms = ms_between(now, v_.deadline);
    RequestPanel panel;
    panel.code = v_.view.code;
    panel.seconds_left = left_ms / 1000;
    panel.identity = v_.view.identity;
    // For the first 800 ms Allow ignores clicks; Decline and Escape work from the first frame.
    panel.buttons_enabled = ms_between(v_.start, now) >= 800;
    panel.password_note = true;
    panel.friend_hint = false;
    panel.auto_allow = v_.auto_allow;
    Decision d = draw_request(panel);
    // The count shows 0 for two more seconds before the default applies, and it then replaces a
    // click made in the same frame.
    if (now >= v_.deadline + 2s) d = v_.auto_allow ? Decision::Allow : Decision::Decline;
    screenshot_step();
    // Compared in whole seconds and applied last, so it overrides even an Allow from this frame.
    if (v_.decline_after && ms_between(v_.start, now) / 1000 >= *v_.decline_after) d = Decision::Decline;
    // The close_ test makes the first decision final if further frames are drawn before the window
    // goes away.
    if (d != Decision::None && !close_) {
      v_.answer->store(d == Decision::Allow);
      close_ = true;
    }
  } else {
    uint64_t elapsed = ms_between(*cancelled_at_, now);
    bool closed = draw_cancelled(v_.view.identity, time_text_, elapsed);
    if ((closed || elapsed >= 4000) && !close_) {
      // A cancelled request is answered with false, whether the person closed the screen or the
      // time ran out.
      v_.answer->store(false);
      close_ = true;
    }
    screenshot_step();
  }
  ImGui::End();
}

std::string message_box_text(const confirmsite::PromptView& view) {
  Badge b = badge_for(view.identity);
  return std::string(i18n::tr_literal("Verbindungsanfrage")) + "\n\n" +
         account::ViewerIdentity::describe(view.identity) + "\n" + b.text + "\n\n" +
         std::string(i18n::tr_literal("Sitzungscode")) + ": " + view.code + "\n" +
         std::string(i18n::tr_literal("Vergleiche den Code mit dem Code beim Techniker.")) + "\n\n" +
         std::string(i18n::tr_literal("Verbindung erlauben?"));
}

std::optional<bool> ask_message_box(const confirmsite::PromptView& view) {
  std::string caption = std::string(kBrand) + " - " + std::string(i18n::tr_literal("Verbindungsanfrage"));
  bool en = i18n::language() == i18n::kEnglish;
  return platform::ask_yes_no(caption, message_box_text(view), en ? "Yes" : "Ja", en ? "No" : "Nein");
}

std::optional<std::string> open_prompt_window(confirmsite::PromptValues& values) {
  // The language first: the title is one of the prompt's texts.
  main::Appearance look = main::load_appearance();
  i18n::set_language_from_tag(look.lang);
  main::WindowOptions o;
  o.title = std::string(kBrand) + " – " + std::string(i18n::tr_literal("Verbindungsanfrage"));
  o.width = o.min_width = 420;
  o.height = o.min_height = 360;
  o.resizable = false;
  o.floating = true;
  o.on_primary_monitor = true;
  // Rung before the first attempt, so a second attempt does not ring again.
  platform::ring_bell();
  main::AppCreator create = [&](ImGuiContext* ctx) -> std::unique_ptr<main::WindowApp> {
    load_prompt_fonts(ctx);
    main::apply_appearance(ctx, look);
    ImGui::GetIO().FontGlobalScale = 1.0f;  // the window has a fixed size
    // Copied, not moved: the second attempt may call this again and needs the values intact.
    return std::make_unique<PromptApp>(ctx, values);
  };
  main::Attempt a{main::Renderer::OpenGL, true, true};
  auto err = main::run_window(o, a, create);
  if (err) {
    // Tried only when the first attempt returned an error; the result of the last attempt is what
    // the caller gets.
    main::Attempt soft{main::Renderer::OpenGL, false, true};
    err = main::run_window(o, soft, create);
  }
  return err;
}

}  // namespace confirmui
