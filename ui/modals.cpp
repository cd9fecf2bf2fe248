/*
 * Draws the main window's dialogs and carries out what the user confirms in them. A dialog is
 * driven by a flag or an optional in App: while that is set its step draws the window, and
 * clearing it ends the dialog. Buttons and keys mostly set local flags inside the Dialog's scope;
 * the action follows once that scope has ended the ImGui window, so it may drop the form the
 * widgets were editing. Relay calls run on spawned threads and leave their answers in slots that
 * setup_step empties on a later frame. Links come in through a polled inbox file and turn into the
 * set-up dialog or a question.
 */
#include "ui/modals.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "app/device_name.hpp"
#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "host/consent.hpp"
#include "service/link.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"
#include "platform/known_folders.hpp"

namespace app_modals {

using app_core::App;
using namespace std::chrono_literals;

namespace {

// Gives an owned string, since callers append to it with +, which a string_view does not offer.
std::string tr(std::string_view key) { return std::string(i18n::tr(key)); }

// Fills the first "{}" and leaves later ones as they are: "{} ok" with "12" gives "12 ok". A
// template without a placeholder comes back unchanged and the argument is dropped; replacing at
// npos would throw.
std::string fill1(std::string_view tmpl, std::string_view arg) {
  std::string s(tmpl);
  if (auto p = s.find("{}"); p != std::string::npos) s.replace(p, 2, arg);
  return s;
}

// A wrapped label that the item list also names, "<prefix><text>", for what tests read.
void shown_label(std::string_view prefix, const std::string& text, float size, ui::Rgba colour) {
  ui::wrapped_label(text, size, colour);
  ui::note_item(std::string(prefix) + text);
}

// A centred dialog window; `framed` gives the panel fill and accent stroke.
struct Dialog {
  // What Begin returned. When it is false the contents need not be drawn, so callers test it
  // before adding widgets.
  bool visible = false;
  // Counts of what the constructor pushed, 2 and 3 when framed, else 0 and 0. The destructor pops
  // exactly these; a mismatch would spill the style into other windows.
  int colours = 0, vars = 0;
  // A null `open` gives a window without a close button. `above_centre` lifts the window: in a
  // work area starting at y 0 and 600 high, 40 puts its centre at 260.
  Dialog(std::string_view title, std::string_view id, bool framed, bool* open, float above_centre = 0) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImVec2 c(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2 - above_centre);
    // The pivot of 0.5 places the window's middle, not its corner, at c. Setting it on every frame
    // keeps the dialog centred while its content changes the automatic size.
    ImGui::SetNextWindowPos(c, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (framed) {
      ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::vec4(main::theme_panel_color()));
      ImGui::PushStyleColor(ImGuiCol_Border, ui::vec4(main::theme_accent_color()));
      colours = 2;
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
      vars = 3;
    }
    // ImGui derives the window's identity from "###" and what follows it. The title before it may
    // therefore change, with the language or a partner's name, without making a new window that
    // loses focus and state.
    std::string name(title);
    name += "###";
    name += id;
    visible = ImGui::Begin(name.c_str(), open,
                           ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize |
                               ImGuiWindowFlags_NoSavedSettings);
    // Dialogs stay above the page panels, whichever was made first.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  }
  // End is owed to Begin even when Begin returned false, so it does not depend on `visible`.
  // Popping a count of 0 does nothing.
  ~Dialog() {
    ImGui::End();
    ImGui::PopStyleVar(vars);
    ImGui::PopStyleColor(colours);
  }
};

// The typed name cleaned, or this PC's name when nothing is left.
std::string browser_login_device_name_or_default(app_core::Services& s, const std::string& typed) {
  // The result is still empty when the cleaned name is empty and the service has no device name to
  // give.
  std::string c = browser_login::clean_device_name(typed);
  if (!c.empty()) return c;
  return s.device_name ? s.device_name() : std::string();
}

// An invisible item without height. The window sizes itself to its contents, so this keeps it at
// least w wide, plus padding, however short the texts are.
void min_width(float w) { ImGui::Dummy(ImVec2(w, 0)); }

// ImGui treats the keypad's Enter as a key of its own, so both are asked for.
bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
}

void spinner() {
  float t = float(ImGui::GetTime());
  // Read before Dummy, which reserves the 14 by 14 square and moves the cursor past it.
  ImVec2 p = ImGui::GetCursorScreenPos();
  float r = 7;
  ImGui::Dummy(ImVec2(r * 2, r * 2));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float a0 = t * 6.0f;
  dl->PathArcTo(ImVec2(p.x + r, p.y + r), r - 1.5f, a0, a0 + 4.2f, 20);
  dl->PathStroke(ui::u32(main::theme_accent_color()), 0, 2.0f);
  // Leaves the cursor beside the arc, so the caller's next label lands on the same line.
  ImGui::SameLine();
}

}  // namespace

