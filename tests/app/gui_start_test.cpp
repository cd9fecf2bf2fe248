// Window start under the test X server (DISPLAY from scripts/test-env.sh).
#include "app/appearance_style.hpp"
#include "app/gui_start.hpp"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/appearance.hpp"
#include "app/instance_guard.hpp"
#include "base/files.hpp"
#include "ui/app.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Draws a few frames, then closes its window.
class FrameCounter final : public main::WindowApp {
 public:
  // The counters belong to the test and are reached through pointers, because the window takes
  // ownership of this object and the test reads the numbers after run_window has returned.
  explicit FrameCounter(int frames, int* drawn, unsigned* gl_errors = nullptr)
      : frames_(frames), drawn_(drawn), gl_errors_(gl_errors) {}
  void update(ImGuiContext*) override {
    // Whatever the renderer did in the frames before must have been valid for this context.
    while (gl_errors_ && glGetError() != GL_NO_ERROR) ++*gl_errors_;
    ImGui::Begin("probe");
    ImGui::Text("frame %d", *drawn_);
    ImGui::End();
    ++*drawn_;
  }
  // With frames_ at 3 the answer turns true after the third update, so drawn ends at exactly 3 if
  // no further update runs.
  bool wants_close() const override { return *drawn_ >= frames_; }

 private:
  int frames_;
  int* drawn_;
  unsigned* gl_errors_;
};

// The lambda copies the pointers, not the counters, so both counters must live until the window
// run is over.
main::AppCreator counter(int frames, int* drawn, unsigned* gl_errors = nullptr) {
  return [=](ImGuiContext*) { return std::make_unique<FrameCounter>(frames, drawn, gl_errors); };
}

std::string read(const fs::path& p) {
  auto t = base::read_file(p);
  return t ? *t : std::string();
}

class GuiStart : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // A missing display fails the test instead of skipping it, so an incomplete test environment
    // cannot pass unnoticed.
    ASSERT_TRUE(display && *display) << "these tests need the test X server (source scripts/test-env.sh)";
    char tmpl[] = "/tmp/od-gui.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("VN_CONFIG", dir_.c_str(), 1);
    options_.visible = false;  // no need to map the windows on the test server
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  main::WindowOptions options_;
};

TEST_F(GuiStart, EachRendererOpensAWindowAndDraws) {
  struct Case {
    const char* what;
    main::Attempt attempt;
  };
  for (Case c : {Case{"OpenGL", {main::Renderer::OpenGL, true, false}},
                 Case{"OpenGL without hardware", {main::Renderer::OpenGL, false, true}},
                 Case{"OpenGL ES through EGL", {main::Renderer::Gles, true, true}}}) {
    int drawn = 0;
    unsigned gl_errors = 0;
    // Errors raised while one frame is rendered are collected by the update of the next frame, so
    // three frames cover the rendering of the first two.
    auto err = main::run_window(options_, c.attempt, counter(3, &drawn, &gl_errors));
    EXPECT_FALSE(err) << c.what << ": " << err.value_or("");
    EXPECT_EQ(drawn, 3) << c.what;
    EXPECT_EQ(gl_errors, 0u) << c.what;
  }
  // The second attempt ran without hardware; a variable left behind would force software rendering
  // on later windows of this process.
  EXPECT_EQ(std::getenv("LIBGL_ALWAYS_SOFTWARE"), nullptr) << "the software switch lasts one attempt only";
}

