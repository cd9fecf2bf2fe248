#include "ui/webpanel_step.hpp"

#include <cmath>
#include <limits>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "app/webpanel.hpp"
#include "base/files.hpp"
#include "platform/window_front.hpp"
#include "ui/app.hpp"
#include "ui/webpanel_requests.hpp"

namespace app_web {

bool switched_off() { return base::env("OD_NO_WEBPANEL").has_value(); }

bool panel_wanted_by_page(const app_core::App& app) {
  return !app.web_panel_failed && app.session_token.has_value() && !switched_off();
}

int32_t to_pixels(float points, float scale) {
  double v = std::round(double(points) * double(scale));
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

bool dialog_visible(ImGuiContext* context) {
  if (!context) return false;
  for (ImGuiWindow* w : context->Windows) {
    if (!w->Active || w->Hidden || w->ParentWindow) continue;
    if (w->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Tooltip)) continue;
    // The page panels stay behind everything; whatever else is up is a dialog or a popup.
    if (w->Flags & ImGuiWindowFlags_NoBringToFrontOnFocus) continue;
    if (std::string_view(w->Name).starts_with("Debug##")) continue;
    return true;
  }
  return false;
}

void web_panel_step(app_core::App& app, ImGuiContext* context, main::Frame& frame) {
  std::optional<std::string> notice = pending_notice().exchange(std::nullopt);
  const std::string token = app.session_token.value_or(std::string());
  if (app.web_panel && app.web_panel->token() != token) app.web_panel.reset();

  bool on = app.web_panel_wanted && !app.web_panel_failed && app.session_token && !switched_off();
  if (!on) {
    if (app.web_panel) (void)app.web_panel->hide();
    WebPanel::pump();
    return;
  }
  auto& s = app.services();
  if (!app.web_panel) {
    std::expected<WebPanel, std::string> opened = std::unexpected(std::string("WebView2 loader not available"));
    if (s.open_web_panel) {
      PanelSpec spec;
      spec.window = app.native_window;
      spec.base = s.meeting_web_base ? s.meeting_web_base() : std::string();
      spec.token = token;
      spec.lang = i18n::language() == i18n::kEnglish ? "en" : "de";
      opened = s.open_web_panel(spec);
    }
    if (!opened) {
      main::capture_log("webpanel: " + opened.error() + " - using the built-in screens");
      app.web_panel_failed = true;
      return;
    }
    app.web_panel = std::move(*opened);
  }
  WebPanel& panel = *app.web_panel;
  if (dialog_visible(context)) {
    (void)panel.hide();
  } else {
    const float sc = frame.pixels_per_point;
    const auto& r = app.web_panel_rect;
    (void)panel.place(to_pixels(r.x0, sc), to_pixels(r.y0, sc), to_pixels(r.x1 - r.x0, sc), to_pixels(r.y1 - r.y0, sc));
  }
  if (notice) (void)panel.post_notice(*notice);
  for (const WebRequest& request : take_requests(panel)) {
    carry_out(app, request);
    if (!app.web_panel) break;  // signed out: the rest belonged to the old page
  }
  WebPanel::pump();
  // The page renders smoothly and its messages wait at most about one frame.
  if (app.web_panel && app.web_panel->visible()) frame.request_repaint_after(std::chrono::milliseconds(16), app.now());
}

}  // namespace app_web
