// The settings page frame: the tab column and the cards of the chosen tab, with
// the work the frame does itself (new-device results, device lists, saving the
// appearance, the organisation query).
#pragma once

namespace app_core {
class App;
}

namespace app_settings {
void settings_page(app_core::App& app);
void settings_nav(app_core::App& app);
void settings_body(app_core::App& app);
void read_device_lists(app_core::App& app);
void start_org_query(app_core::App& app);
}  // namespace app_settings
