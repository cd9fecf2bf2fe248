/*
 * Draws the card bodies of the settings page in immediate mode: a section reads the current values
 * from the App, shows them and acts on a click in the same pass. Text being typed and the error
 * notes live in the Forms record from forms(app), so they last from one frame to the next.
 * Elevated commands leave the shown values alone here; the widgets are fed from the stores again
 * on the next frame. The sound, preset, accent and size sections edit the Appearance copy they are
 * handed and do not save it; save_appearance does that. The ui::note_item calls name the drawn
 * items for the automation list.
 */
#include "ui/settings_sections.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "account/account_sync.hpp"
#include "account/feedback.hpp"
#include "app/config_dir.hpp"
#include "app/i18n.hpp"
#include "app/install_paths.hpp"
#include "app/password_list.hpp"
#include "app/time_text.hpp"
#include "contacts/partners/partners.hpp"
#include "ui/account_step.hpp"
#include "ui/settings_actions.hpp"
#include "ui/settings_forms.hpp"
#include "gui/toolkit.hpp"
#include "ui/update_row.hpp"
#include "ui/update_start.hpp"
#include "gui/widgets.hpp"
#include "update/release_feed.hpp"

namespace app_settings {

using app_core::App;

namespace {
// Opaque red, fixed instead of taken from the theme palette, for the error lines and the delete
// question.
constexpr main::Rgba kErrorRed{248, 113, 113, 255};

void text(std::string_view s) { ui::wrapped_label(s, 13, main::theme_palette().text); }
void muted(std::string_view s) { ui::wrapped_label(s, 12, main::theme_palette().text_muted); }
// Named for the automation list, so a test of the real window can read what it says.
void error_line(std::string_view s) {
  // Empty means no error: nothing is drawn and no item is noted, so a section can pass its note
  // field on each frame without a check.
  if (s.empty()) return;
  ui::wrapped_label(s, 12, kErrorRed);
  ui::note_item("error:" + std::string(s));
}
void note_line(std::string_view s) {
  if (s.empty()) return;
  ui::wrapped_label(s, 12, main::theme_palette().accent);
  ui::note_item("note:" + std::string(s));
}
std::string tr(std::string_view key) { return std::string(i18n::tr(key)); }
// A field as wide as the card, named for the automation list.
bool field(const char* id, std::string_view hint, std::string& value, ImGuiInputTextFlags flags = 0) {
  // The width is capped: 500 free pixels give a field of 340, 200 free pixels give one of 200.
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x, 340.0f));
  // With EnterReturnsTrue in flags the result is true on the frame Enter is pressed; without it,
  // on frames where the text was edited. The hint is copied to a std::string because a string_view
  // need not end in a zero byte.
  bool r = ImGui::InputTextWithHint(id, std::string(hint).c_str(), &value, flags);
  ui::note_item(id);
  return r;
}
}  // namespace

void save_appearance(App& app, const main::Appearance& copy) {
  // Counts the calls, not the differences: a caller that wants to save on a real change has to
  // compare first, as general_section does.
  ++app.settings.appearance_saves;
  main::save_appearance(app.settings.appearance, app.context, copy);
  // The language follows the copy at once, so texts looked up after this call are already in the
  // chosen one.
  i18n::set_language_from_tag(copy.lang);
  // The title bar hook may be unset; the rest of the save does not depend on it.
  if (app.services().apply_title_bar_colors) app.services().apply_title_bar_colors();
}

