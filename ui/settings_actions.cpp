/*
 * Carries out what the settings controls ask for, with the typed inputs and the messages shown
 * beside them kept in one Forms record per App. Password changes are built on a copy of the list,
 * saved, and only then taken over in memory, so disk and process agree after a failure. Sign-in
 * runs on a worker that reports through shared cells, while elevated work goes through the service
 * hooks. Failures end as text in the record or the account status, or go back to the caller as a
 * Status.
 */
#include "ui/settings_actions.hpp"

#include <system_error>

#include "account/account_sync.hpp"
#include "app/config_dir.hpp"
#include "app/i18n.hpp"
#include "app/state_files.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "net/account_session.hpp"
#include "ui/app.hpp"
#include "ui/settings_forms.hpp"

namespace app_settings {

using app_core::App;

namespace {
constexpr size_t kMinPassword = 8;

// Counts decoded characters, not bytes: "öööö" takes 8 bytes in UTF-8 but counts as 4 and is too
// short.
size_t chars(std::string_view s) { return base::utf8_decode(s).size(); }
}  // namespace

Forms& forms(App& app) {
  if (!app.settings.forms) app.settings.forms = std::make_shared<Forms>();
  return *app.settings.forms;
}

// The first broken rule wins, in the order length, full list, duplicate. The keys are string
// literals, so the returned view stays valid.
std::optional<std::string_view> extra_password_refusal(const std::vector<main::PasswordEntry>& list,
                                                       std::string_view pw) {
  if (chars(pw) < kMinPassword) return "set.pw_min";
  if (list.size() >= main::kMaxExtraPasswords) return "set.pw_max";
  for (const auto& e : list) {
    if (e.pw == pw) return "set.pw_dup";
  }
  return std::nullopt;
}

void add_extra_password(App& app) {
  Forms& f = forms(app);
  std::string pw(base::trim_unicode(f.pw_value));
  if (auto refused = extra_password_refusal(app.host.extra_passwords, pw)) {
    f.pw_note = std::string(i18n::tr(*refused));
    return;
  }
  std::string label(base::trim_unicode(main::clean_password_label(f.pw_label)));
  // With two entries stored, a blank label becomes "#3".
  if (label.empty()) label = "#" + std::to_string(app.host.extra_passwords.size() + 1);
  auto next = app.host.extra_passwords;
  next.push_back({label, pw});
  f.pw_note.clear();
  if (auto saved = main::save_password_list(next); !saved) {
    // Shown as added, it would not open the PC: the host reads the file.
    f.pw_save_error = saved.error().text();
    return;
  }
  f.pw_save_error.clear();
  app.host.extra_passwords = std::move(next);
  f.pw_label.clear();
  f.pw_value.clear();
}

void delete_extra_password(App& app, size_t index) {
  Forms& f = forms(app);
  // Closes the confirmation first, so it also goes away when the index no longer fits the list or
  // the save fails.
  f.pw_delete.reset();
  if (index >= app.host.extra_passwords.size()) return;
  auto next = app.host.extra_passwords;
  next.erase(next.begin() + std::ptrdiff_t(index));
  if (auto saved = main::save_password_list(next); !saved) {
    f.pw_save_error = saved.error().text();
    return;
  }
  f.pw_save_error.clear();
  app.host.extra_passwords = std::move(next);
}

Status set_marker(std::string_view name, bool present) {
  fs::path path = config_dir() / std::string(name);
  std::error_code ec;
  if (!present) {
    // Removing a file that is not there sets no error, so clearing a marker twice succeeds.
    fs::remove(path, ec);
    if (ec) return base::fail(path.string() + ": " + ec.message());
    return base::ok();
  }
  if (fs::exists(path, ec)) return base::ok();
  fs::create_directories(config_dir(), ec);
  return base::write_file_atomic(path, "");
}

Status set_clipboard_sharing(app_core::AppShared& shared, bool on) {
  shared.clipboard_enabled.store(on ? 1 : 0);
  // The marker means off, so its presence is the opposite of the switch: turning sharing on
  // removes it.
  return set_marker("noclip", !on);
}

Status apply_device_name(App& app, std::string_view text) {
  auto stored = main::set_device_name(text);
  if (!stored) return stored;
  // Reads the name back instead of using `text`, because the name in force can differ from the
  // typed one.
  app.shared->device_name.set(main::device_name());
  return base::ok();
}

void apply_own_password(App& app) {
  Forms& f = forms(app);
  std::string pw(base::trim_unicode(app.host.new_password));
  if (chars(pw) < kMinPassword) {
    f.own_password_note = std::string(i18n::tr("set.devpw_too_short"));
    return;
  }
  f.own_password_note.clear();
  // Only hands the password to the overwrite dialog; nothing is stored here.
  app.host.password_overwrite = app_core::PasswordOverwrite{pw};
}

void start_sign_in(App& app) {
  auto& st = *app.account.state;
  auto& sv = app.services();
  if (!sv.sign_in || st.account || st.account_busy->load()) return;
  // sign_out leaves this flag set; without the reset the next sign-in would start out cancelled.
  st.sign_in_cancel->store(false);
  st.account_status = std::string(i18n::tr("acc.logging_in"));
  std::string lang = i18n::language() == i18n::kEnglish ? "en" : "de";
  // Captures copies and shared pointers, not the App, so the worker does not depend on the App's
  // lifetime.
  auto body = [sign_in = sv.sign_in, relay = app.shared->relay_url, lang, busy = st.account_busy,
               cancel = st.sign_in_cancel, cell = st.sync_outcome] {
    app_account::sign_in_worker(sign_in, relay, lang, busy, cancel, cell);
  };
  // Busy from the click on, so a second click starts nothing.
  st.account_busy->store(true);
  auto worker = [body, busy = st.account_busy] {
    busy->store(false);
    body();
  };
  if (!sv.spawn || !sv.spawn("sign-in", worker)) {
    st.account_busy->store(false);
    st.account_status = std::string(i18n::tr_literal("Abfrage konnte nicht gestartet werden"));
  }
}

void sign_out(App& app) {
  auto& st = *app.account.state;
  st.sign_in_cancel->store(true);
  account::delete_session_file();
  st.account.reset();
  app.account.session_token.reset();
  st.account_status = std::string(i18n::tr("acc.logged_out"));
}

void run_elevated(App& app, std::vector<std::string> args) {
  Forms& f = forms(app);
  auto& run = app.services().run_as_admin;
  auto started = run ? run(args) : base::Status(base::fail("no elevation"));
  f.admin_error = started ? std::string() : started.error().text();
  // Also set after a success; admin_error is empty then, so admin_error_for still returns nothing.
  f.admin_error_of = args.empty() ? std::string() : args.front();
}

// The returned view points into the Forms record and holds only until the next run_elevated
// changes it.
std::string_view admin_error_for(App& app, std::initializer_list<std::string_view> firsts) {
  const Forms& f = forms(app);
  for (auto first : firsts)
    if (f.admin_error_of == first) return f.admin_error;
  return {};
}

void leave_org(App& app) {
  Forms& f = forms(app);
  auto& run = app.services().run_as_admin_output;
  auto ran = run ? run({"--leave-org"}) : base::Result<service::ElevatedOutput>(base::fail("no elevation"));
  // The command ends with 0 either way; a failure is what it wrote on its error output.
  std::string said = ran ? std::string(base::trim(ran->err)) : ran.error().text();
  f.leave_org_error = said;
  if (!said.empty()) return;
  // Dropping the value and the mark lets start_org_query ask again the next time the general tab
  // is drawn.
  app.settings.org_status_value.reset();
  app.settings.org_status_requested = false;
}

}  // namespace app_settings