// False for an empty text. The cast matters for UTF-8: a byte above 127 may be a negative char,
// for which isspace is undefined.
bool has_non_space(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool request_armed(app_core::Instant asked_at, app_core::Instant now) {
  return now >= asked_at && now - asked_at >= 800ms;
}

std::string link_control_status(std::string_view id) { return fill1(i18n::tr("link.control"), partners::format_id(id)); }

// Looks for the updating flag file about twice a second and keeps the answer in
// app.host.update_running, so the frames between draw from the stored value without touching the
// disk.
void update_running_step(App& app) {
  auto& s = app.services();
  if (app.now() - app.window.update_poll_timer > 500ms) {
    app.window.update_poll_timer = app.now();
    std::error_code ec;
    // With the error code exists() does not throw. A look that fails counts as no update, and the
    // dialog goes away.
    app.host.update_running = s.updating_flag && std::filesystem::exists(s.updating_flag(), ec) && !ec;
  }
  if (!app.host.update_running) return;
  // No close button: the user cannot dismiss this, it ends when a later look no longer finds the
  // file.
  Dialog d(i18n::tr("upd.working"), "upd", true, nullptr);
  if (!d.visible) return;
  min_width(300);
  spinner();
  ui::label(i18n::tr("upd.restart_soon"), 13, main::theme_palette().text);
}

void uninstall_step(App& app) {
  if (!app.settings.uninstall_open) return;
  // `open` is cleared by the window's close button through Dialog and by Cancel below, so both
  // take the same way out.
  bool open = true, yes = false;
  {
    Dialog d(i18n::tr("set.uninstall_title"), "uninstall", true, &open);
    if (d.visible) {
      auto p = main::theme_palette();
      min_width(340);
      ui::label(i18n::tr("set.uninstall_sure"), 13, p.text);
      ui::space(4);
      ui::wrapped_label(i18n::tr("set.uninstall_keep"), 11.5f, p.text_muted);
      ui::space(10);
      yes = widgets::wide_button(i18n::tr("set.uninstall_yes"), true).clicked;
      ImGui::SameLine();
      if (widgets::small_button(i18n::tr("setup.cancel")).clicked) open = false;
    }
  }
  if (yes) {
    app.settings.uninstall_open = false;
    // Without a run_as_admin service a failed Status stands in, so a missing service and a refused
    // elevation both end up as error text in the status line.
    auto r = app.services().run_as_admin ? app.services().run_as_admin({"--uninstall"})
                                         : base::Status(base::fail("no elevation available"));
    app.status = r ? tr("set.uninstall_running") : r.error().text();
  } else if (!open) {
    app.settings.uninstall_open = false;
  }
}

// Asks before the stored device password is replaced. The dialog has no close button, so the
// question stays until one of its two buttons is clicked.
void overwrite_step(App& app) {
  if (!app.host.password_overwrite) return;
  bool yes = false, no = false;
  {
    Dialog d(i18n::tr("pw.overwrite_title"), "overwrite", false, nullptr);
    if (d.visible) {
      min_width(340);
      ui::wrapped_label(i18n::tr("pw.overwrite_text"), ui::body_size(), main::theme_palette().text);
      ui::space(8);
      yes = widgets::wide_button(i18n::tr("pw.overwrite_yes"), true).clicked;
      ImGui::SameLine();
      no = ImGui::Button(i18n::tr("pw.overwrite_no").data(), ImVec2(110, 34));
      ui::note_item(i18n::tr("pw.overwrite_no"));
    }
  }
  if (yes) {
    auto& s = app.services();
    // A password given with the request, such as one from a set-up reply, is used as it is;
    // otherwise a random one is made now, after the user has agreed.
    std::string pw = app.host.password_overwrite->given ? *app.host.password_overwrite->given
                                                   : (s.random_password ? s.random_password() : std::string());
    auto r = cli_tools::set_password_elevated(s, pw);
    if (!r) {
      app.status = tr("pw.not_saved") + ": " + r.error().text();
    } else if (r->saved_directly) {
      // Reached when this process stored the password itself; the shared copy then follows at
      // once. After an elevated run just the status line changes here.
      app.shared->password.set(pw);
      app.host.has_password = true;
      app.status = tr("pw.saved");
    } else {
      app.status = tr("pw.saved_admin");
    }
    // Dropped after a failure too: the status line tells the reason, and another attempt needs a
    // new request.
    app.host.password_overwrite.reset();
  } else if (no) {
    app.host.password_overwrite.reset();
  }
}

void password_prompt_step(App& app) {
  if (!app.session.password_prompt) return;
  // A copy, because resetting the prompt below destroys the original while the ID is still needed
  // for connecting.
  const std::string id = *app.session.password_prompt;
  std::string shown;
  if (app.services().partner_display_name) shown = app.services().partner_display_name(id);
  // A partner without a name, or with one made of blanks, is shown by its formatted ID so the
  // title always says who is asked for.
  if (base::trim(shown).empty()) shown = partners::format_id(id);
  bool open = true, go = false, cancel = false;
  {
    Dialog d(fill1(i18n::tr("pwask.title"), shown), "pwask", true, &open);
    if (d.visible) {
      auto p = main::theme_palette();
      min_width(320);
      ui::wrapped_label(i18n::tr("pwask.note"), 12, p.text_muted);
      ui::space(8);
      widgets::small_label(i18n::tr("pwask.pw"));
      ImGui::SetNextItemWidth(220);
      // Focus is taken on the first frame alone; asking for it on every frame would keep the user
      // from moving to the buttons.
      if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
      // Edits the start page's own password field, so the typed text is already where it belongs
      // when connecting. With this flag the call returns true on Enter, not on every edit.
      bool entered = ImGui::InputText("##pwask", &app.start.password_input,
                                      ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
      ui::note_item("field:pwask");
      if (entered && has_non_space(app.start.password_input)) go = true;
      ui::space(10);
      bool filled = has_non_space(app.start.password_input);
      if (filled) {
        go |= widgets::wide_button(i18n::tr("start.connect"), true).clicked;
      } else {
        go |= ImGui::Button(i18n::tr("start.connect").data());
        ui::note_item(i18n::tr("start.connect"));
      }
      ImGui::SameLine();
      cancel = widgets::small_button(i18n::tr("setup.cancel")).clicked;
    }
  }
  if (go) {
    // Cleared before connect(), so a prompt set during that call would not be wiped afterwards.
    // The ID goes in through the start page's field, as connect() takes no arguments.
    app.session.password_prompt.reset();
    app.start.partner_id_input = id;
    app.connect();
  } else if (cancel || !open) {
    app.session.password_prompt.reset();
  }
}

// Starts one claim of the set-up code on a thread of its own. Needs app.account.setup to be set,
// as it is dereferenced unchecked.
void start_setup_claim(App& app) {
  auto& d = *app.account.setup;
  // The exchange tests and sets in one step: if a claim was already running the flag stays true
  // and nothing more is started.
  if (d.busy->exchange(true)) return;
  auto& s = app.services();
  // The thread works on copies of the texts and of the handles to `busy` and `result`, not on the
  // dialog, which the user may close while the relay has yet to answer.
  std::string relay = app.shared->relay_url;
  std::string code = d.code;
  std::string name = browser_login_device_name_or_default(s, d.name);
  std::string id = app.shared->host_id.get();
  auto busy = d.busy;
  auto result = d.result;
  auto claim = s.claim_setup_code;
  bool started = s.spawn && s.spawn("setup-claim", [=] {
    app_core::SetupOutcome out = claim ? claim(relay, code, id, name) : app_core::SetupOutcome(std::string("no relay API"));
    result->put(std::move(out));
    busy->store(false);
  });
  if (!started) {
    // No thread will clear the flag in this case, so it is done here. The error text also keeps
    // setup_step from starting a claim again on the next frame.
    busy->store(false);
    d.error = std::string(i18n::tr_literal("Einrichtung konnte nicht gestartet werden (kein Thread)"));
  }
}

namespace {

// Asks the relay once, off the window's thread, whose list the code adds this device to.
void start_setup_lookup(App& app) {
  auto& d = *app.account.setup;
  auto& s = app.services();
  std::string id = app.shared->host_id.get();
  // Called on each frame while the form is shown, so a host ID that is still empty merely puts the
  // question off to a later frame.
  if (d.org_asked || id.empty() || !s.setup_org_name || !s.spawn) return;
  // Set before the thread is started: if that fails, the question is not repeated and the lead
  // text stays the one without a name.
  d.org_asked = true;
  auto ask = s.setup_org_name;
  auto answer = d.org_answer;
  (void)s.spawn("setup-lookup", [ask, answer, relay = app.shared->relay_url, code = d.code, id] {
    answer->put(ask(relay, code, id));
  });
}

}  // namespace

// Applies the relay's reply: device name, then password, then consent and installation. Runs on
// the caller's thread from setup_step, and expects app.account.setup to be set.
void handle_setup_outcome(App& app, app_core::SetupOutcome outcome) {
  auto& d = *app.account.setup;
  auto& s = app.services();
  if (auto* err = std::get_if<std::string>(&outcome)) {
    // The dialog stays open with the text. While it is there an automatic set-up does not claim
    // again; in the form the user can start anew.
    d.error = *err;
    return;
  }
  auto& reply = std::get<app_core::SetupClaimReply>(outcome);
  std::string name = browser_login_device_name_or_default(s, d.name);
  app.shared->device_name.set(name);
  if (s.set_device_name) s.set_device_name(name);
  if (!reply.password.empty()) {
    // A stored password is not replaced by a different one unasked: the new one goes into
    // password_overwrite, and overwrite_step puts the question. If both are equal there is nothing
    // to ask.
    if (app.host.has_password && reply.password != app.shared->password.get()) {
      app.host.password_overwrite = app_core::PasswordOverwrite{reply.password};
    } else {
      app.shared->password.set(reply.password);
      // has_password says that one is stored, so it turns true only after the store succeeded; the
      // shared password applies either way.
      if (s.store_device_password && s.store_device_password(reply.password)) app.host.has_password = true;
    }
  } else if (!app.host.has_password) {
    // The relay sent no password and none is stored, so the one in use now is stored, provided
    // there is one.
    std::string cur = app.shared->password.get();
    if (!cur.empty() && s.store_device_password && s.store_device_password(cur)) app.host.has_password = true;
  }
  d.result_text = !reply.owner_org.empty() ? reply.owner_org : reply.name_hint;
  // Set before the installation, so a failure below is shown in the dialog's final state and
  // setup_step does not claim the code a second time.
  d.done = true;
  auto mode = hostside::parse_consent_mode(reply.consent);
  // Whatever does not parse as Unattended, a missing or unknown mode included, becomes "ask", the
  // choice that grants less.
  std::string word = mode && *mode == hostside::ConsentMode::Unattended ? "unattended" : "ask";
  bool installed = s.runs_installed_copy && s.runs_installed_copy();
  if (installed) {
    std::optional<std::string> cur = s.effective_consent ? s.effective_consent() : std::nullopt;
    // Elevation is asked for only if the consent in force differs. An unknown one is an empty
    // optional, which is unequal to any word, so it is set as well.
    if (cur != word && s.run_as_admin) (void)s.run_as_admin({"--set-consent", word});
    return;
  }
  // This copy is not the installed one: installation, service and consent go into a single
  // elevated run, so there is one request for rights.
  auto r = s.run_as_admin ? s.run_as_admin({"--install", "--with-service", "--consent", word})
                          : base::Status(base::fail("no elevation available"));
  if (!r) {
    d.error = r.error().text();
    return;
  }
  // The installed copy takes over: this program ends through its own loop, so its
  // workers stop as at any other end.
  if (d.started) app.window.exit_at = app.now() + 1500ms;
}

void setup_step(App& app) {
  if (!app.account.setup) return;
  // Taken before anything is drawn, so the outcome shows in this very frame.
  if (auto out = app.account.setup->result->take()) handle_setup_outcome(app, std::move(*out));
  if (!app.account.setup) return;
  auto& d = *app.account.setup;
  // The organisation's name appears in the form's lead alone, so an automatic or finished set-up
  // does not ask for it.
  if (!d.started && !d.done) start_setup_lookup(app);
  if (auto name = d.org_answer->take()) d.org_name = std::move(*name);
  // An automatic set-up starts itself here. The error test ends it after a failed claim, which
  // would otherwise be repeated on every frame.
  bool start = d.started && !d.done && d.error.empty() && !d.busy->load();
  bool open = true, close = false;
  {
    Dialog dlg(i18n::tr("setup.title"), "setup", true, &open);
    if (dlg.visible) {
      auto p = main::theme_palette();
      min_width(360);
      if (d.done) {
        // A refused installation is not running: only the refusal is shown.
        if (d.error.empty())
          shown_label("setup-done:", fill1(i18n::tr("setup.done"), d.result_text), 13.5f, p.text);
        else
          shown_label("error:", d.error, 12, ui::rgb(230, 110, 90));
        ui::space(10);
        close = widgets::wide_button("OK", true).clicked;
      } else if (d.started) {
        spinner();
        ui::label(i18n::tr("setup.auto"), 13, p.text);
        ui::note_item(std::string("setup-auto:") + std::string(i18n::tr("setup.auto")));
        if (!d.error.empty()) {
          ui::space(6);
          shown_label("error:", d.error, 12, ui::rgb(230, 110, 90));
        }
      } else {
        // Until the relay names the organisation the lead says whose list it is without a name.
        constexpr std::string_view kUnnamed = "Wer den Link erzeugt hat, nimmt dieses Gerät in seine Liste auf.";
        std::string lead = d.org_name.empty() ? std::string(i18n::tr_literal(kUnnamed))
                                              : fill1(i18n::tr("setup.lead"), d.org_name);
        shown_label("setup-lead:", lead, 12, p.text_muted);
        ui::space(8);
        widgets::small_label(i18n::tr("setup.name"));
        ImGui::SetNextItemWidth(240);
        // Read once, so that the name field and the button below agree within a frame even if the
        // thread finishes between them.
        bool running = d.busy->load();
        if (ImGui::InputText("##setupname", &d.name, ImGuiInputTextFlags_EnterReturnsTrue) && !running) {
          // The old error goes before the new attempt, so the dialog does not show it beside a
          // running claim.
          d.error.clear();
          start = true;
        }
        if (!d.error.empty()) {
          ui::space(4);
          shown_label("error:", d.error, 12, ui::rgb(230, 110, 90));
        }
        ui::space(10);
        if (running) {
          // Drawn in place of the confirm button while a claim runs; its click is ignored.
          ImGui::Button(i18n::tr("setup.working").data());
        } else if (widgets::wide_button(i18n::tr("setup.ok"), true).clicked) {
          d.error.clear();
          start = true;
        }
        ImGui::SameLine();
        close = widgets::small_button(i18n::tr("setup.cancel")).clicked;
      }
    }
  }
  // Starting comes before closing, because start_setup_claim dereferences the dialog that the
  // reset destroys.
  if (start) start_setup_claim(app);
  if (close || !open) app.account.setup.reset();
}

// Returns the translation key of the first problem found, or an empty view if the ID can be added.
// `digits` receives the ID without its other characters: "123 456 789" becomes "123456789" and
// passes the length test, while "1234 5678" leaves 8 digits and gives "dev.add_bad_id".
std::string_view add_device_error(const App& app, const app_core::AddDeviceForm& form, std::string& digits) {
  digits.clear();
  for (char c : form.id) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() != 9 && digits.size() != 10) return "dev.add_bad_id";
  if (app.is_own_id(digits)) return "dev.add_self";
  auto& s = const_cast<App&>(app).services();
  if (s.partner_known && s.partner_known(digits)) return "dev.add_known";
  return {};
}

void add_device_step(App& app) {
  if (!app.partners.add_device) return;
  auto& form = *app.partners.add_device;
  bool open = true, submit = false, cancel = false;
  {
    Dialog d(i18n::tr("dev.add_title"), "adddev", false, &open, 40);
    if (d.visible) {
      min_width(320);
      ImGui::TextUnformatted(i18n::tr("dev.add_id").data());
      // Puts the cursor into the ID field while that is empty, but not when another field is
      // active; otherwise clicking into the name field first would lose the focus again.
      if (form.id.empty() && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
      ImGui::InputTextWithHint("##addid", i18n::tr("dev.add_id_hint").data(), &form.id);
      ui::note_item("field:add_id");
      ui::space(8);
      ImGui::TextUnformatted(i18n::tr("dev.add_name").data());
      ImGui::InputTextWithHint("##addname", i18n::tr("dev.add_name_hint").data(), &form.name);
      ui::note_item("field:add_name");
      ui::space(8);
      ImGui::TextUnformatted(i18n::tr("dev.add_pw").data());
      ImGui::InputTextWithHint("##addpw", i18n::tr("dev.add_pw_hint").data(), &form.password,
                               ImGuiInputTextFlags_Password);
      ui::note_item("field:add_password");
      if (!form.error.empty()) {
        ui::space(6);
        ui::label(form.error, 11.5f, ui::rgb(230, 110, 90));
      }
      ui::space(12);
      submit = widgets::wide_button(i18n::tr("dev.add_ok"), true).clicked;
      ImGui::SameLine();
      cancel = widgets::small_button(i18n::tr("dev.cancel")).clicked;
      // The keys count only while this dialog has the focus, so an Enter meant for another window
      // does not submit the form.
      if (ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) {
        if (enter_pressed()) submit = true;
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) cancel = true;
      }
    }
  }
  // Tested first, so cancelling wins if a submit falls into the same frame.
  if (cancel || !open) {
    app.partners.add_device.reset();
    return;
  }
  if (!submit) return;
  std::string digits;
  std::string_view err = add_device_error(app, form, digits);
  if (!err.empty()) {
    // The form stays as typed and shows the error from the next frame on.
    form.error = std::string(i18n::tr(err));
    return;
  }
  if (app.services().add_partner) app.services().add_partner(form, digits);
  {
    // The presence record has its own mutex for use across threads; it is held just for this
    // assignment, which makes the new device the one to look up.
    std::lock_guard lk(app.partners.presence->mu);
    app.partners.presence->lookup = {digits};
  }
  // A search text left standing could filter the new device out of the list just as it is
  // selected.
  app.partners.search_text.clear();
  app.partners.selected = digits;
  // Comes last: `form` refers into this optional and dangles from here on.
  app.partners.add_device.reset();
}

// Edits the form in app.partners.edit. Remove, save, cancel and the close button end the dialog;
// with none of them the function returns early and the form lives on to the next frame.
void edit_partner_step(App& app) {
  if (!app.partners.edit) return;
  auto& form = *app.partners.edit;
  auto& s = app.services();
  bool open = true, save = false, remove = false, cancel = false;
  {
    Dialog d(std::string(i18n::tr("dev.edit")) + " – " + partners::format_id(form.id), "editpartner", false, &open, 40);
    if (d.visible) {
      min_width(320);
      ImGui::TextUnformatted(i18n::tr("dev.name").data());
      ImGui::InputTextWithHint("##editname", i18n::tr("dev.add_name_hint").data(), &form.name,
                               ImGuiInputTextFlags_AutoSelectAll);
      ui::note_item("field:edit_name");
      ui::space(8);
      ImGui::TextUnformatted(i18n::tr("dev.folder").data());
      ImGui::InputText("##editgroup", &form.group, ImGuiInputTextFlags_AutoSelectAll);
      ui::note_item("field:edit_group");
      ui::space(8);
      // Only whether a password is stored is kept, to choose the hint and to offer the box that
      // forgets it; the password is not shown.
      const bool stored = s.saved_password && s.saved_password(form.id).has_value();
      ui::label(i18n::tr(stored ? "dev.pw_stored" : "dev.pw_none"), 11.5f, main::theme_palette().text_muted);
      ImGui::TextUnformatted(i18n::tr("dev.pw_set").data());
      ImGui::InputTextWithHint("##editpw", i18n::tr("dev.add_pw_hint").data(), &form.password,
                               ImGuiInputTextFlags_Password);
      ui::note_item("field:edit_password");
      if (stored) {
        widgets::check_box(form.forget_password, i18n::tr("dev.pw_clear"));
        ui::note_item("check:edit_forget");
      }
      ui::space(12);
      save = widgets::wide_button(i18n::tr("dev.save"), true).clicked;
      ui::note_item("edit:save");
      ImGui::SameLine();
      cancel = widgets::small_button(i18n::tr("dev.cancel")).clicked;
      ImGui::SameLine();
      // Removing takes a second click on the same button.
      const std::string_view remove_text = form.confirm_remove ? i18n::tr_literal("Wirklich entfernen") : i18n::tr("dev.remove");
      if (widgets::small_button(remove_text).clicked) {
        // The test must precede the assignment below: the first click finds the flag false and
        // merely sets it, the second finds it true and removes. The other way round one click
        // would do.
        if (form.confirm_remove) remove = true;
        form.confirm_remove = true;
      }
      ui::note_item(form.confirm_remove ? "edit:remove_confirm" : "edit:remove");
      if (ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) {
        if (enter_pressed()) save = true;
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) cancel = true;
      }
    }
  }
  // Removing outranks saving if both fall into one frame. The status text reads form.id, so it is
  // made before the reset below.
  if (remove) {
    if (s.remove_partner) s.remove_partner(form.id);
    app.status = i18n::tr_fmt("{} entfernt", partners::format_id(form.id));
  } else if (save) {
    if (s.save_partner) s.save_partner(form);
    app.status = std::string(i18n::tr_literal("Gespeichert."));
  } else if (!cancel && open) {
    return;
  }
  app.partners.edit.reset();
}

