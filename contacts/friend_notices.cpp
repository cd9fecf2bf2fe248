/*
 * Turns queued friend events into one notice text and handles a click on an invitation card. For a
 * join, the link must lie under the meeting or relay base and pass the plain-link check before it
 * is opened in app mode. The invitation then leaves the store and the dismiss service is called,
 * unless the launch failed.
 */
#include "contacts/friend_notices.hpp"

#include "app/i18n.hpp"
#include "app/viewer_identity.hpp"
#include "base/utf8.hpp"

namespace friends {

std::optional<std::string> notice_text(const FriendEvent& event) {
  using K = FriendEvent::Kind;
  // Names and titles come from the relay: no control, invisible or direction characters.
  FriendEvent e = event;
  if (e.kind != K::Error) {
    e.text = account::clean_identity_text(e.text, kMaxLabelChars);
    e.title = account::clean_identity_text(e.title, kMaxTitleChars);
  }
  switch (e.kind) {
    case K::Refreshed: return std::nullopt;
    case K::RequestSent: return i18n::tr_fmt("Anfrage an {} ist raus.", e.text);
    case K::RequestMatched: return i18n::tr_fmt("{} hatte dich auch gefragt - ihr seid jetzt Freunde.", e.text);
    case K::Accepted: return i18n::tr_fmt("{} ist jetzt dein Freund.", e.text);
    case K::Declined: return i18n::tr_fmt("Anfrage von {} abgelehnt.", e.text);
    case K::Removed: return i18n::tr_fmt("{} entfernt.", e.text);
    case K::InvitationDelivered:
      return i18n::tr_fmt("Einladung ist bei {} angekommen (Link liegt zusätzlich in der Zwischenablage).", e.text);
    case K::InvitationUndeliverable:
      return i18n::tr_fmt(
          "Der Relay kann noch keine Einladungen zustellen – der Link liegt in der Zwischenablage, schick ihn {} (z. B. per Chat).",
          e.text);
    case K::Invited:
      // A title of nothing but white space counts as none, which avoids a sentence that ends in a
      // bare colon.
      if (!base::trim_unicode(e.title).empty()) return i18n::tr_fmt("{} lädt dich ein: {}", e.text, e.title);
      return i18n::tr_fmt("{} lädt dich in ein Meeting ein.", e.text);
    case K::Error: return e.text;
  }
  return std::nullopt;
}

void drain_events(EventList& events, std::string& notice) {
  while (auto e = pop_event(events)) {
    // An event without text, such as a refresh, leaves the earlier notice standing.
    if (auto text = notice_text(*e)) notice = std::move(*text);
  }
}

}  // namespace friends

namespace app_meet {

bool is_plain_web_link(std::string_view link) {
  std::string_view rest;
  if (link.starts_with("https://"))
    rest = link.substr(8);
  else if (link.starts_with("http://"))
    rest = link.substr(7);
  else
    return false;
  if (rest.empty() || rest.front() == '/') return false;  // no host
  if (!base::is_valid_utf8(link)) return false;
  // The check runs on code points, not bytes: the letter À is U+00C0, but its second UTF-8 byte is
  // 0x80, which a bytewise test would take for a control character.
  for (char32_t cp : base::utf8_decode(link)) {
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return false;
    if (cp == '"' || cp == '\'' || cp == '`' || base::is_unicode_space(cp)) return false;
  }
  return true;
}

std::string app_mode_url(const std::string& link) {
  if (link.find("app=") != std::string::npos) return link;
  // "/m" becomes "/m?app=1", and "/m?x=2" becomes "/m?x=2&app=1".
  return link + (link.find('?') != std::string::npos ? "&" : "?") + "app=1";
}

void open_meeting_link(friends::Friends& store, const InvitationAction& action, std::string& notice,
                       const LinkServices& services) {
  if (action.join) {
    const bool under_page = web::is_under_base(action.link, services.meeting_web_base()) ||
                            web::is_under_base(action.link, services.relay_base());
    // A refused link still falls through to the removal below, so its card goes away; only a
    // failed launch returns early and keeps it.
    if (!under_page || !is_plain_web_link(action.link)) {
      notice = i18n::tr_literal("Dieser Einladungslink zeigt nicht auf die Meeting-Seite - nicht geöffnet.");
    } else if (services.open_app_window(app_mode_url(action.link)) == LaunchOutcome::Failed) {
      // Nothing could open it here: the invitation stays for another try.
      notice = i18n::tr_fmt("Meeting geht nicht: {}", "Kein Browser gefunden");
      return;
    } else {
      notice = i18n::tr_literal("Meeting wird geöffnet.");
    }
  }
  store.remove_invitation(action.id);
  // dismiss may be unset, but a join calls the other services without a check, so they must be
  // set.
  if (services.dismiss) services.dismiss(store.relay_context(), {action.id});
}

}  // namespace app_meet
