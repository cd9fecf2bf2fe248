/*
 * Turns the host's published state into JSON text and back. Writing seals the password in a copy
 * of the record and replaces the file; reading checks the text strictly, opens the password and
 * gives the whole record or none. Two readers narrow that record to what their callers use, and a
 * background thread gets the writer and the host-bar queries as callbacks.
 */
#include "host/published.hpp"

#include <limits>
#include <set>

#include "app/config_dir.hpp"
#include "app/gui_loops.hpp"
#include "base/json.hpp"
#include "host/consent_files.hpp"
#include "host/state_publisher.hpp"
#include "base/thread.hpp"
#include "base/files.hpp"
#include "host/hostbar_registry.hpp"
#include "security/sealed_text.hpp"

namespace hostside {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr uint64_t kFileCap = 1u << 20;

bool get_string(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool get_names(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  // A failure further down can leave part of the names in out; parse then drops the whole record.
  out.clear();
  for (const json& n : v) {
    if (!n.is_string()) return false;
    out.push_back(n.get<std::string>());
  }
  return true;
}

// One field by its position in the declared order.
bool take_field(size_t index, const json& v, Published& p) {
  switch (index) {
    case 0: return get_string(v, p.id);
    case 1: return get_string(v, p.password);
    case 2:
      // Takes whole numbers from 0 up; -1 or 1.5 fails the record instead of being converted.
      if (!v.is_number_unsigned()) return false;
      p.at = v.get<uint64_t>();
      return true;
    case 3: return get_string(v, p.desktop);
    case 4:
      if (!v.is_boolean()) return false;
      p.remote = v.get<bool>();
      return true;
    case 5: return get_string(v, p.meet);
    case 6: return get_names(v, p.names);
  }
  return false;
}

// The order must match the cases of take_field, and the required keys must come first, since parse
// tells them apart by an index below kRequired.
constexpr std::string_view kKeys[] = {"id", "password", "at", "desktop", "remote", "meet", "names"};
constexpr size_t kRequired = 4;  // id, password, at, desktop

}  // namespace

// Written by the agent, which may run as the session's user: its exchange folder.
std::filesystem::path state_file_path() { return confirmsite::exchange_dir() / "state.json"; }

std::optional<Published> Published::parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the parser would skip it; the format does not
  bool duplicate = false;
  std::set<std::string> seen;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means the keys of the outer object, unknown ones included. A repeat is noted here
    // because the finished object holds one value per key and would no longer show it.
    if (depth == 1 && event == json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  json doc = json::parse(text, cb, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;

  Published p;
  if (doc.is_object()) {
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      auto it = doc.find(kKeys[i]);
      if (it == doc.end()) {
        if (i < kRequired) return std::nullopt;
        continue;
      }
      if (!take_field(i, *it, p)) return std::nullopt;
    }
  } else if (doc.is_array()) {
    // The array form gives the same fields by position, 4 to 7 of them: five elements set
    // everything up to remote, and the rest keep their defaults.
    if (doc.size() < kRequired || doc.size() > std::size(kKeys)) return std::nullopt;
    for (size_t i = 0; i < doc.size(); ++i)
      if (!take_field(i, doc[i], p)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Comes last, so only a record whose fields all passed gets here; a password that cannot be
  // opened rejects the whole record.
  auto plain = crypto::open_host_password(p.password);
  if (!plain) return std::nullopt;
  p.password = std::move(*plain);
  return p;
}

std::optional<Published> Published::load() {
  auto text = base::read_file(state_file_path(), kFileCap);
  if (!text) return std::nullopt;
  return parse(*text);
}

std::string published_json(const Published& p) {
  ordered_json j;
  j["id"] = p.id;
  j["password"] = p.password;
  j["at"] = p.at;
  j["desktop"] = p.desktop;
  j["remote"] = p.remote;
  j["meet"] = p.meet;
  // Left out when empty; parse then keeps the default, which is the same empty list.
  if (!p.names.empty()) j["names"] = p.names;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would throw.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status write_published(const Published& p) {
  // Sealing happens in a copy, so the caller's record keeps its plain password.
  Published sealed = p;
  sealed.password = crypto::seal_host_password(p.password);
  base::WriteOptions opt;
  opt.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  return base::context(base::write_file_atomic(state_file_path(), published_json(sealed), opt), "state.json");
}

std::optional<main::PublishedState> read_published_state() {
  auto p = Published::load();
  if (!p) return std::nullopt;
  main::PublishedState s;
  // A plain cast above the signed maximum would come out negative; 9223372036854775808 is held at
  // 9223372036854775807 instead.
  s.at = p->at > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(p->at);
  s.id = std::move(p->id);
  s.password = std::move(p->password);
  return s;
}

std::optional<hostbar::PublishedView> read_published_view() {
  auto p = Published::load();
  if (!p) return std::nullopt;
  return hostbar::PublishedView{p->remote, std::move(p->meet), p->at};
}

void spawn_state_publisher(std::shared_ptr<app_core::HostState> state) {
  PublisherSources src;
  src.any_session_live = [] { return hostbar::any_session_live(); };
  src.newest_grant_fp = [] { return hostbar::newest_grant_fp(); };
  src.controller_names = [] { return hostbar::controller_names(); };
  src.write = [](const Published& p) { (void)write_published(p); };
  // The thread's function owns the state pointer and the callbacks, since this function returns
  // while the thread still uses them.
  base::spawn_named("state-publisher", [state = std::move(state), src = std::move(src)](std::stop_token st) {
    state_publisher(state, src, *base::system_clock(), st);
  }).detach();
}

}  // namespace hostside
