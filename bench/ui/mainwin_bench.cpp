// Frames of the main window's start page in a headless toolkit context: a
// steady frame (icons cached), the first frame that rasterises the icons, and
// an empty frame of the same context for comparison. Target: under 2 ms CPU
// per steady frame.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "app/gui_frame.hpp"
#include "ui/app.hpp"
#include "gui/style.hpp"
#include "gui/toolkit.hpp"

namespace {

// Draws main-window frames without a display or GPU and measures their CPU time. Context sets up
// ImGui, a stub texture creator and an app with fixed sample data in a temporary folder, and
// removes them again at the end. Each benchmark builds its own Context, warms it up where needed
// and then times frame() or empty_frame().
struct Context {
  ImGuiContext* ctx;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::unique_ptr<app_core::App> app;
  std::filesystem::path dir;
  Context() {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/od-uibench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("VN_CONFIG", dir.c_str(), 1);
    ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1100, 720);
    io.DeltaTime = 1.0f / 60;
    widgets::install_style(ctx);
    unsigned char* px;
    int w, h;
    // Builds the font atlas, which no render backend does here; the pixels themselves are not
    // used.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    main::TextureApi api;
    // Uploads nothing and hands out a new non-zero id per call, starting at 11.
    api.create = [](const uint8_t*, uint32_t, uint32_t) {
      static uint64_t id = 10;
      return ++id;
    };
    main::set_texture_api(api);
    app_core::Services s;
    s.clock = clock;
    s.spawn = [](std::string, std::function<void()>) { return false; };
    s.live_partners = [] {
      return std::vector<app_core::PartnerView>{{"123456789", "Kasse"}, {"234567890", "Lager"}, {"345678901", ""}};
    };
    app_core::HostStateInit init;
    init.password = "abcd2345";
    auto shared = app_core::make_host_state(init);
    shared->host_id.set("497628420");
    shared->relay_state.store(1);
    app = app_core::make_app(shared, false, std::nullopt, std::move(s));
  }
  ~Context() {
    // The app goes before the ImGui context it draws into.
    app.reset();
    ImGui::DestroyContext(ctx);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void frame() {
    clock->advance(std::chrono::milliseconds(16));
    main::Frame f;
    ImGui::NewFrame();
    app->update_frame(ctx, f);
    ImGui::Render();
  }
  void empty_frame() {
    ImGui::NewFrame();
    ImGui::Render();
  }
};

void BM_EmptyFrame(benchmark::State& st) {
  Context c;
  for (auto _ : st) c.empty_frame();
}
BENCHMARK(BM_EmptyFrame)->MeasureProcessCPUTime();

void BM_StartPageSteadyFrame(benchmark::State& st) {
  Context c;
  // Untimed frames let the icons and layout settle first.
  for (int i = 0; i < 5; ++i) c.frame();
  for (auto _ : st) c.frame();
}
BENCHMARK(BM_StartPageSteadyFrame)->MeasureProcessCPUTime();

void BM_StartPageFirstFrameRasterisingIcons(benchmark::State& st) {
  Context c;
  for (int i = 0; i < 2; ++i) c.frame();
  for (auto _ : st) {
    st.PauseTiming();
    // Dropped while the timer is paused, so only the frame that has to recreate the icons is
    // timed.
    ui::drop_textures(c.ctx);
    st.ResumeTiming();
    c.frame();
  }
}
BENCHMARK(BM_StartPageFirstFrameRasterisingIcons)->MeasureProcessCPUTime();

}  // namespace