// Asks for a frame after each frame and draws the same text, except in the frames named:
// a new text, a texture changed, the frame buffer read. Counts the frames drawn into the
// window (after_render runs for each).
struct SameFramesSeen {
  int frames = 0;
  std::vector<int> drawn;
};
class SameFrames final : public main::WindowApp {
 public:
  // The record is held by reference: the window destroys this object, and the test looks at the
  // record afterwards.
  explicit SameFrames(SameFramesSeen& seen) : seen_(seen) {}
  ~SameFrames() override {
    // A handle of 0 stands for no texture, as when the window ends before frame 20.
    if (texture_) main::destroy_texture(texture_);
  }
  void update_frame(ImGuiContext*, main::Frame& frame) override {
    const int f = ++seen_.frames;
    // The new text stays from frame 10 on, so the frames after it are equal among themselves again
    // and may be skipped.
    if (f == 10) text_ = "another text";
    // The texture is not used by any widget. Its update alone has to cause a redraw, although the
    // vertices and the text stay the same.
    if (f == 20) {
      const uint8_t px[4] = {1, 2, 3, 255};
      if (!texture_) texture_ = main::create_texture(px, 1, 1);
      main::update_texture(texture_, px, 1, 1);
    }
    // True for frame 30 alone; from frame 31 on nothing differs, so a later entry in drawn would
    // be a needless redraw.
    reads_ = f == 30;
    ImGui::Begin("probe");
    ImGui::TextUnformatted(text_.c_str());
    ImGui::End();
    // Keeps updates coming although nothing happens, so the run reaches 40 frames and skipped
    // drawing is told apart from a loop that merely sleeps.
    frame.request_repaint();
  }
  // Notes the number of the current frame. A frame that was updated but not drawn leaves a gap in
  // the list.
  void after_render() override { seen_.drawn.push_back(seen_.frames); }
  bool reads_frame_buffer() const override { return reads_; }
  bool wants_close() const override { return seen_.frames >= 40; }

 private:
  SameFramesSeen& seen_;
  bool reads_ = false;
  uint64_t texture_ = 0;
  std::string text_ = "the same text";
};

// A frame that shows what the window shows is not drawn again; a changed picture, a
// changed texture or a read of the frame buffer is.
TEST_F(GuiStart, AFrameThatShowsTheSamePictureIsNotDrawnAgain) {
  SameFramesSeen seen;
  auto err = main::run_window(options_, {main::Renderer::OpenGL, false, false},
                              [&](ImGuiContext*) { return std::make_unique<SameFrames>(seen); });
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(seen.frames, 40);
  const auto& d = seen.drawn;
  for (int f : {1, 10, 20, 30}) EXPECT_NE(std::find(d.begin(), d.end(), f), d.end()) << f;
  // The toolkit's window settles its size in its first frames.
  EXPECT_TRUE(std::none_of(d.begin(), d.end(), [](int f) { return f > 30 || (f > 12 && f < 20) || (f > 21 && f < 30); }))
      << ::testing::PrintToString(d);
}

TEST(DrawDataHash, FollowsVerticesClipsAndTextures) {
  // The list is built by hand without shared ImGui data, so no context or window is needed.
  ImDrawList list(nullptr);
  list.CmdBuffer.push_back(ImDrawCmd());
  list.CmdBuffer[0].ElemCount = 3;
  list.VtxBuffer.push_back(ImDrawVert{ImVec2(1, 2), ImVec2(0, 0), 0xffffffff});
  list.IdxBuffer.push_back(0);
  ImDrawList* lists[] = {&list};
  ImDrawData d;
  d.Valid = true;
  d.CmdLists = lists;
  d.CmdListsCount = 1;
  d.DisplaySize = ImVec2(100, 50);
  const size_t first = main::draw_data_hash(d);
  // Equal input has to give an equal hash; otherwise the inequalities below would prove nothing.
  EXPECT_EQ(main::draw_data_hash(d), first);
  list.VtxBuffer[0].pos.x = 1.5f;
  EXPECT_NE(main::draw_data_hash(d), first);
  // Each change is undone before the next one, so every inequality rests on a single field: vertex
  // position, clip rectangle, texture, and finally the display size.
  list.VtxBuffer[0].pos.x = 1;
  list.CmdBuffer[0].ClipRect.z = 10;
  EXPECT_NE(main::draw_data_hash(d), first);
  list.CmdBuffer[0].ClipRect.z = 0;
  list.CmdBuffer[0].TextureId = reinterpret_cast<ImTextureID>(uintptr_t(7));
  EXPECT_NE(main::draw_data_hash(d), first);
  list.CmdBuffer[0].TextureId = nullptr;
  // With everything restored the first hash returns, which shows that it depends on the current
  // content and not on the number of calls.
  EXPECT_EQ(main::draw_data_hash(d), first);
  d.DisplaySize = ImVec2(100, 60);
  EXPECT_NE(main::draw_data_hash(d), first);
}