// Pushes three colours, one style variable and a font, and takes exactly these off again. A push
// added here needs its own pop before the return, or the style carries over into the widgets drawn
// later.
widgets::Response outline_button(float width, float height, std::string_view label) {
  auto p = main::theme_palette();
  ImGui::PushStyleColor(ImGuiCol_Button, ui::vec4(p.panel));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::vec4(p.border));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(p.text));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImFont* f = ui::font_for(ui::Family::Proportional, 13.5f);
  ImGui::PushFont(f);
  // The window scale is kept so it can be put back. The new one makes up for the size the pushed
  // font really has: at scale 1 and a font size of 18, 13.5 / 18 gives 0.75. The max keeps the
  // divisor at 1 or more.
  float old = ImGui::GetCurrentWindow()->FontWindowScale;
  ImGui::SetWindowFontScale(old * 13.5f / std::max(ImGui::GetFontSize(), 1.0f));
  std::string id(label);
  // ImGui does not draw what follows "##" but counts it in the ID. Two buttons with the same label
  // in one ID scope would still share their ID.
  id += "##outline";
  bool clicked = ImGui::Button(id.c_str(), ImVec2(width, height));
  ImGui::SetWindowFontScale(old);
  ImGui::PopFont();
  ui::note_item(label);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  ui::hand_cursor_on_hover();
  widgets::Response r;
  r.clicked = clicked;
  // Hover state and rectangle are those of ImGui's last item, so no other widget may be drawn
  // between the button and these lines.
  r.hovered = ImGui::IsItemHovered();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  return r;
}

