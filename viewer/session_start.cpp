/*
 * Takes a partner ID from the main window to a session window and keeps the partner list in step.
 * connect_to_id fills the form fields and goes on to connect when a saved password exists. connect
 * works from those fields alone, so they must be set before it runs. finish_session adds the
 * duration of a session that ran inside the main window. Both places that change the list write it
 * out through save straight afterwards.
 */
#include "viewer/session_start.hpp"

#include "app/i18n.hpp"
#include "base/utf8.hpp"

namespace app_session {
namespace {

void save(StartFlow& f) {
  if (f.save_partners) f.save_partners(*f.partners);
  else partners::save(*f.partners);
}

}  // namespace

std::string typed_digits(std::string_view text) {
  // Bytes of multi-byte characters are never ASCII digits in UTF-8, so a byte scan is exact.
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

bool is_own_id(const StartFlow& f, std::string_view text) {
  std::string digits = typed_digits(text);
  std::string own = f.shared->host_id.get();
  // Text without digits is not the own ID, even while the host ID is still empty.
  return !digits.empty() && digits == own;
}

void connect_to_id(StartFlow& f, const std::string& id) {
  if (is_own_id(f, id)) {
    f.hint = std::string(i18n::tr("start.self"));
    return;
  }
  f.partner_field = id;
  auto saved = partners::saved_password(*f.partners, id);
  f.password_field = saved.value_or(std::string());
  f.last_partner = id;
  // A saved but empty password counts as none, so the prompt opens.
  if (saved && !saved->empty()) {
    connect(f);
    return;
  }
  f.password_prompt_id = id;
}

void connect(StartFlow& f) {
  if (is_own_id(f, f.partner_field)) {
    f.hint = std::string(i18n::tr("start.self"));
    return;
  }
  std::string digits = typed_digits(f.partner_field);
  // Separators are already gone, so "123 456 789" passes with nine digits.
  if (digits.size() < 9 || digits.size() > 10) {
    f.shared->set_status(std::string(i18n::tr("start.bad_id")));
    return;
  }
  if (base::trim_unicode(f.password_field).empty()) {
    f.shared->set_status(std::string(i18n::tr("start.pw_needed")));
    f.password_needed = true;
    return;
  }
  std::string password = f.password_field;
  bool open_already = !f.is_session_window && f.launcher &&
                      app_sesswin::child_failed(f.launcher->children, digits) == 1;
  if (!open_already) {
    uint64_t now = partners::unix_now();
    partners::book_connection(*f.partners, digits, password, f.remember, now);
    partners::prune_tombstones(*f.partners, now);
    save(f);
  }
  if (f.launcher) app_sesswin::open_session_window(*f.launcher, digits, {app_sesswin::SessionAuth::Kind::Password, password});
}

void finish_session(StartFlow& f, std::chrono::steady_clock::time_point now) {
  f.full_screen = false;
  // Taking the record out means a second call books nothing.
  auto record = std::exchange(f.in_window, std::nullopt);
  if (record && !f.is_session_window) {
    auto d = now - record->second;
    // Whole seconds only: 59.9 s books 59, and a negative difference books 0.
    uint64_t secs = d.count() > 0 ? uint64_t(std::chrono::duration_cast<std::chrono::seconds>(d).count()) : 0;
    partners::upsert(*f.partners, record->first).seconds += secs;
    save(f);
  }
  f.hint_deadline.reset();
}

}  // namespace app_session
