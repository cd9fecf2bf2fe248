#include "app/gui_start.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <mutex>
#include <thread>

#include "app/config_dir.hpp"
#include "app/extra_windows.hpp"
#include "app/imgui_gles.hpp"
#include "app/instance_guard.hpp"
#include "app/logs.hpp"
#include "base/files.hpp"
#include "platform/drag_hover.hpp"
#include "platform/message_box.hpp"
#include "platform/shared_gl_window.hpp"
#include "platform/window_front.hpp"

namespace main {

std::atomic<bool> FRAME_DRAWN{false};
std::atomic<bool> UI_UNAVAILABLE{false};

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersionText = "0.1.0";
constexpr std::string_view kProductShort = "Ondara";
constexpr std::string_view kDisplayName = "Brenvik Remote";
constexpr std::string_view kProgramFile = "ondara.exe";
constexpr std::string_view kGlBrokenText = "TEST: OpenGL kuenstlich abgeschaltet";
constexpr auto kHeadlessPeriod = 5s;
constexpr unsigned kDefaultWatchdogSeconds = 25;

// Wakes of the loop asked from other threads: the loop also handles events between the
// frames of a pass, which may take the empty event of a wake that its frame did not see.
std::atomic<uint64_t> loop_wakes{0};

void wake_loop() {
  loop_wakes.fetch_add(1);
  glfwPostEmptyEvent();
}

// Handles the events that wait, between the steps of a pass that each take 30-100 ms on a
// busy machine drawing in software (a window's frame, its picture, a new window): the window
// manager's ping is answered there, so a pass never keeps it waiting for their sum. The
// callbacks only queue.
void answer_between_steps() { glfwPollEvents(); }

std::mutex glfw_error_mutex;
std::string glfw_error;

void on_glfw_error(int code, const char* text) {
  std::lock_guard lock(glfw_error_mutex);
  glfw_error = std::string(text ? text : "unknown GLFW error") + " (GLFW error " + std::to_string(code) + ")";
}

std::string take_glfw_error(std::string_view fallback) {
  std::lock_guard lock(glfw_error_mutex);
  std::string e = glfw_error.empty() ? std::string(fallback) : glfw_error;
  glfw_error.clear();
  return e;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

void hint_context(Renderer renderer);

// The toolkit renderer for each rendering path.
struct RendererFns {
  bool (*init)(const char*);
  void (*shutdown)();
  void (*new_frame)();
  void (*render)(ImDrawData*);
  const char* glsl;
};

RendererFns renderer_fns(Renderer r) {
  if (r == Renderer::Gles) {
    return {ImGui_ImplGles3_Init, ImGui_ImplGles3_Shutdown, ImGui_ImplGles3_NewFrame, ImGui_ImplGles3_RenderDrawData,
            "#version 300 es"};
  }
  return {[](const char* v) { return ImGui_ImplOpenGL3_Init(v); }, ImGui_ImplOpenGL3_Shutdown,
          ImGui_ImplOpenGL3_NewFrame, ImGui_ImplOpenGL3_RenderDrawData, "#version 330 core"};
}

// Sets an environment variable for the life of one attempt.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    active_ = value != nullptr;
  }
  ~EnvOverride() {
    if (!active_) return;
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
  bool active_ = false;
};

bool parse_unsigned(std::string_view s, unsigned& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return false;
  }
  out = unsigned(v);
  return true;
}


// What the window's callbacks collect between frames.
struct RunnerState {
  InputQueue queue;
  InputState input;
  bool close_pending = false;
  std::vector<std::string> drops;
  std::optional<FramePicture> picture;
  double cursor_x = 0, cursor_y = 0;
  bool damaged = true;  // the window's content was lost (exposed, resized) and must be drawn again
};

RunnerState* runner(GLFWwindow* w) { return static_cast<RunnerState*>(glfwGetWindowUserPointer(w)); }

void install_input_callbacks(GLFWwindow* w) {
  glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) {
    if (auto* s = runner(win)) {
      s->cursor_x = x;
      s->cursor_y = y;
      s->queue.push(PointerMoved{float(x), float(y)});
    }
  });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int entered) {
    if (auto* s = runner(win); s && !entered) s->queue.push(PointerGone{});
  });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int button, int action, int) {
    if (auto* s = runner(win)) {
      s->queue.push(PointerButton{button, action == GLFW_PRESS, float(s->cursor_x), float(s->cursor_y)});
    }
  });
  glfwSetScrollCallback(w, [](GLFWwindow* win, double dx, double dy) {
    if (auto* s = runner(win)) s->queue.push(Scrolled{float(dx), float(dy)});
  });
  glfwSetKeyCallback(w, [](GLFWwindow* win, int key, int, int action, int mods) {
    if (auto* s = runner(win); s && action != GLFW_REPEAT) s->queue.push(KeyChanged{key, action == GLFW_PRESS, mods});
  });
  glfwSetCharCallback(w, [](GLFWwindow* win, unsigned int c) {
    if (auto* s = runner(win)) s->queue.push(TextTyped{c});
  });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int focused) {
    if (auto* s = runner(win)) s->queue.push(FocusChanged{focused != 0});
  });
  glfwSetDropCallback(w, [](GLFWwindow* win, int count, const char** paths) {
    if (auto* s = runner(win)) {
      for (int i = 0; i < count; ++i) s->drops.emplace_back(paths[i]);
    }
  });
  glfwSetWindowRefreshCallback(w, [](GLFWwindow* win) {
    if (auto* s = runner(win)) s->damaged = true;
  });
  // A close is reported to the app, which may cancel it.
  glfwSetWindowCloseCallback(w, [](GLFWwindow* win) {
    glfwSetWindowShouldClose(win, GLFW_FALSE);
    if (auto* s = runner(win)) s->close_pending = true;
  });
}