void general_section(App& app) {
  Forms& f = forms(app);
  // The name is fetched once. Fetching it on each frame would overwrite what the user is typing.
  if (!f.name_loaded) {
    f.name_input = app.shared->device_name.get();
    f.name_loaded = true;
  }
  text(tr("set.name"));
  muted(tr("set.name_hint"));
  bool enter = field("##set_name", tr("set.name"), f.name_input, ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::SameLine();
  if (widgets::small_button(tr("set.devpw_own_save")).clicked || enter) {
    // After the attempt the field takes the shared name again, also when storing failed, so it
    // shows the name in effect and not the typed text. A success clears the note of an earlier
    // failure.
    auto stored = apply_device_name(app, f.name_input);
    f.name_input = app.shared->device_name.get();
    f.name_note = stored ? std::string() : stored.error().text();
  }
  error_line(f.name_note);
  ui::space(8);
  text(tr("set.lang"));
  // The radio buttons change a copy, and the comparison below saves on the frame in which it
  // differs from the current appearance.
  main::Appearance copy = app.settings.appearance;
  // A tag other than "en" lights this button, so a stored "fr" shows as Deutsch; it turns into
  // "de" when the button is clicked.
  if (ImGui::RadioButton("Deutsch", copy.lang != "en")) copy.lang = "de";
  ui::note_item("lang:de");
  ImGui::SameLine();
  if (ImGui::RadioButton("English", copy.lang == "en")) copy.lang = "en";
  ui::note_item("lang:en");
  if (!main::Appearance::eq(copy, app.settings.appearance)) save_appearance(app, copy);
}

void install_section(App& app) {
  auto& sv = app.services();
  // An unset hook counts as not running the installed copy. Three cases follow: this is the
  // installed copy (its folder is shown), a copy is installed but this is not it (the path of that
  // program is shown), or there is none.
  bool here = sv.runs_installed_copy && sv.runs_installed_copy();
  if (here) {
    text(i18n::tr_fmt(i18n::tr("set.install_here"), main::install_dir().string()));
  } else if (main::is_installed()) {
    text(i18n::tr_fmt(i18n::tr("set.install_other"), main::installed_exe_path().string()));
  } else {
    text(tr("set.install_portable"));
  }
  muted(tr("set.install_note"));
  ui::space(4);
  // The buttons depend on whether this very program is the installed one, so a portable copy
  // offers to install even when an installation exists elsewhere.
  if (!here) {
    if (widgets::small_button(tr("set.install_do")).clicked) run_elevated(app, {"--install"});
    ImGui::SameLine();
    if (widgets::small_button(tr("set.install_with_service")).clicked) run_elevated(app, {"--install", "--with-service"});
  } else {
    // Repairing runs the same command as installing with the service.
    if (widgets::small_button(tr("set.repair")).clicked) run_elevated(app, {"--install", "--with-service"});
    ImGui::SameLine();
    // Raises the flag and nothing more; no file is removed here.
    if (widgets::small_button(tr("set.uninstall_do")).clicked) app.settings.uninstall_open = true;
  }
  // The elevated commands started above all begin with --install, so one key covers them.
  error_line(admin_error_for(app, {"--install"}));
}

namespace {

// The value has two layers: the optional is empty until an answer was taken, and the Result inside
// holds a status or an error. Hence v is tested first, then *v, and **v is read last.
std::string org_status_text(const std::optional<base::Result<app_core::OrgStatus>>& v) {
  if (!v) return std::string(i18n::tr_literal("Wird abgefragt …"));
  if (!*v) return i18n::tr_fmt("Nicht abfragbar: {}", v->error().text());
  const auto& s = **v;
  if (s.owned)
    return i18n::tr_fmt("Dieser PC gehört der Organisation Nr. {}.", s.owner_org.empty() ? std::string("0") : s.owner_org);
  return std::string(
      i18n::tr_literal("Dieser PC gehört keiner Organisation - Verbindungen nur mit Passwort oder Bestätigung."));
}

}  // namespace

void org_section(App& app) {
  std::string status = org_status_text(app.settings.org_status_value);
  muted(status);
  // Noted twice: under a fixed name, by which the line can be found, and with the text it shows.
  ui::note_item("org-status");
  ui::note_item("org-status:" + status);
  // The answer shown stays until the new one arrives.
  if (widgets::small_button(i18n::tr_literal("Neu abfragen")).clicked) app.settings.org_status_requested = false;
}

void org_consent_section(App& app) {
  org_section(app);
  ui::space(6);
  auto& sv = app.services();
  // Without the hook, or when it returns nothing, the card shows "ask". Any mode other than "ask"
  // lights the unattended button.
  std::optional<std::string> mode = sv.effective_consent ? sv.effective_consent() : std::nullopt;
  bool ask = mode.value_or("ask") == "ask";
  // RadioButton also reports a click on the option already chosen; the test of ask keeps that from
  // starting an elevated command. The local ask is not changed, so the dot moves when
  // effective_consent reports the new mode.
  if (ImGui::RadioButton(i18n::tr_literal("Jede Verbindung bestätigen").data(), ask) && !ask)
    run_elevated(app, {"--set-consent", "ask"});
  ui::note_item("consent:ask");
  if (ImGui::RadioButton(i18n::tr_literal("Ohne Bestätigung (unbeaufsichtigt)").data(), !ask) && ask)
    run_elevated(app, {"--set-consent", "unattended"});
  ui::note_item("consent:unattended");
  const auto& org = app.settings.org_status_value;
  // The tests go from the outside in: an answer is there, it is no error, and it says owned.
  // Before the first answer and after a failed query there is no button to leave.
  if (org && *org && (*org)->owned) {
    ui::space(4);
    if (widgets::small_button(i18n::tr_literal("Organisation verlassen")).clicked) leave_org(app);
  }
  error_line(forms(app).leave_org_error);
  error_line(admin_error_for(app, {"--set-consent"}));
}

void access_section(App& app) {
  Forms& f = forms(app);
  // A local copy that the check box flips, so after a click it holds the wanted value: from on, a
  // click makes it false and "off" is sent. The next frame starts from the host state again.
  bool autostart = app.host.autostart_on;
  if (widgets::check_box(autostart, tr("set.autostart")).clicked)
    run_elevated(app, {"--autostart", autostart ? "on" : "off"});
  muted(tr("set.autostart_tip"));
  ui::space(6);
  // As with autostart, svc holds the wanted state after a click, so true leads to installing. An
  // unset hook shows the box unticked.
  bool svc = app.services().service_installed && app.services().service_installed();
  if (widgets::check_box(svc, tr("set.service")).clicked)
    run_elevated(app, {svc ? "--install-service" : "--uninstall-service"});
  muted(tr("set.service_tip"));
  ui::space(6);
  bool clip = app.shared->clipboard_enabled.load() != 0;
  if (widgets::check_box(clip, tr("set.clip")).clicked) {
    // Set directly in the shared state, without an elevated command. The error text stays in the
    // form until another click replaces or clears it.
    auto done = set_clipboard_sharing(*app.shared, clip);
    f.marker_error = done ? std::string() : done.error().text();
  }
  muted(tr("set.clip_tip"));
  error_line(f.marker_error);
  // The commands of both elevated switches share this one line, so a new switch in this card needs
  // its command added to the list.
  error_line(admin_error_for(app, {"--autostart", "--install-service", "--uninstall-service"}));
}

// The shown or hidden state belongs to app.start, so revealing the password here reveals it on the
// start page too, and the other way round.
void device_password_section(App& app) {
  Forms& f = forms(app);
  auto& st = app.start;
  muted(tr("set.devpw_tip"));
  std::string pw = app.shared->password.get();
  std::string shown = st.password_shown ? pw : main::password_mask(pw);
  ui::label(shown, 16, main::theme_palette().text, ui::Family::Monospace);
  // The automation list gets the mask while the password is hidden and just the word "shown"
  // otherwise, so a revealed password is not written into it.
  ui::note_item(st.password_shown ? std::string("devpw:shown") : "devpw:" + shown);
  ImGui::SameLine();
  if (widgets::small_button(tr(st.password_shown ? "set.pw_hide" : "set.pw_show")).clicked) {
    st.password_shown = !st.password_shown;
    // The time has to be set together with the flag: password_auto_hide on the start page hides a
    // shown password without a time at once.
    if (st.password_shown) st.password_shown_at = app.now();
    else st.password_shown_at.reset();
  }
  ImGui::SameLine();
  // Places a default PasswordOverwrite as a request. No password is made here, and the line above
  // shows the shared one until that changes.
  if (widgets::small_button(tr("set.devpw_new")).clicked) app.host.password_overwrite = app_core::PasswordOverwrite{};
  ui::space(6);
  text(tr("set.devpw_own"));
  bool enter = field("##own_pw", tr("set.devpw_own_hint"), app.host.new_password, ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::SameLine();
  if (widgets::small_button(tr("set.devpw_own_save")).clicked || enter) apply_own_password(app);
  error_line(f.own_password_note);
}

void extra_passwords_section(App& app) {
  Forms& f = forms(app);
  muted(tr("set.pw_perm_tip"));
  ui::space(4);
  // The form above the list, so it stays in view however long the list is.
  field("##pw_label", tr("set.pw_label_hint"), f.pw_label);
  // The flags are built before the check box below is drawn, so switching between dots and plain
  // text shows on the next frame.
  bool enter = field("##pw_value", tr("set.pw_value"), f.pw_value,
                     ImGuiInputTextFlags_EnterReturnsTrue | (f.pw_show_value ? 0 : ImGuiInputTextFlags_Password));
  ImGui::SameLine();
  widgets::check_box(f.pw_show_value, tr("set.pw_show"));
  if (widgets::small_button(tr("set.pw_add")).clicked || enter) add_extra_password(app);
  note_line(f.pw_note);
  error_line(f.pw_save_error);
  ui::space(8);
  if (app.host.extra_passwords.empty()) muted(tr("set.pw_empty"));
  for (size_t i = 0; i < app.host.extra_passwords.size(); ++i) {
    const auto& e = app.host.extra_passwords[i];
    // The rows carry the same button labels, so the index keeps their ImGui IDs apart. Each way
    // out of the loop body has to pop it again.
    ImGui::PushID(int(i));
    std::string row = e.label + "  " + main::password_mask(e.pw);
    ui::label(row, 13, main::theme_palette().text);
    ui::note_item("pw_row:" + row);
    ImGui::SameLine();
    // pw_delete holds the index of the row being asked about, so at most one row shows the
    // question. Clicking delete on another row moves the question there.
    if (f.pw_delete == i) {
      ui::label(i18n::tr_fmt(i18n::tr("set.pw_del_sure"), e.label), 12, kErrorRed);
      ImGui::SameLine();
      // The click is remembered and not acted on yet: the cancel button is still to be drawn and
      // the ID to be popped before the deletion leaves the function.
      bool yes = widgets::small_button(i18n::tr_literal("Ja, löschen")).clicked;
      ImGui::SameLine();
      if (widgets::small_button(i18n::tr_literal("Abbrechen")).clicked) f.pw_delete.reset();
      ImGui::PopID();
      if (yes) {
        // The call may change the list that the loop and the reference e stand on, so the pass
        // ends here. The remaining rows are back on the next frame.
        delete_extra_password(app, i);
        return;
      }
      continue;
    }
    if (widgets::small_button(tr("set.pw_del")).clicked) f.pw_delete = i;
    ImGui::PopID();
  }
}

void account_card(App& app) {
  Forms& f = forms(app);
  auto& st = *app.account.state;
  text(tr("acc.why"));
  ui::space(6);
  bool busy = app_account::busy(app);
  // Signed out, the card shows either the login button or, while busy, the way to cancel, and then
  // returns. The code below relies on st.account being set.
  if (!st.account) {
    if (busy) {
      muted(tr("acc.browser_hint"));
      // Sets a flag for the running sign-in to see; the card keeps its waiting look until
      // app_account::busy turns false.
      if (widgets::small_button(tr("acc.cancel_login")).clicked) st.sign_in_cancel->store(true);
    } else if (widgets::wide_button(tr("acc.login"), true).clicked) {
      start_sign_in(app);
    }
    return;
  }
  muted(i18n::tr_fmt(i18n::tr("acc.hello"), st.account->user));
  // A stamp of 0 means there was no sync yet. Others are multiplied by 1000 for the time text, so
  // 90 is passed on as 90000.
  std::string when = st.account->synced == 0 ? tr("acc.never")
                                             : main::relative_time_text(st.account->synced * 1000, *app.services().clock);
  muted(i18n::tr_fmt(i18n::tr("acc.last_sync"), when));
  // Counting loads the partner store, so it is done when the sync stamp has changed and not on
  // each frame. Deleted entries are still in the store and add 0: five entries with two deleted
  // give 3.
  if (f.count_for_sync != st.account->synced) {
    f.count_for_sync = st.account->synced;
    f.device_count = 0;
    for (const auto& p : partners::load().entries) f.device_count += p.deleted ? 0 : 1;
  }
  muted(i18n::tr_fmt(i18n::tr("acc.count"), std::to_string(f.device_count)));
  ui::space(4);
  // Covers the sync button alone; signing out stays possible while busy.
  ImGui::BeginDisabled(busy);
  if (widgets::small_button(tr("acc.sync_now")).clicked && !busy) app_account::sync_now(app, true);
  ImGui::EndDisabled();
  ui::note_item("acc.sync_now");
  ImGui::SameLine();
  if (widgets::small_button(tr("acc.logout")).clicked) sign_out(app);
}

void privacy_note(App&) { muted(i18n::tr("acc.privacy")); }

namespace {
// A device choice on the copy: none is the system default; a stored name that is
// no longer connected stays chosen and is shown as such.
void device_choice(const char* id, std::string_view caption, std::optional<std::string>& chosen,
                   const std::vector<std::string>& names, const std::string& fallback) {
  text(caption);
  // Three cases: no choice gives the default caption with the fallback device in brackets, a
  // chosen name missing from the list gives the "gone" text, and else the name itself. With "USB
  // Mic" chosen and only "Speakers" listed, the second applies; chosen itself stays as it is.
  std::string preview = !chosen ? tr("set.dev_default") + " (" + fallback + ")"
                        : std::find(names.begin(), names.end(), *chosen) == names.end()
                            ? i18n::tr_fmt(i18n::tr("set.dev_gone"), *chosen)
                            : *chosen;
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x, 340.0f));
  bool open = ImGui::BeginCombo(id, preview.c_str());
  ui::note_item(std::string(id) + ":" + preview);
  if (open) {
    if (ImGui::Selectable(tr("set.dev_default").c_str(), !chosen)) chosen.reset();
    ui::note_item(std::string(id) + "_pick:");
    for (size_t i = 0; i < names.size(); ++i) {
      // Two devices may bear the same name; the index keeps their IDs apart, although the choice
      // is stored by name.
      ImGui::PushID(int(i));
      // An empty optional is unequal to any string, so no device is marked while the system
      // default is chosen.
      if (ui::plain_selectable(names[i], chosen == names[i])) chosen = names[i];
      ui::note_item(std::string(id) + "_pick:" + names[i]);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
}
}  // namespace

void audio_section(App& app, main::Appearance& copy) {
  auto& st = app.settings;
  text(tr("set.audio_default"));
  widgets::check_box(copy.mic_on, tr("set.mic_default"));
  widgets::check_box(copy.snd_on, tr("set.snd_default"));
  muted(tr("set.audio_note"));
  ui::space(8);
  device_choice("##mic_dev", tr("set.mic_dev"), copy.mic_dev, st.input_devices, st.default_input);
  device_choice("##spk_dev", tr("set.spk_dev"), copy.spk_dev, st.output_devices, st.default_output);
  if (widgets::small_button(tr("set.dev_refresh")).clicked) {
    // Drops the old names; reading the devices anew is not done in this function.
    st.input_devices.clear();
    st.output_devices.clear();
  }
}

void preset_section(App&, main::Appearance& copy) {
  for (const auto& pr : main::theme_presets()) {
    bool on = copy.preset == pr.id;
    // The id is what gets stored, while the display name serves as the label alone.
    if (ImGui::RadioButton(std::string(pr.display_name).c_str(), on)) copy.preset = std::string(pr.id);
    ui::note_item("preset:" + std::string(pr.id));
  }
}

void accent_section(App&, main::Appearance& copy) {
  // Red, green and blue from 0 to 255. A chosen triple is copied into the appearance, so changing
  // this table leaves stored accents as they are.
  static const std::array<uint8_t, 3> accents[] = {{47, 134, 255}, {56, 189, 248}, {27, 217, 106}, {239, 68, 68},
                                                    {168, 85, 247}};
  // An empty accent stands for this option, so choosing it removes the stored colour instead of
  // writing one.
  if (ImGui::RadioButton(i18n::tr("set.accent_preset").data(), !copy.accent)) copy.accent.reset();
  ui::note_item("accent:preset");
  for (size_t i = 0; i < std::size(accents); ++i) {
    // The colour buttons share one ID string and need the index to be told apart.
    ImGui::PushID(int(i));
    auto a = accents[i];
    // ImGui takes channels from 0 to 1: 47 becomes about 0.18, 255 becomes 1.
    ImVec4 c(a[0] / 255.0f, a[1] / 255.0f, a[2] / 255.0f, 1);
    if (ImGui::ColorButton("##accent", c, ImGuiColorEditFlags_NoTooltip, ImVec2(24, 24))) copy.accent = a;
    ui::note_item("accent:" + std::to_string(a[0]) + "," + std::to_string(a[1]) + "," + std::to_string(a[2]));
    ImGui::PopID();
    ImGui::SameLine();
  }
  // Ends the row that the last SameLine left open; without it the next widget would stand beside
  // the last colour.
  ImGui::NewLine();
}

void size_corner_section(App&, main::Appearance& copy) {
  // The stored ranges: a value outside them would be clamped away at the next start.
  ImGui::SliderFloat(i18n::tr("set.size").data(), &copy.scale, 0.85f, 1.35f, "%.2f", ImGuiSliderFlags_AlwaysClamp);
  // SliderInt works on an int while the radius is a uint8_t, hence the local value. The clamp to
  // 0..16 comes before the cast, so the narrowing loses nothing.
  int r = copy.radius;
  if (ImGui::SliderInt(i18n::tr("set.radius").data(), &r, 0, 16, "%d", ImGuiSliderFlags_AlwaysClamp))
    copy.radius = uint8_t(std::clamp(r, 0, 16));
  if (widgets::small_button(i18n::tr("set.reset")).clicked) {
    // Four fields go back to their defaults. The language and the sound choices in the same record
    // stay as they are.
    main::Appearance d = main::Appearance::defaults();
    copy.preset = d.preset;
    copy.accent = d.accent;
    copy.scale = d.scale;
    copy.radius = d.radius;
  }
}

void feedback_section(App& app) {
  Forms& f = forms(app);
  text(tr("fb.intro"));
  if (ImGui::RadioButton(tr("fb.bug").c_str(), f.fb_bug)) f.fb_bug = true;
  ImGui::SameLine();
  if (ImGui::RadioButton(tr("fb.idea").c_str(), !f.fb_bug)) f.fb_bug = false;
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x, 420.0f));
  ImGui::InputTextMultiline("##fb_text", &f.fb_text, ImVec2(std::min(ImGui::GetContentRegionAvail().x, 420.0f), 90));
  ui::note_item("##fb_text");
  if (f.fb_text.empty()) muted(tr("fb.hint"));
  field("##fb_contact", tr("fb.contact"), f.fb_contact);
  bool sending = feedback::state().load() == 1;
  // The state is tested beside the click as well, so a second message cannot start while one is
  // being sent, whatever the button reports.
  if (widgets::wide_button(tr("fb.send"), !sending).clicked && !sending) {
    feedback::Message m;
    m.error_report = f.fb_bug;
    m.text = f.fb_text;
    m.contact = f.fb_contact;
    m.version = feedback::program_version();
    m.id = app.shared->host_id.get();
    m.device = app.shared->device_name.get();
    // Marks that this form has a message on its way. If start reports false, nothing is awaited
    // and the text stays.
    f.fb_waiting = feedback::start(feedback::feedback_url(app.shared->relay_url), m);
  }
  // Read again because start may have changed it since the button was drawn.
  const uint8_t state = feedback::state().load();
  // The typed text goes only once its own message has arrived; a failure keeps it.
  if (f.fb_waiting && state != 1) {
    // State 2 clears the text, any other end keeps it. Dropping fb_waiting right after makes this
    // happen once; otherwise a state still at 2 would wipe the next message while it is being
    // typed.
    if (state == 2) f.fb_text.clear();
    f.fb_waiting = false;
  }
  const std::string note = feedback::text().get();
  if (state == 3) error_line(note);
  else note_line(note);
}

void about_section(App& app) {
  text(tr("set.version") + ": " + std::string(update::kBuildVersion));
  muted(tr("set.relay") + ": " + app.shared->relay_url);
  ui::space(4);
  text(tr("set.e2e"));
  muted(tr("set.e2e_note"));
  ui::space(4);
  text(tr("set.config"));
  std::string folder = config_dir().string();
  muted(folder);
  ui::note_item("config:" + folder);
  ui::space(6);
  text(tr("set.update"));
  // The update row draws the automatic-update switch (and writes noupdate); the host state's flag follows it.
  app_update::update_row(app);
  // The two flags have opposite senses: automatic updates on stores 0, off stores 1. Done after
  // the row is drawn, so a click counts in the same frame.
  if (app.settings.updates) app.shared->updates_disabled.store(app.settings.updates->state.auto_update.load() ? 0 : 1);
}

}  // namespace app_settings