namespace {

// Opens what a confirmed link asks for.
void follow_link(App& app, const applink::Link& l) {
  // Handles control and meeting links. A set-up link has no branch here, since inbox_step gives it
  // a dialog of its own and does not put it up for confirmation.
  auto& s = app.services();
  if (auto* c = std::get_if<applink::Control>(&l)) {
    app.start.control_tab = true;
    app.status = link_control_status(c->id);
    app.connect_to_id(c->id);
  } else if (auto* m = std::get_if<applink::Meet>(&l)) {
    app.start.control_tab = false;
    // The start page's meeting fields are filled as well, not just the launch arguments, so they
    // match the meeting being joined.
    app.meeting.id_input = m->room;
    app.meeting.password_input = m->pass;
    if (s.launch_meeting) s.launch_meeting(app, m->room, m->pass);
  }
}

// A link from outside connects or joins only once the user says so.
void link_confirm_step(App& app) {
  if (!app.window.link_to_confirm) return;
  bool yes = false, no = false;
  {
    // No close button: the link is kept until it is accepted or declined.
    Dialog d(i18n::tr_literal("Link öffnen?"), "link-ask", false, nullptr);
    if (d.visible) {
      min_width(340);
      std::string text, button;
      if (auto* c = std::get_if<applink::Control>(&*app.window.link_to_confirm)) {
        text = i18n::tr_fmt("Ein Link möchte eine Verbindung zu {} aufbauen.", partners::format_id(c->id));
        button = i18n::tr_literal("Jetzt verbinden");
      } else if (auto* m = std::get_if<applink::Meet>(&*app.window.link_to_confirm)) {
        text = i18n::tr_fmt("Ein Link möchte dem Meeting {} beitreten.", m->room);
        button = i18n::tr_literal("Dem Meeting beitreten");
      }
      ui::wrapped_label(text, ui::body_size(), main::theme_palette().text);
      ui::space(8);
      yes = widgets::wide_button(button, true).clicked;
      ImGui::SameLine();
      std::string cancel(i18n::tr_literal("Abbrechen"));
      no = ImGui::Button(cancel.c_str(), ImVec2(110, 34));
      ui::note_item(cancel);
    }
  }
  if (yes) {
    // Moved out and cleared before it is followed, so the question is already gone while
    // connecting or launching runs, and `l` outlives the reset.
    auto l = std::move(*app.window.link_to_confirm);
    app.window.link_to_confirm.reset();
    follow_link(app, l);
  } else if (no) {
    app.window.link_to_confirm.reset();
  }
}

}  // namespace