// The rendered back buffer, rows from the top.
FramePicture read_back_buffer(int width, int height) {
  FramePicture p;
  if (width <= 0 || height <= 0) return p;
  p.width = uint32_t(width);
  p.height = uint32_t(height);
  std::vector<uint8_t> raw(size_t(width) * size_t(height) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
  p.rgba.resize(raw.size());
  size_t row = size_t(width) * 4;
  for (int y = 0; y < height; ++y) {
    std::memcpy(p.rgba.data() + size_t(y) * row, raw.data() + size_t(height - 1 - y) * row, row);
  }
  return p;
}

// Changes of any texture: a frame whose draw lists are the last shown one's shows another
// picture when a texture changed in between.
std::atomic<uint64_t> texture_changes{0};

TextureApi gl_texture_api() {
  TextureApi api;
  api.create = [](const uint8_t* rgba, uint32_t width, uint32_t height) -> uint64_t {
    texture_changes.fetch_add(1);
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return id;
  };
  api.update = [](uint64_t id, const uint8_t* rgba, uint32_t width, uint32_t height) {
    texture_changes.fetch_add(1);
    glBindTexture(GL_TEXTURE_2D, GLuint(id));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  };
  api.destroy = [](uint64_t id) {
    texture_changes.fetch_add(1);
    GLuint t = GLuint(id);
    glDeleteTextures(1, &t);
  };
  return api;
}


// One further native window: its GLFW window, toolkit context and input.
struct Extra {
  ExtraWindow spec;
  GLFWwindow* win = nullptr;
  ImGuiContext* ctx = nullptr;
  // Drawn with the main window's context and renderer (null: a context of its own).
  std::unique_ptr<platform::SharedGlWindow> shared;
  std::unique_ptr<RunnerState> state;
  ExtraBody body;
  std::string owner;  // the window whose frames ask for it ("" = the main window)
  bool asked = false;
  bool first = true;
  std::optional<base::Clock::time_point> due;
  int saved_x = 0, saved_y = 0, saved_w = 0, saved_h = 0;
  bool fullscreen = false;
  bool gone = false;  // the X server no longer has the window
};

void apply_commands(GLFWwindow* w, const std::vector<ViewportCommand>& commands, Extra* extra, bool& running) {
  for (ViewportCommand c : commands) {
    switch (c) {
      case ViewportCommand::Visible: glfwShowWindow(w); break;
      case ViewportCommand::Invisible: glfwHideWindow(w); break;
      case ViewportCommand::Focus: glfwFocusWindow(w); break;
      case ViewportCommand::RequestAttention: glfwRequestWindowAttention(w); break;
      case ViewportCommand::Unminimise: glfwRestoreWindow(w); break;
      case ViewportCommand::Minimise: glfwIconifyWindow(w); break;
      case ViewportCommand::Fullscreen:
        if (GLFWmonitor* m = glfwGetPrimaryMonitor(); m && !glfwGetWindowMonitor(w)) {
          if (extra) {
            glfwGetWindowPos(w, &extra->saved_x, &extra->saved_y);
            glfwGetWindowSize(w, &extra->saved_w, &extra->saved_h);
          }
          if (const GLFWvidmode* mode = glfwGetVideoMode(m))
            glfwSetWindowMonitor(w, m, 0, 0, mode->width, mode->height, mode->refreshRate);
        }
        break;
      case ViewportCommand::Windowed:
        if (glfwGetWindowMonitor(w)) {
          int x = extra ? extra->saved_x : 40, y = extra ? extra->saved_y : 40;
          int ww = extra && extra->saved_w > 0 ? extra->saved_w : 920, hh = extra && extra->saved_h > 0 ? extra->saved_h : 600;
          glfwSetWindowMonitor(w, nullptr, x, y, ww, hh, 0);
        }
        break;
      case ViewportCommand::Close:
        if (!extra) running = false;
        break;
      case ViewportCommand::Screenshot: break;
    }
  }
}

// The extra windows of one window run.
class ExtraWindows {
 public:
  // `main_io`: the main window's toolkit context, whose fonts and renderer a window
  // drawn with the main window's GL context uses.
  ExtraWindows(GLFWwindow* main, ImGuiIO& main_io, const Attempt& a, const RendererFns& gl)
      : main_(main), main_io_(main_io), attempt_(a), gl_(gl) {}
  ~ExtraWindows() { close_all(); }

  bool keep(const ExtraWindow& spec, ExtraBody body) {
    if (attempt_.renderer != Renderer::OpenGL) return false;
    Extra* e = find(spec.id);
    if (!e) e = open(spec);
    if (!e) return false;
    if (e->spec.title != spec.title) glfwSetWindowTitle(e->win, spec.title.c_str());
    e->spec = spec;
    e->body = std::move(body);
    e->owner = current_;
    e->asked = true;
    return true;
  }

  // Before and after a frame of `owner`: the windows it no longer asks for close.
  void begin_owner(const std::string& owner) {
    for (auto& e : list_)
      if (e->owner == owner) e->asked = false;
  }
  void end_owner(const std::string& owner) {
    for (size_t i = 0; i < list_.size();) {
      if (list_[i]->owner == owner && !list_[i]->asked) {
        close_tree(list_[i]->spec.id);
        i = 0;
      } else {
        ++i;
      }
    }
  }

  // Runs the frames that are due, answering events before each; the main window's context
  // is current again afterwards.
  void run_due(bool woken) {
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < list_.size(); ++i) {
      Extra& e = *list_[i];
      bool due = e.first || woken || !e.due || now >= *e.due || !e.state->queue.empty() || e.state->close_pending;
      if (!due) continue;
      answer_between_steps();
      std::string id = e.spec.id;
      current_ = id;
      begin_owner(id);
      frame(e);
      current_.clear();
      end_owner(id);
    }
    glfwMakeContextCurrent(main_);
  }

  // Seconds until the next due frame (1 when none).
  double wait_seconds() const {
    double t = 1.0;
    auto now = std::chrono::steady_clock::now();
    for (auto& e : list_) {
      if (e->first || !e->due || !e->state->queue.empty() || e->state->close_pending) return 0;
      t = std::min(t, std::max(0.0, std::chrono::duration<double>(*e->due - now).count()));
    }
    return t;
  }
  bool empty() const { return list_.empty(); }

  void close_all() {
    while (!list_.empty()) close_tree(list_.front()->spec.id);
  }

 private:
  Extra* find(const std::string& id) {
    for (auto& e : list_)
      if (e->spec.id == id) return e.get();
    return nullptr;
  }

  // One GL context draws every window where it can: a window then opens without a context,
  // shaders or a font texture of its own to make, which on a busy machine kept the main
  // window from answering for 150-250 ms.
  bool lend_context() {
    if (!lends_) lends_ = attempt_.renderer == Renderer::OpenGL && platform::lends_gl_context(main_);
    return *lends_;
  }

  Extra* open(const ExtraWindow& spec) {
    ImGuiContext* prev_ctx = ImGui::GetCurrentContext();
    GLFWwindow* prev_win = glfwGetCurrentContext();
    const bool lend = lend_context();
    glfwDefaultWindowHints();
    if (lend) {
      glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    } else {
      hint_context(Renderer::OpenGL);
    }
    glfwWindowHint(GLFW_FLOATING, spec.floating ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "Ondara");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "Ondara");
    GLFWwindow* w = glfwCreateWindow(spec.width, spec.height, spec.title.c_str(), nullptr, lend ? nullptr : main_);
    answer_between_steps();
    if (!w) {
      capture_log("extra window " + spec.id + " not opened: " + take_glfw_error("unknown"));
      return nullptr;
    }
    auto e = std::make_unique<Extra>();
    if (lend && !(e->shared = platform::SharedGlWindow::open(main_, w))) {
      capture_log("extra window " + spec.id + " not opened: the main window's GL context cannot draw it");
      glfwDestroyWindow(w);
      return nullptr;
    }
    if (spec.min_width > 0 || spec.min_height > 0)
      glfwSetWindowSizeLimits(w, spec.min_width > 0 ? spec.min_width : GLFW_DONT_CARE,
                              spec.min_height > 0 ? spec.min_height : GLFW_DONT_CARE, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (!lend) {
      glfwMakeContextCurrent(w);
      glfwSwapInterval(0);
    }
    e->spec = spec;
    e->win = w;
    e->state = std::make_unique<RunnerState>();
    e->ctx = ImGui::CreateContext(lend ? main_io_.Fonts : nullptr);
    ImGui::SetCurrentContext(e->ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    bool ok = ImGui_ImplGlfw_InitForOpenGL(w, false);
    if (lend) {
      // The main window's renderer: its program, buffers and font texture.
      io.BackendRendererUserData = main_io_.BackendRendererUserData;
      io.BackendRendererName = main_io_.BackendRendererName;
      io.BackendFlags |= main_io_.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset;
    } else {
      ok = ok && gl_.init(gl_.glsl);
    }
    if (ok) {
      if (auto hooks = extra_context_hooks(); hooks.setup) hooks.setup(e->ctx);
    }
    glfwSetWindowUserPointer(w, e->state.get());
    install_input_callbacks(w);
    ImGui::SetCurrentContext(prev_ctx);
    if (!lend) glfwMakeContextCurrent(prev_win);
    if (!ok) {
      ImGui::SetCurrentContext(e->ctx);
      ImGui_ImplGlfw_Shutdown();
      ImGui::DestroyContext(e->ctx);
      ImGui::SetCurrentContext(prev_ctx);
      glfwDestroyWindow(w);
      return nullptr;
    }
    list_.push_back(std::move(e));
    return list_.back().get();
  }

  void frame(Extra& e) {
    ImGuiContext* prev_ctx = ImGui::GetCurrentContext();
    // Destroyed by another client (a window manager's kill of a stuck window): the body
    // gets one frame that asks it to close, without the window's sizes or drawing.
    const bool gone = e.gone = e.gone || platform::native_window_gone(e.win);
    if (!gone) {
      if (e.shared) {
        e.shared->make_current();
      } else {
        glfwMakeContextCurrent(e.win);
      }
    }
    ImGui::SetCurrentContext(e.ctx);
    e.first = false;
    Frame fr;
    fr.events = e.state->queue.take_frame(e.state->input);
    fr.close_requested = std::exchange(e.state->close_pending, false) || gone;
    fr.wake = wake_loop;
    ImGuiIO& io = ImGui::GetIO();
    if (gone) {
      fr.visible = false;
      io.DeltaTime = 1.0f / 60;
      io.DisplaySize = ImVec2(std::max(io.DisplaySize.x, 0.0f), std::max(io.DisplaySize.y, 0.0f));
    } else {
      float sx = 1, sy = 1;
      glfwGetWindowContentScale(e.win, &sx, &sy);
      fr.pixels_per_point = sx > 0 ? sx : 1.0f;
      fr.visible = glfwGetWindowAttrib(e.win, GLFW_VISIBLE) != 0;
      gl_.new_frame();
      ImGui_ImplGlfw_NewFrame();
    }
    apply_input_state(e.state->input, io);
    answer_between_steps();
    ImGui::NewFrame();
    if (e.body) e.body(e.ctx, fr);
    ImGui::Render();
    answer_between_steps();
    if (!gone) {
      int fw = 0, fh = 0;
      glfwGetFramebufferSize(e.win, &fw, &fh);
      glViewport(0, 0, fw, fh);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      gl_.render(ImGui::GetDrawData());
      if (e.shared) {
        e.shared->swap();
      } else {
        glfwSwapBuffers(e.win);
      }
      bool unused = true;
      apply_commands(e.win, fr.commands, &e, unused);
    }
    auto now = std::chrono::steady_clock::now();
    if (!fr.repaint_at || *fr.repaint_at == base::Clock::time_point::min()) {
      e.due = fr.repaint_at ? now : now + std::chrono::seconds(1);
    } else {
      e.due = *fr.repaint_at;
    }
    ImGui::SetCurrentContext(prev_ctx);
  }

  void close_tree(const std::string& id) {
    for (size_t i = 0; i < list_.size();) {
      if (list_[i]->owner == id && list_[i]->spec.id != id) {
        close_tree(list_[i]->spec.id);
        i = 0;
      } else {
        ++i;
      }
    }
    for (size_t i = 0; i < list_.size(); ++i) {
      if (list_[i]->spec.id != id) continue;
      std::unique_ptr<Extra> e = std::move(list_[i]);
      list_.erase(list_.begin() + std::ptrdiff_t(i));
      ImGuiContext* prev_ctx = ImGui::GetCurrentContext();
      GLFWwindow* prev_win = glfwGetCurrentContext();
      ImGui::SetCurrentContext(e->ctx);
      if (e->shared) {
        // The renderer is the main window's and stays; the context leaves this window.
        glfwMakeContextCurrent(main_);
        ImGui::GetIO().BackendRendererUserData = nullptr;
        ImGui::GetIO().BackendRendererName = nullptr;
      } else {
        // A destroyed window's drawable cannot be made current; its objects go with its context.
        glfwMakeContextCurrent(e->gone ? nullptr : e->win);
        gl_.shutdown();
      }
      ImGui_ImplGlfw_Shutdown();
      if (auto hooks = extra_context_hooks(); hooks.teardown) hooks.teardown(e->ctx);
      ImGui::DestroyContext(e->ctx);
      ImGui::SetCurrentContext(prev_ctx == e->ctx ? nullptr : prev_ctx);
      glfwSetWindowUserPointer(e->win, nullptr);
      glfwMakeContextCurrent(prev_win == e->win ? main_ : prev_win);
      e->shared.reset();
      glfwDestroyWindow(e->win);
      return;
    }
  }

  GLFWwindow* main_;
  ImGuiIO& main_io_;
  Attempt attempt_;
  RendererFns gl_;
  std::optional<bool> lends_;
  std::vector<std::unique_ptr<Extra>> list_;
  std::string current_;
};

}  // namespace

