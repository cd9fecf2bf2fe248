/*
 * Turns what is known about a connecting person into a checked record and into texts for prompts
 * and logs. Records come from a relay message, from stored JSON or from a name the person gave,
 * and these ways differ: from_message and self_named clean the texts, while deserialize takes them
 * as they are, so its result needs cleaned before it is shown. The verified flag travels with the
 * record and decides how much describe reveals.
 */
#include "app/viewer_identity.hpp"

#include "app/i18n.hpp"
#include "app/json_strict.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace account {

namespace {

// Control characters, among them tab and line feed, would break a one-line text. Zero-width
// characters could hide differences between two names, and direction marks could make a name read
// in another order than it is stored.
bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

// The limit counts code points, not bytes, and dropped characters do not use it up. Trimming comes
// after the cut, so the result can be shorter: "ab cd" with limit 3 is cut to "ab " and returned
// as "ab".
std::string clean_identity_text(std::string_view text, size_t limit) {
  std::string out;
  size_t kept = 0;
  for (char32_t c : base::utf8_decode(text)) {
    if (dropped(c)) continue;
    if (kept == limit) break;
    base::utf8_append(out, c);
    ++kept;
  }
  return std::string(base::trim_unicode(out));
}

std::string ViewerIdentity::serialize() const {
  // ordered_json keeps the order of insertion; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["name"] = name;
  j["email"] = email;
  j["org_name"] = org_name;
  j["org"] = org;
  j["verified"] = verified;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ViewerIdentity> ViewerIdentity::deserialize(std::string_view json_text) {
  auto parsed = main::parse_json_strict(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return base::fail("identity: not an object");
  ViewerIdentity id;
  for (auto [key, field] : {std::pair{"name", &id.name}, {"email", &id.email}, {"org_name", &id.org_name}}) {
    if (auto it = j.find(key); it != j.end()) {
      if (!it->is_string()) return base::fail(std::string("identity: ") + key + " is not a text");
      *field = it->get<std::string>();
    }
  }
  if (auto it = j.find("org"); it != j.end()) {
    // Refuses negative numbers, fractions and values from 4294967296 on, which the cast to 32 bits
    // would otherwise cut.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return base::fail("identity: org is not a number");
    id.org = uint32_t(it->get<uint64_t>());
  }
  if (auto it = j.find("verified"); it != j.end()) {
    if (!it->is_boolean()) return base::fail("identity: verified is not a flag");
    id.verified = it->get<bool>();
  }
  return id;
}

// Strict about verified but lenient about the rest: a text of the wrong type becomes empty and an
// unusable org becomes 0, where deserialize would fail.
std::optional<ViewerIdentity> ViewerIdentity::from_message(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto v = message.find("viewer");
  if (v == message.end() || !v->is_object()) return std::nullopt;
  auto verified = v->find("verified");
  if (verified == v->end() || !verified->is_boolean() || !verified->get<bool>()) return std::nullopt;
  auto text = [&](const char* key, size_t limit) {
    auto it = v->find(key);
    return it != v->end() && it->is_string() ? clean_identity_text(it->get_ref<const std::string&>(), limit)
                                             : std::string();
  };
  ViewerIdentity id;
  id.name = text("name", 64);
  id.email = text("email", 120);
  id.org_name = text("org_name", 80);
  // The range is tested before the cast, since 4294967297 would otherwise turn into organisation
  // 1.
  if (auto o = v->find("org"); o != v->end() && o->is_number_integer()) {
    // Unsigned or signed storage, but never a fraction: 7.5 is a float and gives 0.
    if (o->is_number_unsigned() ? o->get<uint64_t>() <= UINT32_MAX : o->get<int64_t>() >= 0 && o->get<int64_t>() <= int64_t(UINT32_MAX))
      id.org = uint32_t(o->get<uint64_t>());
  }
  // Tested after cleaning, so a name made up of invisible characters alone counts as missing.
  if (id.name.empty() && id.email.empty()) return std::nullopt;
  id.verified = true;
  return id;
}

// Uses the same limits as from_message; org and verified are carried over unchanged.
ViewerIdentity ViewerIdentity::cleaned(const ViewerIdentity& id) {
  ViewerIdentity c = id;
  c.name = clean_identity_text(id.name, 64);
  c.email = clean_identity_text(id.email, 120);
  c.org_name = clean_identity_text(id.org_name, 80);
  return c;
}

// verified keeps its default of false, so describe marks such a name as not confirmed.
ViewerIdentity ViewerIdentity::self_named(std::string_view text) {
  ViewerIdentity id;
  id.name = clean_identity_text(text, 48);
  return id;
}

std::string ViewerIdentity::display_name(const ViewerIdentity& id) {
  if (!id.name.empty()) return id.name;
  if (!id.email.empty()) return id.email;
  return std::string(i18n::tr_literal("Unbekannter Benutzer"));
}

std::string ViewerIdentity::describe(const ViewerIdentity& id) {
  if (id.name.empty() && id.email.empty()) return std::string(i18n::tr_literal("Unbekannter Benutzer"));
  std::string shown = display_name(id);
  // An unverified record ends here, and its organisation is not shown, nor its e-mail address
  // beside a name.
  if (!id.verified) return shown + " – " + std::string(i18n::tr_literal("nicht bestätigt"));
  if (!id.name.empty() && !id.email.empty()) shown += " (" + id.email + ")";
  // The number stands in only when the organisation has no name; 0 means none and adds nothing.
  if (!id.org_name.empty()) {
    shown += " · " + id.org_name;
  } else if (id.org != 0) {
    shown += " · " + i18n::tr_fmt("Organisation {}", id.org);
  }
  return shown;
}

std::string ViewerIdentity::label(const ViewerIdentity& id) {
  if (!id.name.empty() && !id.email.empty()) return id.name + " <" + id.email + ">";
  return id.name.empty() ? id.email : id.name;
}

std::string ViewerIdentity::log_label(const ViewerIdentity& id) {
  // Records read from a file are not cleaned yet; a log line never takes raw text.
  std::string email = clean_identity_text(id.email, 120);
  std::string name = clean_identity_text(id.name, 64);
  // The quotes set a bare name apart from an e-mail address, which is written without them.
  std::string base = !email.empty() ? email : !name.empty() ? "\"" + name + "\"" : "unknown";
  return base + (id.verified ? " (verified)" : " (unverified)");
}

}  // namespace account