TEST_F(GuiStart, BrokenOpenGlFallsThroughToTheThirdAttempt) {
  int drawn = 0;
  main::GuiEnv env;
  // Makes both OpenGL attempts fail with a fixed text, so the third attempt, through OpenGL ES, is
  // the one that draws the two frames.
  env.gl_broken = true;
  auto err = main::try_window_attempts(options_, counter(2, &drawn), env);
  EXPECT_FALSE(err) << err.value_or("");
  EXPECT_EQ(drawn, 2);
  std::string log = read(dir_ / "capture.log");
  // The whole log is compared, so the order of the two lines and the absence of a third are
  // checked as well.
  EXPECT_EQ(log,
            "UI does not start (TEST: OpenGL kuenstlich abgeschaltet) - second attempt without hardware acceleration\n"
            "OpenGL does not work (TEST: OpenGL kuenstlich abgeschaltet) - third attempt with DirectX (gles)\n");
}

TEST_F(GuiStart, EnvironmentSwitches) {
  struct Case {
    const char* renderer;
    const char* vsync;
    const char* broken;
    bool gpu_first, want_vsync, gl_broken;
  };
  // The renderer name is matched without regard to case, as "DX", "DirectX" and "GLES" show. The
  // two switches accept exactly "1": "yes", "true" and even " 1" with a blank leave them off.
  for (Case c : {Case{nullptr, nullptr, nullptr, false, false, false}, Case{"DX", "1", "1", true, true, true},
                 Case{"DirectX", "yes", "true", true, false, false}, Case{"GLES", " 1", "0", true, false, false},
                 Case{"opengl", "1", nullptr, false, true, false}}) {
    // A null value removes the variable, so nothing from the previous row remains set.
    auto set = [](const char* n, const char* v) { v ? ::setenv(n, v, 1) : ::unsetenv(n); };
    set("VN_RENDERER", c.renderer);
    set("VN_VSYNC", c.vsync);
    set("VN_TEST_GL_KAPUTT", c.broken);
    auto e = main::GuiEnv::from_environment();
    EXPECT_EQ(e.gpu_first, c.gpu_first) << (c.renderer ? c.renderer : "-");
    EXPECT_EQ(e.vsync, c.want_vsync);
    EXPECT_EQ(e.gl_broken, c.gl_broken);
  }
  for (const char* n : {"VN_RENDERER", "VN_VSYNC", "VN_TEST_GL_KAPUTT"}) ::unsetenv(n);
}

TEST_F(GuiStart, AllAttemptsFailingGiveTheCombinedText) {
  // Copied into a string because the pointer from getenv may become invalid once the environment
  // is changed.
  std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  int drawn = 0;
  auto err = main::try_window_attempts(options_, counter(1, &drawn), main::GuiEnv{});
  ::setenv("DISPLAY", display.c_str(), 1);
  // DISPLAY is already restored here, before the first assertion that can leave the test, so a
  // failure does not take the display from later tests.
  ASSERT_TRUE(err);
  EXPECT_EQ(drawn, 0);
  // The reasons of the three attempts are joined into one text; the two separators show that the
  // second and third attempts were made and failed too.
  EXPECT_NE(err->find(" | ohne Hardwarebeschleunigung: "), std::string::npos) << *err;
  EXPECT_NE(err->find(" | DirectX: "), std::string::npos) << *err;
  EXPECT_NE(err->find("DISPLAY"), std::string::npos) << "the window layer's own reason is kept: " << *err;
}