size_t draw_data_hash(const ImDrawData& d) {
  size_t h = std::hash<float>{}(d.DisplaySize.x) ^ (std::hash<float>{}(d.DisplaySize.y) << 1);
  auto mix = [&h](const void* p, size_t n) {
    h ^= std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(p), n)) + 0x9e3779b97f4a7c15ull +
         (h << 6) + (h >> 2);
  };
  for (int i = 0; i < d.CmdListsCount; ++i) {
    const ImDrawList* l = d.CmdLists[i];
    mix(l->VtxBuffer.Data, size_t(l->VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(l->IdxBuffer.Data, size_t(l->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& c : l->CmdBuffer) {
      const uint64_t texture = uint64_t(reinterpret_cast<uintptr_t>(c.TextureId));
      const uint32_t at[3] = {c.VtxOffset, c.IdxOffset, c.ElemCount};
      mix(&c.ClipRect, sizeof c.ClipRect);
      mix(&texture, sizeof texture);
      mix(at, sizeof at);
    }
  }
  return h;
}

GuiEnv GuiEnv::from_environment() {
  GuiEnv e;
  if (auto r = base::env("VN_RENDERER")) {
    std::string v = lower(*r);
    e.gpu_first = v == "directx" || v == "dx" || v == kGlesName;
  }
  e.vsync = base::env("VN_VSYNC") == std::optional<std::string>("1");
  e.gl_broken = base::env("VN_TEST_GL_KAPUTT") == std::optional<std::string>("1");
  return e;
}

namespace {

// The context the renderer asks for: desktop OpenGL 3.3 core, or OpenGL ES 3.0 through EGL.
void hint_context(Renderer renderer) {
  if (renderer == Renderer::OpenGL) {
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  } else {
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_ES_API);
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  }
}

// Created hidden: shown once it has drawn its first frame.
void hint_window(const WindowOptions& o) {
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, o.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, o.floating ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, o.app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, o.app_name.c_str());
}

// Centred on the primary monitor while still hidden, so whatever shows it first (its first
// frame, or a command of that frame) never shows it at 0,0.
void place_on_primary_monitor(GLFWwindow* w) {
  if (auto area = platform::primary_monitor_area()) {
    int ww = 0, wh = 0;
    glfwGetWindowSize(w, &ww, &wh);
    glfwSetWindowPos(w, area->x + (int(area->width) - ww) / 2, area->y + (int(area->height) - wh) / 2);
  }
}

void set_limits_and_icon(GLFWwindow* w, const WindowOptions& o) {
  glfwSetWindowSizeLimits(w, o.min_width, o.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (o.icon.width > 0 && o.icon.rgba.size() >= size_t(o.icon.width) * o.icon.height * 4) {
    GLFWimage img{int(o.icon.width), int(o.icon.height), const_cast<unsigned char*>(o.icon.rgba.data())};
    glfwSetWindowIcon(w, 1, &img);
  }
}

// How long the loop waits for events: a frame's time while visible, until the repaint the
// last frame asked for, not at all while input, a picture, a wake or anything else that the
// events between the last pass's frames brought waits, at most until an extra window is due.
double wait_timeout(GLFWwindow* w, const std::optional<base::Clock::time_point>& repaint_at, RunnerState& state,
                    const ExtraWindows& extras, uint64_t wakes_seen) {
  double timeout = glfwGetWindowAttrib(w, GLFW_VISIBLE) ? 1.0 / 60 : 0.25;
  if (repaint_at) {
    auto left = std::chrono::duration<double>(*repaint_at - std::chrono::steady_clock::now());
    timeout = std::clamp(left.count(), 0.0, 1.0);
  }
  if (!state.queue.empty() || state.picture || state.damaged || state.close_pending || !state.drops.empty() ||
      loop_wakes.load() != wakes_seen)
    timeout = 0;
  if (!extras.empty()) timeout = std::min(timeout, extras.wait_seconds());
  return timeout;
}

// Brings the window forward when something asked for it; whether it was asked.
bool show_if_asked(GLFWwindow* w) {
  const bool asked = take_show_request();
  if (asked) {
    glfwShowWindow(w);
    glfwRestoreWindow(w);
    glfwFocusWindow(w);
  }
  return asked;
}

// The main window's frame: the queued input (and the application's own), the picture
// asked for last time, the dropped files and the window's scale and visibility.
Frame main_frame(GLFWwindow* w, WindowApp& app, RunnerState& state, bool show_requested) {
  Frame frame;
  frame.show_requested = show_requested;
  std::vector<InputEvent> extra;
  app.raw_input_hook(extra);
  state.queue.push_all(std::move(extra));
  frame.events = state.queue.take_frame(state.input);
  if (state.picture) {
    frame.events.push_back(Screenshot{std::move(*state.picture)});
    state.picture.reset();
  }
  frame.close_requested = std::exchange(state.close_pending, false);
  frame.dropped_files = std::move(state.drops);
  state.drops.clear();
  frame.files_hovered = platform::files_over(platform::native_window_id(w));
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(w, &sx, &sy);
  frame.pixels_per_point = sx > 0 ? sx : 1.0f;
  frame.visible = glfwGetWindowAttrib(w, GLFW_VISIBLE) != 0;
  frame.wake = wake_loop;
  return frame;
}

// When the main window last showed a frame, its size then, and what it showed: its draw
// lists and the textures' state.
struct MainShown {
  std::optional<std::chrono::steady_clock::time_point> at;
  int width = 0, height = 0;
  size_t lists = 0;
  uint64_t textures = 0;
};

// One pass of the loop: when it woke, when it asked to be woken at the latest, and
// whether the event wait ended on a request to show the window.
struct Wake {
  std::chrono::steady_clock::time_point woke, asked_until;
  bool show_requested = false;
};

// A pass that only an extra window's frame woke (the loop waited as long as it asked,
// nothing came for the main window, and the main window's own time has not come) does
// not draw the main window again; its update still runs. Drawn in software, the main
// window's picture cost as much as the extra window's own frame and so doubled the
// frame time of a meeting window.
bool main_window_due(const Frame& frame, const Wake& pass, const MainShown& shown, const RunnerState& state,
                     const ExtraWindows& extras, const std::optional<base::Clock::time_point>& repaint_at,
                     bool want_picture, int fw, int fh) {
  const auto main_next = repaint_at ? *repaint_at
                                    : (shown.at ? *shown.at : pass.woke) +
                                          std::chrono::milliseconds(frame.visible ? 16 : 250);
  const bool woken_early = pass.woke + std::chrono::milliseconds(2) < pass.asked_until;
  return extras.empty() || !shown.at || state.damaged || woken_early || pass.show_requested ||
         !frame.events.empty() || want_picture || frame.close_requested || !frame.dropped_files.empty() ||
         fw != shown.width || fh != shown.height || pass.woke >= main_next;
}

// Draws the rendered frame into the window (reading it back first when a picture was
// asked for) and notes when and at which size it was shown. A frame that shows what the
// window shows is not drawn again: most of an idle window's frames are, and drawn in
// software each held the window 30-100 ms on a busy machine.
void show_main_window(GLFWwindow* w, const RendererFns& gl, WindowApp& app, RunnerState& state, bool want_picture,
                      int fw, int fh, std::chrono::steady_clock::time_point woke, MainShown& shown) {
  const size_t lists = draw_data_hash(*ImGui::GetDrawData());
  const uint64_t textures = texture_changes.load();
  if (shown.at && !want_picture && !state.damaged && !app.reads_frame_buffer() && fw == shown.width &&
      fh == shown.height && lists == shown.lists && textures == shown.textures) {
    shown.at = woke;
    return;
  }
  glViewport(0, 0, fw, fh);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  gl.render(ImGui::GetDrawData());
  if (want_picture) state.picture = read_back_buffer(fw, fh);
  app.after_render();
  glfwSwapBuffers(w);
  shown = {woke, fw, fh, lists, textures};
  state.damaged = false;
}

}  // namespace

std::optional<std::string> run_window(const WindowOptions& o, const Attempt& a, const AppCreator& create) {
  EnvOverride software("LIBGL_ALWAYS_SOFTWARE", a.hardware ? nullptr : "1");
  glfwSetErrorCallback(on_glfw_error);
  take_glfw_error("");
  if (!glfwInit()) return take_glfw_error("the window system could not be initialised");

  glfwDefaultWindowHints();
  hint_context(a.renderer);
  // Shown once it has drawn its first frame (placed first, so it never appears at 0,0):
  // shown before, it could not answer its window manager while the program built its
  // fonts and first frame (300-500 ms on a busy machine).
  bool show_pending = o.visible;
  hint_window(o);

  GLFWwindow* w = glfwCreateWindow(o.width, o.height, o.title.c_str(), nullptr, nullptr);
  if (!w) {
    std::string e = take_glfw_error("the window could not be created");
    glfwTerminate();
    return e;
  }
  if (o.on_primary_monitor) place_on_primary_monitor(w);
  set_limits_and_icon(w, o);
  glfwMakeContextCurrent(w);
  glfwSwapInterval(a.vsync ? 1 : 0);

  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini in the working folder
  // Our own callbacks queue the input (InputQueue); the backend keeps keys, clipboard and cursors.
  bool platform_ok = ImGui_ImplGlfw_InitForOpenGL(w, false);
  const RendererFns gl = renderer_fns(a.renderer);
  bool renderer_ok = platform_ok && gl.init(gl.glsl);
  auto teardown = [&] {
    if (renderer_ok) gl.shutdown();
    if (platform_ok) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(ctx);
    glfwDestroyWindow(w);
    glfwTerminate();
  };
  if (!renderer_ok) {
    teardown();
    return std::string(a.renderer == Renderer::Gles ? "the OpenGL ES renderer could not start"
                                                    : "the OpenGL renderer could not start");
  }
  std::unique_ptr<WindowApp> app = create ? create(ctx) : nullptr;
  if (!app) {
    teardown();
    return std::string("the main window could not be built");
  }
  set_show_window_handler(wake_loop);
  set_texture_api(gl_texture_api());
  app->attach_window(w);

  RunnerState state;
  glfwSetWindowUserPointer(w, &state);
  install_input_callbacks(w);
  platform::watch_file_drags();
  ExtraWindows extras(w, ImGui::GetIO(), a, gl);
  set_extra_window_host([&extras](const ExtraWindow& spec, ExtraBody body) { return extras.keep(spec, std::move(body)); });
  std::optional<base::Clock::time_point> repaint_at;
  MainShown shown;
  bool running = true;
  uint64_t wakes_seen = loop_wakes.load();
  while (running && !app->wants_close()) {
    const double timeout = wait_timeout(w, repaint_at, state, extras, wakes_seen);
    Wake pass;
    pass.asked_until = std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(timeout * 1e6));
    glfwWaitEventsTimeout(timeout);
    wakes_seen = loop_wakes.load();
    pass.woke = std::chrono::steady_clock::now();
    pass.show_requested = show_if_asked(w);
    Frame frame = main_frame(w, *app, state, pass.show_requested);

    gl.new_frame();
    ImGui_ImplGlfw_NewFrame();
    apply_input_state(state.input, ImGui::GetIO());
    ImGui::NewFrame();
    extras.begin_owner("");
    app->update_frame(ctx, frame);
    ImGui::Render();
    answer_between_steps();
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(w, &fw, &fh);
    bool want_picture = false;
    for (ViewportCommand c : frame.commands) want_picture |= c == ViewportCommand::Screenshot;
    if (main_window_due(frame, pass, shown, state, extras, repaint_at, want_picture, fw, fh))
      show_main_window(w, gl, *app, state, want_picture, fw, fh, pass.woke, shown);
    apply_commands(w, frame.commands, nullptr, running);
    if (std::exchange(show_pending, false) && !glfwGetWindowAttrib(w, GLFW_VISIBLE) &&
        std::find(frame.commands.begin(), frame.commands.end(), ViewportCommand::Invisible) == frame.commands.end())
      glfwShowWindow(w);
    extras.end_owner("");
    extras.run_due(pass.show_requested);
    ImGui::SetCurrentContext(ctx);
    if (frame.close_requested && !frame.cancel_close) running = false;
    repaint_at = frame.repaint_at;
    if (repaint_at && *repaint_at == base::Clock::time_point::min()) repaint_at = base::Clock::time_point{};
  }
  set_extra_window_host(nullptr);
  extras.close_all();
  glfwMakeContextCurrent(w);
  ImGui::SetCurrentContext(ctx);
  glfwSetWindowUserPointer(w, nullptr);
  set_texture_api({});
  set_show_window_handler(nullptr);
  app.reset();
  teardown();
  return std::nullopt;
}

