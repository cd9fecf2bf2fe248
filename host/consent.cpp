/*
 * Decides whether a session needs consent, shows the indicator or may skip confirmation. Each
 * getter first takes the policy cached in g_policy and reads consent.json only when there is none.
 * apply_server_policy fills that cache and brings the file into line, so the values outlast the
 * process. store_consent_mode changes only the file, so it has no effect on the getters while a
 * policy is cached.
 */
#include "host/consent.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace hostside {
namespace {

using nlohmann::json;

// Guards g_policy only; file reads and writes happen outside it.
std::mutex g_policy_mu;
std::optional<ServerPolicy> g_policy;

uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? uint64_t(s.count()) : 0;
}

// Fills one field from a JSON value; false for a value of the wrong type.
bool take_string(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool take_opt_bool(const json& v, std::optional<bool>& out) {
  if (v.is_null()) return out = std::nullopt, true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool take_u64(const json& v, uint64_t& out) {
  // Negative numbers and fractions are refused, so -1 or 3.5 makes the whole setting unusable.
  if (!v.is_number_unsigned()) return false;
  out = v.get<uint64_t>();
  return true;
}

struct Values {
  bool auto_allow, indicator, no_confirm;
};

// Turns the file into the values in force. Only a word for Ask switches auto_allow off, and
// no_confirm counts only when the source is "server". An empty setting therefore gives auto_allow
// true, indicator true, no_confirm false.
Values values_from_file(const ConsentSetting& s) {
  return {parse_consent_mode(s.consent) != ConsentMode::Ask, s.indicator.value_or(true),
          s.source == "server" && s.no_confirm.value_or(false)};
}

std::optional<ServerPolicy> policy_copy() {
  std::lock_guard lk(g_policy_mu);
  return g_policy;
}

}  // namespace

std::string_view consent_mode_word(ConsentMode m) {
  switch (m) {
    case ConsentMode::Unattended: return "unattended";
    case ConsentMode::Ask: return "ask";
    case ConsentMode::Legacy: break;
  }
  return "legacy";
}

std::optional<ConsentMode> parse_consent_mode(std::string_view text) {
  auto cps = base::utf8_decode(text);
  size_t b = 0, e = cps.size();
  while (b < e && base::is_unicode_space(cps[b])) ++b;
  while (e > b && base::is_unicode_space(cps[e - 1])) --e;
  std::string word;
  for (size_t i = b; i < e; ++i) {
    char32_t c = cps[i];
    // Only ASCII letters are lowered, which is enough for the four words compared below.
    if (c >= 'A' && c <= 'Z') c += 32;
    base::utf8_append(word, c);
  }
  if (word == "ask" || word == "fragen") return ConsentMode::Ask;
  if (word == "unattended" || word == "ohne") return ConsentMode::Unattended;
  return std::nullopt;
}

std::filesystem::path consent_file_path() {
  if (auto machine = app_settings::machine_config_dir()) return *machine / "consent.json";
  return app_settings::config_dir() / "consent.json";
}

std::optional<ConsentSetting> parse_consent_setting(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  bool duplicate = false;
  std::set<std::string> seen;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means the keys of the outermost object. The parser would accept a repeated key, so
    // it is noted here and the text refused afterwards; repeats deeper down are not checked.
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  json j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (j.is_discarded() || duplicate) return std::nullopt;

  ConsentSetting s;
  if (j.is_array()) {
    // The array form needs all six values in the order of the struct's fields, for example ["ask",
    // null, null, "", 0, ""].
    if (j.size() != 6) return std::nullopt;
    if (!take_string(j[0], s.consent) || !take_opt_bool(j[1], s.indicator) || !take_opt_bool(j[2], s.no_confirm) ||
        !take_string(j[3], s.source) || !take_u64(j[4], s.set_at) || !take_string(j[5], s.set_by))
      return std::nullopt;
    return s;
  }
  if (!j.is_object()) return std::nullopt;
  // In the object form missing keys keep their defaults and unknown keys are ignored, but one
  // value of the wrong type voids the whole setting.
  for (auto& [key, v] : j.items()) {
    bool ok = true;
    if (key == "consent") ok = take_string(v, s.consent);
    else if (key == "indicator") ok = take_opt_bool(v, s.indicator);
    else if (key == "no_confirm") ok = take_opt_bool(v, s.no_confirm);
    else if (key == "source") ok = take_string(v, s.source);
    else if (key == "set_at") ok = take_u64(v, s.set_at);
    else if (key == "set_by") ok = take_string(v, s.set_by);
    if (!ok) return std::nullopt;
  }
  return s;
}

ConsentSetting read_consent_setting() {
  auto text = base::read_file(consent_file_path(), 1 << 20);
  if (!text) return {};
  return parse_consent_setting(*text).value_or(ConsentSetting{});
}

std::string consent_setting_text(const ConsentSetting& s) {
  nlohmann::ordered_json j;
  j["consent"] = s.consent;
  j["indicator"] = s.indicator ? json(*s.indicator) : json(nullptr);
  // An unset no_confirm is left out, while an unset indicator is written as null; both are read
  // back as unset.
  if (s.no_confirm) j["no_confirm"] = *s.no_confirm;
  j["source"] = s.source;
  j["set_at"] = s.set_at;
  j["set_by"] = s.set_by;
  return j.dump(2);
}

Status write_consent_setting(const ConsentSetting& setting) {
  auto path = consent_file_path();
  if (auto made = base::create_dirs(path.parent_path()); !made) return made;
  return base::write_file_atomic(path, consent_setting_text(setting));
}

std::optional<ServerPolicy> cached_server_policy() { return policy_copy(); }

// Compares the new policy with the values in force until now, not with the file's wording. With no
// cached policy and no file, the policy true, true, false changes nothing and returns false, yet
// the file is still written.
bool apply_server_policy(bool a, bool i, bool n) {
  Values before;
  // Must be read before the cache is replaced below, or the comparison would always find no
  // change.
  if (auto p = policy_copy()) {
    before = {p->auto_allow, p->indicator, p->no_confirm};
  } else {
    before = values_from_file(read_consent_setting());
  }
  {
    std::lock_guard lk(g_policy_mu);
    g_policy = ServerPolicy{a, i, n};
  }
  bool changed = before.auto_allow != a || before.indicator != i || before.no_confirm != n;

  ConsentSetting file = read_consent_setting();
  // The file is rewritten only if it differs, so set_at does not move with each repeated policy.
  // "fragen" matches Ask, but an unset indicator does not match true.
  bool in_step = parse_consent_mode(file.consent) == (a ? ConsentMode::Unattended : ConsentMode::Ask) &&
                 file.indicator == i && file.no_confirm.value_or(false) == n && file.source == "server";
  if (!in_step) {
    ConsentSetting next{a ? "unattended" : "ask", i, n, "server", unix_now(), "server"};
    (void)write_consent_setting(next);  // the cached policy is in force regardless
  }
  return changed;
}

bool auto_allow() {
  if (auto p = policy_copy()) return p->auto_allow;
  return values_from_file(read_consent_setting()).auto_allow;
}

bool no_confirm_allowed() {
  if (auto p = policy_copy()) return p->no_confirm;
  return values_from_file(read_consent_setting()).no_confirm;
}

bool indicator_on() {
  if (auto p = policy_copy()) return p->indicator;
  return values_from_file(read_consent_setting()).indicator;
}

ConsentMode effective_consent_mode() {
  if (auto p = policy_copy()) return p->auto_allow ? ConsentMode::Unattended : ConsentMode::Ask;
  // Here an unknown word gives Legacy, which auto_allow treats like Unattended; a cached policy
  // never gives Legacy.
  return parse_consent_mode(read_consent_setting().consent).value_or(ConsentMode::Legacy);
}

// The source in the file keeps this true after a restart, before a policy has arrived again.
bool relay_managed() { return policy_copy().has_value() || read_consent_setting().source == "server"; }

// Replaces the mode, the time and the name; indicator, no_confirm and source are carried over from
// the file.
Status store_consent_mode(ConsentMode mode, std::string_view set_by) {
  ConsentSetting cur = read_consent_setting();
  auto cps = base::utf8_decode(set_by);
  // Cut by code points, not bytes, so no character is split: 41 times "ä" becomes 40, which is 80
  // bytes.
  if (cps.size() > 40) cps.resize(40);
  ConsentSetting next{std::string(consent_mode_word(mode)), cur.indicator, cur.no_confirm, cur.source, unix_now(),
                      base::utf8_encode(cps)};
  return write_consent_setting(next);
}

void reset_policy_cache_for_tests() {
  std::lock_guard lk(g_policy_mu);
  g_policy.reset();
}

}  // namespace hostside