// Runs the main window for two frames and notes what it saw.
struct Tap final : main::WindowApp {
  // Owns the real main window app; the wrapper passes each frame on to it and checks the theme
  // afterwards, once the inner app has had its chance to apply it.
  std::unique_ptr<main::WindowApp> inner;
  int* frames;
  bool* matched;
  Tap(std::unique_ptr<main::WindowApp> a, int* f, bool* m) : inner(std::move(a)), frames(f), matched(m) {}
  void update_frame(ImGuiContext* c, main::Frame& f) override {
    inner->update_frame(c, f);
    *matched = main::theme_matches_ui(c);
    ++*frames;
  }
  // Decides by its own counter and does not ask the inner app, so the main window runs for exactly
  // two frames.
  bool wants_close() const override { return *frames >= 2; }
};

TEST_F(GuiStart, MainWindowAppliesTheStoredAppearance) {
  // Both files must exist before create_app runs, since the stored settings are read from the
  // folder in VN_CONFIG.
  std::ofstream(dir_ / "appearance.json") << R"({"preset": "hell", "radius": 2})";
  std::ofstream(dir_ / "viewer-view.txt") << " z75\n";
  // Earlier windows of this process may have set the flag, so it is cleared to prove that this run
  // sets it.
  main::FRAME_DRAWN = false;
  int frames = 0, view_mode = -1;
  bool matched = false;
  auto err = main::run_window(options_, {}, [&](ImGuiContext* c) -> std::unique_ptr<main::WindowApp> {
    auto app = main::create_app(app_core::make_host_state({}), false, std::nullopt)(c);
    // Read before the app is moved into the wrapper. The cast is unchecked and relies on
    // create_app building an app_core::App. The stored " z75" with its leading blank has to arrive
    // as 75.
    view_mode = static_cast<app_core::App&>(*app).session.viewer_view;
    return std::make_unique<Tap>(std::move(app), &frames, &matched);
  });
  EXPECT_FALSE(err) << err.value_or("");
  EXPECT_EQ(frames, 2);
  EXPECT_TRUE(matched);
  EXPECT_TRUE(main::FRAME_DRAWN);
  EXPECT_EQ(view_mode, 75);
  EXPECT_EQ(main::theme_palette(), main::preset_palette("hell"));
}

// A hidden window of the instance that holds the guard; a second start of the
// program (a real process) must bring it up.
TEST_F(GuiStart, SecondStartBringsTheWindowUp) {
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  // Claimed in this process, so the probe started later finds the guard taken and sends its show
  // request here.
  ASSERT_TRUE(main::claim_ui_instance(true));
  struct Seen {
    int frames = 0;
    bool was_hidden = false, shown = false;
    pid_t second = -1;
  } seen;
  struct Watch final : main::WindowApp {
    Seen* s;
    explicit Watch(Seen* x) : s(x) {}
    void update(ImGuiContext*) override {
      bool visible = glfwGetWindowAttrib(glfwGetCurrentContext(), GLFW_VISIBLE);
      // The first frame records that the window is hidden and starts the second process. Later
      // frames just watch for the window to become visible, so was_hidden cannot be confused with
      // the result.
      if (s->frames++ == 0) {
        s->was_hidden = !visible;
        // posix_spawn takes an array of non-const char pointers, hence writable arrays instead of
        // string literals.
        char arg0[] = GUARD_PROBE, arg1[] = "start";
        char* argv[] = {arg0, arg1, nullptr};
        if (::posix_spawn(&s->second, GUARD_PROBE, nullptr, nullptr, argv, environ) != 0) s->second = -1;
      } else if (visible) {
        s->shown = true;
      }
    }
    // Three ways out: the window was shown, more than 600 frames passed without it, or the spawn
    // failed. The frame count is tested with the pid because second is still -1 before the first
    // frame.
    bool wants_close() const override { return s->shown || s->frames > 600 || (s->frames > 0 && s->second < 0); }
  };
  auto err = main::run_window(options_, {}, [&](ImGuiContext*) { return std::make_unique<Watch>(&seen); });
  ASSERT_FALSE(err) << *err;
  ASSERT_GT(seen.second, 0);
  int status = 0;
  ::waitpid(seen.second, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the second start ends";
  EXPECT_TRUE(seen.was_hidden);
  EXPECT_TRUE(seen.shown);
  // This fixture's TearDown removes the folder but does not release the guard, so the test does it
  // itself.
  main::close_instance_event();
}

}  // namespace