std::optional<std::string> try_window_attempts(const WindowOptions& o, const AppCreator& create, const GuiEnv& env) {
  Attempt first{env.gpu_first ? Renderer::Gles : Renderer::OpenGL, true, env.vsync};
  std::optional<std::string> e1 = env.gl_broken ? std::string(kGlBrokenText) : run_window(o, first, create);
  if (!e1) return std::nullopt;
  capture_log(fill("UI does not start ({}) - second attempt without hardware acceleration", {*e1}));

  Attempt second{Renderer::OpenGL, false, true};
  std::optional<std::string> e2 = env.gl_broken ? std::string(kGlBrokenText) : run_window(o, second, create);
  if (!e2) return std::nullopt;
  capture_log(fill("OpenGL does not work ({}) - third attempt with DirectX ({})", {*e2, kGlesName}));

  Attempt third{Renderer::Gles, true, true};
  std::optional<std::string> e3 = run_window(o, third, create);
  if (!e3) return std::nullopt;
  return fill("{} | ohne Hardwarebeschleunigung: {} | DirectX: {}", {*e1, *e2, *e3});
}

void window_start(const WindowOptions& o, const AppCreator& create, const HostStatusView& status) {
  std::thread([status] {
    window_watchdog(status, *base::system_clock(), platform::show_error_box);
  }).detach();
  auto failed = try_window_attempts(o, create, GuiEnv::from_environment());
  if (!failed) return;
  UI_UNAVAILABLE = true;
  report_ui_failure(*failed);
  run_without_window(status);
}