// Draws the question for a waiting link on every frame, but looks into the inbox file at most
// about once in 900 ms.
void inbox_step(App& app) {
  link_confirm_step(app);
  if (app.now() - app.window.inbox_poll_timer < 900ms) return;
  app.window.inbox_poll_timer = app.now();
  auto& s = app.services();
  if (!s.inbox_file) return;
  auto path = s.inbox_file();
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // The usual case: with no file there, file_size reports an error and the look ends.
  if (ec) return;
  // A file too large for a link is nobody's link: it goes unread.
  if (size > kInboxCap) {
    std::filesystem::remove(path, ec);
    return;
  }
  // The cap is given again because the file may have grown since its size was taken.
  auto text = base::read_file(path, kInboxCap);
  if (!text) return;
  // Not UTF-8: left for the next look (the writer may still be at it).
  if (!base::is_valid_utf8(*text)) return;
  // Removed before parsing, so each text is handled once; one that is no link is dropped instead
  // of being read again at every look.
  std::filesystem::remove(path, ec);
  auto l = applink::parse(*text);
  if (!l) return;
  // The link's question must stay in view, also within a hidden start's first seconds.
  app.window.keep_hidden_until.reset();
  // Shown, unminimised, then focused, as the question would go unseen in a hidden or minimised
  // window.
  if (app.frame) {
    app.frame->send(main::ViewportCommand::Visible);
    app.frame->send(main::ViewportCommand::Unminimise);
    app.frame->send(main::ViewportCommand::Focus);
  }
  if (auto* st = std::get_if<applink::Setup>(&*l)) {
    // The set-up dialog asks for itself.
    app_core::SetupDialog d;
    d.code = st->code;
    // Prefilled with this PC's name, which the user can change in the form.
    d.name = s.device_name ? s.device_name() : std::string();
    app.account.setup = std::move(d);
  } else {
    // A newer link takes the place of one that is still waiting for an answer.
    app.window.link_to_confirm = std::move(*l);
  }
}

}  // namespace app_modals

