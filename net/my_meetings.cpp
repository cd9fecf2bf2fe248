/*
 * Keeps a list of meetings as JSON on disk, sealing the password and e2e fields when writing and
 * opening them when reading. The public load, save, forget and remember calls take one mutex and
 * then work through the _locked helpers, which expect it to be held already. Converting between
 * text and list touches neither the mutex nor the file.
 */
#include "net/my_meetings.hpp"

#include <mutex>

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "security/sealed_text.hpp"

namespace meet {
namespace {

using nlohmann::json;

// The GUI thread and the refresh worker both rewrite the file.
std::mutex& file_mutex() {
  // std::mutex is not recursive, so code that holds it must use the _locked helpers; calling
  // load_my_meetings() there would deadlock.
  static std::mutex m;
  return m;
}

std::string open_secret(const std::string& stored) {
  // An empty field skips the cipher, and one that cannot be opened also reads as empty, so a
  // single bad secret does not fail the whole load.
  if (stored.empty()) return {};
  return crypto::open_host_password(stored).value_or(std::string());
}

std::string seal_secret(const std::string& plain) { return plain.empty() ? std::string() : crypto::seal_host_password(plain); }

std::vector<MyMeeting> load_locked() {
  auto text = base::read_file(my_meetings_path());
  return parse_my_meetings(text ? std::string_view(*text) : std::string_view());
}

void save_locked(const std::vector<MyMeeting>& list) {
  base::WriteOptions o;
  o.create_parents = true;
  o.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  (void)base::write_file_atomic(my_meetings_path(), my_meetings_text(list), o);
}

void forget_locked(std::string_view id) {
  auto list = load_locked();
  std::erase_if(list, [&](const MyMeeting& m) { return m.id == id; });
  save_locked(list);
}

}  // namespace

std::filesystem::path my_meetings_path() { return app_settings::config_dir() / "meine-meetings.json"; }

std::vector<MyMeeting> parse_my_meetings(std::string_view text) {
  // With exceptions turned off, unparsable text yields a discarded value, which ends as an empty
  // list.
  json v = json::parse(text, nullptr, false);
  std::vector<MyMeeting> out;
  if (v.is_discarded() || !v.is_array()) return out;
  for (const auto& e : v) {
    MyMeeting m = MyMeeting::from_json(e);
    m.passwort = open_secret(m.passwort);
    m.e2e = open_secret(m.e2e);
    out.push_back(std::move(m));
  }
  return out;
}

std::string my_meetings_text(const std::vector<MyMeeting>& list) {
  json arr = json::array();
  for (const auto& m : list)
    arr.push_back({{"e2e", seal_secret(m.e2e)},
                   {"id", m.id},
                   {"passwort", seal_secret(m.passwort)},
                   {"termin_text", m.termin_text},
                   {"titel", m.titel}});
  // The replace handler substitutes invalid UTF-8; the default handler would throw from dump().
  return arr.dump(2, ' ', false, json::error_handler_t::replace);
}

std::vector<MyMeeting> load_my_meetings() {
  std::lock_guard lk(file_mutex());
  return load_locked();
}

void save_my_meetings(const std::vector<MyMeeting>& list) {
  std::lock_guard lk(file_mutex());
  save_locked(list);
}

void forget_my_meeting(std::string_view id) {
  std::lock_guard lk(file_mutex());
  forget_locked(id);
}

void remember_meeting(const MyMeeting& rec) {
  if (base::trim(rec.id).empty()) return;
  std::lock_guard lk(file_mutex());
  auto list = load_locked();
  MyMeeting m = rec;
  for (const auto& old : list) {
    if (old.id != m.id) continue;
    // Blank fields are filled from the stored entry, so remembering a meeting again without its
    // password keeps the old one.
    if (base::trim(m.e2e).empty()) m.e2e = old.e2e;
    if (base::trim(m.passwort).empty()) m.passwort = old.passwort;
    if (base::trim(m.titel).empty()) m.titel = old.titel;
    break;
  }
  std::erase_if(list, [&](const MyMeeting& e) { return e.id == m.id; });
  list.insert(list.begin(), std::move(m));
  // The newest entry is at the front, so a 13th meeting pushes out the last one.
  if (list.size() > kMaxMyMeetings) list.resize(kMaxMyMeetings);
  save_locked(list);
}

}  // namespace meet