std::string ui_failure_explanation(std::string_view error_text) {
  std::string e = lower(error_text);
  // "glx" and "glfw" are our window layer's names where Windows has "wgl" and its loader.
  for (std::string_view word : {"opengl", "glfw", "glx", "wgl", "egl", "no available", "context", "pixel format",
                                "surface"}) {
    if (e.find(word) != std::string::npos) {
      return "Dieser Rechner stellt keine brauchbare Grafikausgabe bereit.\n\n         Das passiert auf Servern ohne "
             "Grafiktreiber (Microsoft Basic Display          Adapter) und in Remotedesktop-Sitzungen ohne "
             "Grafikweiterleitung.\n\n         Was hilft:\n         • Grafiktreiber des Servers installieren\n      "
             "   • direkt an der Konsole des Servers anmelden statt ueber          Remotedesktop\n         • in einer "
             "virtuellen Maschine die Grafikbeschleunigung          einschalten";
    }
  }
  return "Der Start wurde vom Betriebssystem abgewiesen.";
}

std::string ui_failure_message(std::string_view error_text, const std::string& start_log_path) {
  std::string explanation = ui_failure_explanation(error_text);
  return fill(
      "{} konnte kein Fenster oeffnen.\n\n{}\n\nDER RECHNER BLEIBT TROTZDEM ERREICHBAR: {} laeuft im Hintergrund "
      "weiter, man kann sich also von aussen daraufschalten.\n\nDamit das auch nach einem Neustart und vor der "
      "Anmeldung gilt, als Administrator einmal aufrufen:\n    {} --install-service\n\nTechnische Meldung:\n{}\n\n"
      "Alle Einzelheiten stehen in:\n{}",
      {kDisplayName, explanation, kDisplayName, kProgramFile, error_text, start_log_path});
}

