/*
 * Decides for each frame whether the embedded web page or the built-in screens are shown, and
 * drives the page while it is up. web_panel_step drops a panel whose token is out of date, waits
 * for a background check of the web app, opens the panel, places or hides it and then carries out
 * the page's requests. The outcome of the check is kept in app.web: app_confirmed after success,
 * failed after an error, and nothing here clears either again. The worker hands its result over
 * through a locked cell that the frame step polls.
 */
#include "ui/webpanel_step.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "app/webpanel.hpp"
#include "app/webpanel_text.hpp"
#include "base/files.hpp"
#include "net/http_api.hpp"
#include "platform/window_front.hpp"
#include "ui/app.hpp"
#include "ui/webpanel_requests.hpp"

namespace app_web {

bool switched_off() { return base::env("OD_NO_WEBPANEL").has_value(); }

bool panel_wanted_by_page(const app_core::App& app) {
  // Without a check service the page counts as found, just as web_app_found confirms it at once in
  // that case.
  bool found = app.web.app_confirmed || !app.services().check_web_app;
  return !app.web.failed && found && app.account.session_token.has_value() && !switched_off();
}

base::Status web_app_answer(uint16_t status, std::string_view body) {
  if (status != 200) return base::fail("the web app is not there (HTTP " + std::to_string(status) + ")");
  std::string head(body.substr(0, 1024));
  // The cast keeps bytes above 0x7f from reaching tolower as negative values, which would be
  // undefined behaviour.
  for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find_first_not_of(" \t\r\n");
  // A UTF-8 byte order mark is not in the whitespace set, so the search starts again behind its
  // three bytes; otherwise the mark itself would count as the first character and the page would
  // be refused.
  if (head.compare(0, 3, "\xef\xbb\xbf") == 0) at = head.find_first_not_of(" \t\r\n", 3);
  // Both conditions are needed: a JSON answer that merely quotes "<html" in a string starts with
  // '{' and fails the first one.
  bool html = at != std::string::npos && head[at] == '<' &&
              (head.find("<!doctype html") != std::string::npos || head.find("<html") != std::string::npos);
  if (!html) return base::fail("the web app is not there (the page is not HTML)");
  return base::ok();
}

base::Status check_web_app(const std::string& base, const std::string& lang) {
  std::string url = start_url(base, lang, "");
  // Keeps what stands before the '#', so the request goes out without the fragment; this relies on
  // start_url putting one in.
  url.resize(url.find('#'));
  account::HttpOptions opt;
  opt.connect_timeout = std::chrono::seconds(5);
  opt.total_timeout = std::chrono::seconds(10);
  opt.max_body = 4u << 20;
  auto reply = account::send_request(url, std::nullopt, std::nullopt, opt);
  if (!reply) return std::unexpected(reply.error());
  return web_app_answer(reply->status, reply->body);
}

namespace {
constexpr std::string_view kNoEngine = "WebView2 loader not available";

std::string panel_lang() { return i18n::language() == i18n::kEnglish ? "en" : "de"; }

// Until the web app has been found at its base the page stays native; true once it has.
// The worker loads the web engine first (0.3-0.5 s in the dynamic loader on a busy machine,
// which held the main window's first frame): without it there is nothing to check.
bool web_app_found(app_core::App& app) {
  if (app.web.app_confirmed) return true;
  auto& s = app.services();
  if (!s.check_web_app) return app.web.app_confirmed = true;
  if (!app.web.app_check) {
    // The lambda holds its own shared_ptr, so the cell stays valid for the worker even if app.web
    // lets go of it first.
    auto cell = std::make_shared<app_core::Locked<std::optional<base::Status>>>();
    app.web.app_check = cell;
    // Address and language are read here and captured by value, so the worker does not reach into
    // app while frames go on.
    std::string base = s.meeting_web_base ? s.meeting_web_base() : std::string();
    auto body = [cell, engine = s.web_engine_ready, check = s.check_web_app, base, lang = panel_lang()] {
      if (engine && !engine()) {
        cell->set(base::fail(std::string(kNoEngine)));
      } else {
        cell->set(check(base, lang));
      }
    };
    // A failed start is stored like a failed check, so the next call logs it and sets failed on
    // the same path.
    if (!s.spawn || !s.spawn("web-app-check", body)) cell->set(base::fail("the check could not be started"));
    return false;
  }
  auto outcome = app.web.app_check->get();
  // The outer optional is empty while the worker runs; the Status inside it is the verdict.
  if (!outcome) return false;
  if (!*outcome) {
    main::capture_log("webpanel: " + outcome->error().text() + " - using the built-in screens");
    app.web.failed = true;
    return false;
  }
  return app.web.app_confirmed = true;
}
}  // namespace

int32_t to_pixels(float points, float scale) {
  // Halves round away from zero: 10 points at scale 1.25 are 12.5 and give 13.
  double v = std::round(double(points) * double(scale));
  if (std::isnan(v)) return 0;
  // The limits are tested before the cast, because converting an out-of-range double to an integer
  // is undefined; 3e9 gives 2147483647.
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
  // The notice is taken out even when no panel is shown, so one that arrives meanwhile is dropped
  // and does not turn up later.
  std::optional<std::string> notice = pending_notice().exchange(std::nullopt);
  const std::string token = app.account.session_token.value_or(std::string());
  // A panel stays bound to the token it was opened with, so a sign-out or another session destroys
  // it before anything below can use it.
  if (app.web.panel && app.web.panel->token() != token) app.web.panel.reset();

  bool on = app.web.wanted && !app.web.failed && app.account.session_token && !switched_off();
  // The check does not wait for `wanted`: panel_wanted_by_page stays false until app_confirmed is
  // set, which happens in this call.
  if (!app.web.failed && app.account.session_token && !switched_off() && !web_app_found(app)) {
    // Asked again each frame while the check runs.
    if (!app.web.failed) frame.request_repaint_after(std::chrono::milliseconds(100), app.now());
    on = false;
  }
  if (!on) {
    // Hidden, not destroyed, so the panel can come back without being opened again.
    if (app.web.panel) (void)app.web.panel->hide();
    WebPanel::pump();
    return;
  }
  auto& s = app.services();
  if (!app.web.panel) {
    // Starts out as an error, so a missing open_web_panel service takes the same path as a failed
    // opening.
    std::expected<WebPanel, std::string> opened = std::unexpected(std::string(kNoEngine));
    if (s.open_web_panel) {
      PanelSpec spec;
      spec.window = app.window.native_window;
      spec.base = s.meeting_web_base ? s.meeting_web_base() : std::string();
      spec.token = token;
      spec.lang = panel_lang();
      opened = s.open_web_panel(spec);
    }
    if (!opened) {
      main::capture_log("webpanel: " + opened.error() + " - using the built-in screens");
      app.web.failed = true;
      return;
    }
    app.web.panel = std::move(*opened);
  }
  WebPanel& panel = *app.web.panel;
  if (dialog_visible(context)) {
    (void)panel.hide();
  } else {
    // Position and size are rounded separately, so the panel's pixel size follows from the size of
    // the area and not from where it lies.
    const float sc = frame.pixels_per_point;
    const auto& r = app.web.rect;
    (void)panel.place(to_pixels(r.x0, sc), to_pixels(r.y0, sc), to_pixels(r.x1 - r.x0, sc), to_pixels(r.y1 - r.y0, sc));
  }
  if (notice) (void)panel.post_notice(*notice);
  for (const WebRequest& request : take_requests(panel)) {
    // carry_out may reset app.web.panel and leave `panel` dangling, so the code after this call
    // tests app.web.panel instead.
    carry_out(app, request);
    if (!app.web.panel) break;  // signed out: the rest belonged to the old page
  }
  WebPanel::pump();
  // The page renders smoothly and its messages wait at most about one frame.
  if (app.web.panel && app.web.panel->visible()) frame.request_repaint_after(std::chrono::milliseconds(16), app.now());
}

}  // namespace app_web
