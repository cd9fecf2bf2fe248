#include "ui/settings_sections.hpp"

#include <imgui.h>

#include "account/account_sync.hpp"
#include "app/config_dir.hpp"
#include "app/i18n.hpp"
#include "app/password_list.hpp"
#include "ui/account_step.hpp"
#include "ui/toolkit.hpp"
#include "ui/widgets.hpp"

namespace app_settings {

using app_core::App;

namespace {
void text(std::string_view key) { ui::wrapped_label(i18n::tr(key), 13, main::theme_palette().text); }
void muted(std::string_view s) { ui::wrapped_label(s, 12, main::theme_palette().text_muted); }
}  // namespace

void save_appearance(App& app, const main::Appearance& copy) {
  ++app.appearance_saves;
  main::save_appearance(app.appearance, app.context, copy);
  if (app.services().apply_title_bar_colors) app.services().apply_title_bar_colors();
}

void general_section(App& app) {
  text("set.name");
  muted(app.shared->device_name.get());
}
void install_section(App&) { text("set.install_portable"); }
std::string org_status_text(const std::optional<base::Result<app_core::OrgStatus>>& v) {
  if (!v) return std::string(i18n::tr_literal("Wird abgefragt …"));
  if (!*v) return i18n::tr_fmt("Nicht abfragbar: {}", v->error().text());
  const auto& s = **v;
  if (s.owned)
    return i18n::tr_fmt("Dieser PC gehört der Organisation Nr. {}.", s.owner_org.empty() ? std::string("0") : s.owner_org);
  return std::string(
      i18n::tr_literal("Dieser PC gehört keiner Organisation - Verbindungen nur mit Passwort oder Bestätigung."));
}
void org_consent_section(App& app) {
  muted(org_status_text(app.settings.org_status_value));
  ui::note_item("org-status");
  // The answer shown stays until the new one arrives.
  if (widgets::small_button(i18n::tr_literal("Neu abfragen")).clicked) app.settings.org_status_requested = false;
}
void access_section(App&) { text("set.autostart"); }
void device_password_section(App& app) {
  muted(i18n::tr("set.devpw_tip"));
  if (widgets::small_button(i18n::tr("set.devpw_new")).clicked) app.password_overwrite = app_core::PasswordOverwrite{};
}
void extra_passwords_section(App& app) {
  if (app.extra_passwords.empty()) muted(i18n::tr("set.pw_empty"));
  for (const auto& e : app.extra_passwords) muted(e.label + "  " + main::password_mask(e.pw));
}
void account_card(App& app) {
  text("acc.why");
  const auto& st = *app.account_state;
  if (!st.account) return;
  muted(i18n::tr_fmt(i18n::tr("acc.hello"), st.account->user));
  bool busy = app_account::busy(app);
  ImGui::BeginDisabled(busy);
  if (widgets::small_button(i18n::tr("acc.sync_now")).clicked && !busy) app_account::sync_now(app, true);
  ImGui::EndDisabled();
  ui::note_item("acc.sync_now");
}
void privacy_note(App&) { muted(i18n::tr("acc.privacy")); }
void audio_section(App& app, main::Appearance& copy) {
  auto& st = app.settings;
  widgets::check_box(copy.mic_on, i18n::tr("set.mic_default"));
  widgets::check_box(copy.snd_on, i18n::tr("set.snd_default"));
  muted(i18n::tr_fmt("Mikrofon: {}", st.default_input));
  muted(i18n::tr_fmt("Lautsprecher: {}", st.default_output));
  if (widgets::small_button(i18n::tr("set.dev_refresh")).clicked) {
    st.input_devices.clear();
    st.output_devices.clear();
  }
}
void preset_section(App&, main::Appearance& copy) {
  for (const auto& pr : main::theme_presets()) {
    bool on = copy.preset == pr.id;
    if (ImGui::RadioButton(std::string(pr.display_name).c_str(), on)) copy.preset = std::string(pr.id);
    ui::note_item("preset:" + std::string(pr.id));
  }
}
void accent_section(App&, main::Appearance& copy) {
  static const std::array<uint8_t, 3> accents[] = {{47, 134, 255}, {56, 189, 248}, {27, 217, 106}, {239, 68, 68},
                                                    {168, 85, 247}};
  for (size_t i = 0; i < std::size(accents); ++i) {
    ImGui::PushID(int(i));
    auto a = accents[i];
    ImVec4 c(a[0] / 255.0f, a[1] / 255.0f, a[2] / 255.0f, 1);
    if (ImGui::ColorButton("##accent", c, ImGuiColorEditFlags_NoTooltip, ImVec2(24, 24))) copy.accent = a;
    ImGui::PopID();
    ImGui::SameLine();
  }
  ImGui::NewLine();
}
void size_corner_section(App&, main::Appearance& copy) {
  ImGui::SliderFloat(i18n::tr("set.size").data(), &copy.scale, 0.8f, 1.6f, "%.2f");
  int r = copy.radius;
  if (ImGui::SliderInt(i18n::tr("set.radius").data(), &r, 0, 16)) copy.radius = uint8_t(r);
  if (widgets::small_button(i18n::tr("set.reset")).clicked) {
    main::Appearance d = main::Appearance::defaults();
    copy.scale = d.scale;
    copy.radius = d.radius;
  }
}
void feedback_section(App&) { text("fb.intro"); }
void about_section(App& app) {
  text("set.version");
  muted(app.shared->relay_url);
  muted(app_settings::config_dir().string());
}

}  // namespace app_settings