std::string start_log_line(int64_t unix_seconds, std::string_view error_text) {
  std::string stamp = "unix " + std::to_string(std::max<int64_t>(unix_seconds, 0));
  return fill("[{}] Start fehlgeschlagen ({} {}): {}", {stamp, kProductShort, kVersionText, error_text}) + "\n";
}

void report_ui_failure(std::string_view error_text) {
  report_ui_failure(error_text, platform::show_error_box, *base::system_clock());
}

void report_ui_failure(std::string_view error_text, const MessageBoxFn& box, base::Clock& clock) {
  auto dir = app_settings::config_dir();
  auto log_path = dir / "start.log";
  std::string message = ui_failure_message(error_text, log_path.string());

  int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  if (base::create_dirs(dir)) (void)base::append_file(log_path, start_log_line(secs, error_text));

  std::string line = message + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  if (box) box(std::string(kDisplayName) + " - Start fehlgeschlagen", message);
}

void headless_loop(const HostStatusView& status, base::Clock& clock, std::stop_token stop) {
  capture_log("UI does not work - continuing as a host without a window");
  std::optional<std::string> last;
  while (!stop.stop_requested()) {
    clock.sleep_for(kHeadlessPeriod);
    if (stop.stop_requested()) break;
    std::string id = status.id_text ? status.id_text() : std::string();
    std::string st = status.status_text ? status.status_text() : std::string();
    std::string line = fill("ohne Fenster: ID {} | {}", {id, st});
    if (line != last) {
      capture_log(line);
      std::string out = line + "\n";
      [[maybe_unused]] auto n = ::write(STDOUT_FILENO, out.data(), out.size());
      last = line;
    }
  }
}

void run_without_window(const HostStatusView& status) {
  for (;;) headless_loop(status, *base::system_clock(), {});
}

unsigned watchdog_seconds() {
  unsigned v;
  if (auto s = base::env("VN_FENSTER_FRIST_SEK"); s && parse_unsigned(*s, v)) return v;
  return kDefaultWatchdogSeconds;
}

std::optional<std::string> watchdog_verdict(unsigned seconds) {
  if (FRAME_DRAWN || UI_UNAVAILABLE) return std::nullopt;
  return "The window did not come up even after " + std::to_string(seconds) + " seconds (no frame drawn)";
}

void window_watchdog(const HostStatusView& status, base::Clock& clock, const MessageBoxFn& box,
                     std::stop_token stop) {
  unsigned secs = watchdog_seconds();
  clock.sleep_for(std::chrono::seconds(secs));
  auto verdict = watchdog_verdict(secs);
  if (!verdict || stop.stop_requested()) return;
  report_ui_failure(*verdict, box, clock);
  headless_loop(status, clock, stop);
  if (stop.stop_requested()) return;
  run_without_window(status);
}

}  // namespace main
