// Uploading a new 1920x1080 picture into the session window's texture, against a bare
// glTexSubImage2D of the same bytes in the same run (the reference), and the frame time
// of the session screen with a live picture. Needs an X display (Xvfb is fine).
#include <GLFW/glfw3.h>
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <cstdio>
#include <vector>

#include "app/host_state.hpp"
#include "viewer/remote_texture.hpp"
#include "viewer/session_screen.hpp"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

struct Gl {
  GLFWwindow* window = nullptr;
  Gl() {
    if (!glfwInit()) return;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window = glfwCreateWindow(1280, 800, "bench", nullptr, nullptr);
    if (window) glfwMakeContextCurrent(window);
  }
};

Gl& gl() {
  static Gl g;
  return g;
}

std::vector<std::vector<uint8_t>> pictures() {
  std::vector<std::vector<uint8_t>> p(2, std::vector<uint8_t>(size_t(kW) * kH * 4));
  for (size_t i = 0; i < p[0].size(); ++i) {
    p[0][i] = uint8_t(i * 7);
    p[1][i] = uint8_t(i * 13 + 5);
  }
  return p;
}

void BM_BareTexSubImage(benchmark::State& state) {
  if (!gl().window) return state.SkipWithError("no GL window (no display?)");
  auto pics = pictures();
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, pics[0].data());
  size_t n = 0;
  for (auto _ : state) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, pics[++n % 2].data());
    glFinish();
  }
  glDeleteTextures(1, &id);
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_BareTexSubImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The picture goes through the shared slot under its lock, as in a session.
void BM_SessionUpload(benchmark::State& state) {
  if (!gl().window) return state.SkipWithError("no GL window (no display?)");
  auto pics = pictures();
  app_session::SessionView v;
  v.shared = app_core::make_host_state({});
  uint64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    v.shared->picture.set(app_core::Picture{pics[seq % 2], kW, kH, ++seq});
    state.ResumeTiming();
    app_session::upload_remote_picture(v);
    glFinish();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_SessionUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

// One whole frame of the session screen with a new live picture each time.
void BM_ShowSessionFrame(benchmark::State& state) {
  if (!gl().window) return state.SkipWithError("no GL window (no display?)");
  auto pics = pictures();
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(gl().window, false);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  app_session::SessionView v;
  v.shared = app_core::make_host_state({});
  v.shared->live.store(1);
  uint64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    v.shared->picture.set(app_core::Picture{pics[seq % 2], kW, kH, ++seq});
    state.ResumeTiming();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    app_session::upload_remote_picture(v);
    app_session::show_session(v, {});
    ImGui::Render();
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
  }
  v.texture.release();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_ShowSessionFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
