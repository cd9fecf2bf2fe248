/*
 * Draws the update controls from the shared WindowUpdates record and starts work from their
 * clicks. Checks and direct installs go through the record's run function, and their progress
 * comes back through the state, which is read again each frame.
 */
#include "ui/update_row.hpp"

#include <imgui.h>

#include "app/i18n.hpp"
#include "ui/app.hpp"
#include "ui/settings_actions.hpp"
#include "gui/toolkit.hpp"
#include "ui/update_start.hpp"
#include "gui/widgets.hpp"
#include "update/markers.hpp"
#include "update/version_check.hpp"

namespace app_update {

void update_row(app_core::App& app) {
  if (!app.settings.updates) return;
  std::shared_ptr<app_update::WindowUpdates> u = app.settings.updates;
  const auto& palette = main::theme_palette();
  ui::wrapped_label(i18n::tr("upd.note"), 12, palette.text_muted);
  // The check box needs a plain bool, so the atomic is copied in before drawing and written back
  // only on a click.
  u->auto_box = u->state.auto_update.load();
  if (widgets::check_box(u->auto_box, i18n::tr("upd.auto")).clicked) {
    u->state.auto_update = u->auto_box;
    // "noupdate" in the configuration folder switches automatic updating off.
    (void)app_settings::set_marker("noupdate", !u->auto_box);
  }
  if (widgets::small_button(i18n::tr("upd.check")).clicked) {
    u->state.status.set(std::string(i18n::tr("upd.checking")));
    // The job holds its own shared pointer, so the record outlives the job even if this frame's
    // copy is gone.
    u->run([u] { update::check_now(u->state, u->fetch); });
  }
  if (auto offered = u->state.offered.get()) {
    ImGui::SameLine();
    if (widgets::small_button(i18n::tr_fmt("Update {} installieren", offered->version)).clicked) {
      if (u->service_installed()) {
        update::install_via_service(*offered, u->state, u->service_request);
      } else {
        // The offer is copied into the job because the local optional ends with this frame.
        u->run([u, release = *offered] { update::install_thread(release, u->state, u->install); });
      }
    }
  }
  if (std::string status = u->state.status.get(); !status.empty()) ui::wrapped_label(status, 12, palette.text);
}

}  // namespace app_update