namespace cli_tools {

// Returns a folder that belongs to this user and is closed to others, making it if needed. With
// XDG_RUNTIME_DIR at /run/user/1000 and user 1000 it is /run/user/1000/ondara-1000. The user
// number keeps accounts apart where the fallback, the temp folder, is shared.
base::Result<std::filesystem::path> private_temp_dir() {
  std::string base_dir;
  if (auto r = base::env("XDG_RUNTIME_DIR"); r && !r->empty()) {
    base_dir = *r;
  } else {
    base_dir = known_folders::temp().string();
  }
  std::filesystem::path dir = std::filesystem::path(base_dir) / ("ondara-" + std::to_string(::getuid()));
  // An existing entry is accepted for now; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail("cannot create " + dir.string());
  struct stat st{};
  // lstat, not stat: a symbolic link is then reported as a link and fails the directory test,
  // instead of being followed to its target.
  if (::lstat(dir.c_str(), &st) != 0) return base::fail("cannot examine " + dir.string());
  // Someone else's folder, or a link planted in its place, is not ours to write into.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return base::fail(dir.string() + " is not a private folder");
  // Covers a folder that was there before, as mkdir's mode applies to new ones: 0755 & 0077 is
  // 0055, not zero, so it is narrowed to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return base::fail("cannot protect " + dir.string());
  return dir;
}

// Tries to store the password from this process, and otherwise hands it to an elevated run in a
// temporary file. The result tells which of the two happened, and overwrite_step words its status
// by it.
base::Result<app_core::PasswordChange> set_password_elevated(app_core::Services& s, std::string_view new_password) {
  if (s.store_device_password && s.store_device_password(new_password)) {
    // Read back for comparison: a store that reports success but does not return the same password
    // counts as not saved, and the elevated way follows.
    auto back = s.load_device_password ? s.load_device_password() : std::nullopt;
    if (back && *back == new_password) return app_core::PasswordChange{true};
  }
  auto dir = private_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  uint8_t rnd[12];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return base::fail("no random name for the temporary file");
  std::string name = "od-newpw-";
  static const char* hexd = "0123456789abcdef";
  // Two hex digits a byte, high half first: 0xa3 becomes "a3", so 12 bytes give 24 characters.
  for (uint8_t b : rnd) {
    name += hexd[b >> 4];
    name += hexd[b & 15];
  }
  name += ".txt";
  std::filesystem::path path = *dir / name;
  // Created exclusively so that nothing already there is followed or reused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Fails also if the name is already taken, because of O_EXCL; there is no second try with
  // another name.
  if (fd < 0) return base::fail("cannot create the temporary password file");
  ::close(fd);
  auto w = s.write_password_file ? s.write_password_file(path, new_password) : base::Status(base::fail("no writer"));
  if (!w) {
    std::error_code ec;
    // A failed write may have left part of the password behind, so the file goes before the error
    // is returned.
    std::filesystem::remove(path, ec);
    return std::unexpected(w.error());
  }
  ::chmod(path.c_str(), 0600);
  // The command line carries the file's path, not the password, since other processes can often
  // read a program's arguments.
  auto r = s.run_as_admin ? s.run_as_admin({"--new-password", path.string()}) : base::Status(base::fail("no elevation"));
  // The elevated run has ended either way: whatever it left of the file goes now.
  std::error_code ec;
  // The error code is ignored: the elevated run may have removed the file already.
  std::filesystem::remove(path, ec);
  if (!r) return std::unexpected(r.error());
  return app_core::PasswordChange{false};
}

}  // namespace cli_tools
