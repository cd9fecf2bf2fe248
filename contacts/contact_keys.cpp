/*
 * Brings contact text into one key form, then compares, classifies and shows such keys. A key is
 * bare digits, "@" with a lower-case handle, or "k:" with a person key, and the empty string
 * stands for no contact. display_id and is_contact_id run normalize_id themselves, whereas
 * contact_matches takes its key as given, so typed text must be normalized before it gets there.
 */
#include "contacts/contact_keys.hpp"

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "base/utf8.hpp"

namespace friends {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string normalize_id(std::string_view text) {
  std::string_view t = base::trim_unicode(text);
  if (t.empty()) return {};
  // Characters other than ASCII letters, digits, "-", "." and "_" are dropped rather than refused,
  // so "@ Max Muster" becomes "@maxmuster". A lone "@" yields the empty key.
  if (t.front() == '@') {
    std::string handle;
    for (char c : base::trim_unicode(t.substr(1))) {
      if (ascii_alnum(c) || c == '-' || c == '.' || c == '_')
        handle += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return handle.empty() ? std::string() : "@" + handle;
  }
  // Unlike a handle, a person key keeps its case, because contact_matches compares it byte for
  // byte.
  if (t.size() > 1 && t.starts_with("k:")) {
    std::string person;
    for (char c : t.substr(2))
      if (ascii_alnum(c) || c == '_' || c == '-') person += c;
    return person.empty() ? std::string() : "k:" + person;
  }
  // Text without either prefix is reduced to its digits: "123 456 789" gives "123456789", and
  // plain words give the empty key.
  std::string digits;
  for (char c : t)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

std::string display_id(std::string_view text) {
  std::string key = normalize_id(text);
  if (key.starts_with("@")) return key;
  if (key.size() >= 2 && key.starts_with("k:")) return "dieser Kontakt";
  return partners::format_id(key);
}

std::string contact_key(std::string_view id, std::string_view person, std::string_view handle) {
  // A record with several fields set is named by its ID first, then by person, then by handle.
  if (!id.empty()) return std::string(id);
  if (!person.empty()) return "k:" + std::string(person);
  if (!handle.empty()) return "@" + std::string(handle);
  return {};
}

bool contact_matches(std::string_view key, std::string_view id, std::string_view person, std::string_view handle) {
  // Without this check an empty key would equal the empty ID of a contact known by handle or
  // person.
  if (key.empty()) return false;
  if (key.size() >= 2 && key.starts_with("k:")) return !person.empty() && person == key.substr(2);
  if (key.starts_with("@")) return !handle.empty() && base::ascii_iequal(handle, key.substr(1));
  return key == id;
}

bool is_contact_id(std::string_view text) {
  std::string key = normalize_id(text);
  if (key.empty()) return false;
  if (key.starts_with("@") || key.starts_with("k:")) return true;
  return key.size() == 9 || key.size() == 10;
}

std::string error_text(const ContactError& e) {
  using K = ContactError::Kind;
  std::string_view german;
  switch (e.kind) {
    case K::OwnId: german = "Das ist die eigene Vantora-ID"; break;
    case K::AlreadyFriends: german = "Ihr seid schon befreundet"; break;
    case K::RequestPending: german = "Die Anfrage läuft schon"; break;
    case K::NoRequest: german = "Von dieser ID liegt keine Anfrage vor"; break;
    case K::NotAFriend: german = "Diese ID steht nicht in der Freundesliste"; break;
    case K::Blocked: german = "Diese ID steht auf der Blockliste"; break;
    case K::InvalidId: german = "Das ist keine gültige Vantora-ID oder kein @Name"; break;
    case K::NeedsSignIn: german = "Für @Namen bitte zuerst mit dem Quarnel-Konto anmelden"; break;
    case K::Other: return e.text;
    case K::InvitationsUnsupported: german = "Der Relay kann noch keine Einladungen zustellen"; break;
    case K::NoDevice: german = "Dieser Freund hat noch keinen Vantora-PC"; break;
    case K::KeyInLink: german = "Ein Link mit Schlüssel geht nicht über den Relay"; break;
  }
  return std::string(i18n::tr_literal(german));
}

}  // namespace friends
