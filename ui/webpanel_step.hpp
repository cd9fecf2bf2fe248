// The main window's per-frame handling of the embedded web panel: open it when the
// page body asks for it, keep it at the reserved area (hidden under dialogs), post
// the newest notice and carry out the page's requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct ImGuiContext;
namespace app_core {
class App;
}
namespace main {
struct Frame;
}

namespace app_web {

// OD_NO_WEBPANEL is set, to any value.
bool switched_off();
// Whether the page body reserves the page area for the panel this frame.
bool panel_wanted_by_page(const app_core::App& app);
// A point measure times the scale, rounded, saturated to 32 bits; NaN gives 0.
int32_t to_pixels(float points, float scale);
// A window of the toolkit's middle layer (a dialog) is shown in this frame.
bool dialog_visible(ImGuiContext* context);

// The web app's start page as the check fetched it: an error unless the status is 200
// and the body an HTML page (a relay without the app answers 404 or JSON).
base::Status web_app_answer(uint16_t status, std::string_view body);
// Fetches the start page (without the token) and judges it as web_app_answer does.
base::Status check_web_app(const std::string& base, const std::string& lang);

void web_panel_step(app_core::App& app, ImGuiContext* context, main::Frame& frame);

}  // namespace app_web
