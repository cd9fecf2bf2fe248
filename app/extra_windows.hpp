// Further native windows of the GUI process beside the main window (the meeting
// window, the compact meeting window): each a window of its own with its own
// toolkit context and a GL context that shares objects with the main window,
// driven by the one GUI thread, each at its own frame times.
#pragma once

#include <functional>
#include <string>

struct ImGuiContext;

namespace main {

struct Frame;

struct ExtraWindow {
  std::string id;  // fixed identity: the same id keeps the same window
  std::string title;
  int width = 400, height = 300;
  int min_width = 0, min_height = 0;
  bool floating = false;  // kept above other windows
};
// One frame of an extra window: draws into `context`; `frame` carries the window's
// events and takes its repaint requests and window commands.
using ExtraBody = std::function<void(ImGuiContext* context, Frame& frame)>;

// Keeps the window open through this frame of the window asking (made when
// missing); its body runs when its frame is due. A window that a frame of its
// asker no longer asks for closes. False when no further native window can be
// opened here: the caller then draws inline.
bool keep_extra_window(const ExtraWindow& window, ExtraBody body);

// The window runner's side.
using ExtraWindowHost = std::function<bool(const ExtraWindow&, ExtraBody)>;
void set_extra_window_host(ExtraWindowHost host);
// Prepares each new window's toolkit context (fonts and style) and forgets it
// when the window closes; installed once by the app.
struct ExtraContextHooks {
  std::function<void(ImGuiContext*)> setup, teardown;
};
void set_extra_context_hooks(ExtraContextHooks hooks);
ExtraContextHooks extra_context_hooks();

}  // namespace main
