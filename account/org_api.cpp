/*
 * Runs the organisation page's relay requests and turns each answer into one value for the page.
 * load, run_action and create_setup_code block until the relay has answered and then store an
 * OrgUpdate in the slot; device_ticket sends its result through a channel instead. start_action
 * and request_ticket supply the detached thread themselves, while load and create_setup_code run
 * on the thread that calls them. setup_create_body and parse_setup_inbox do no network work: one
 * builds a request body, the other reads an inbox answer strictly.
 */
#include "account/org_api.hpp"

#include <thread>

#include "account/json_members.hpp"
#include "app/i18n.hpp"
#include "app/json_strict.hpp"
#include "base/utf8.hpp"

namespace org {

using account::number_member;
using account::text_member;

namespace {

// Copies the elements, so the list outlives the answer it was taken from.
std::vector<Json> list_of(const Json& answer, std::string_view key) {
  std::vector<Json> out;
  for (const Json& e : main::json_array(answer, key)) out.push_back(e);
  return out;
}

Result<Json> get(const Link& l, std::string_view path) {
  return main::relay_json_call(l.call, l.relay_url, path, l.token, nullptr);
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: it would match at each position and the loop
// would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}



}  // namespace

OrgTab tab_from_word(std::string_view w) {
  if (w == "groups") return OrgTab::Groups;
  if (w == "shares") return OrgTab::Shares;
  if (w == "setup") return OrgTab::Setup;
  if (w == "audit") return OrgTab::Audit;
  if (w == "teamviewer") return OrgTab::TeamViewer;
  return OrgTab::Devices;
}

// Lists the chosen tab does not fetch go back in Loaded just as the caller passed them in. With
// me_known set, data.me must already be filled, because org/me is then not asked. After an error
// only the text is delivered and lists fetched so far are dropped.
void load(Link link, OrgData data, bool me_known, OrgTab tab, std::shared_ptr<OrgSlot> slot,
          std::shared_ptr<OrgLoading> loading) {
  // The lambda gathers the early returns, so each of them still reaches the slot and the clearing
  // of the loading flag below.
  auto result = [&]() -> OrgUpdate {
    if (!me_known) {
      auto me = get(link, "org/me");
      if (!me) return Failed{me.error().text()};
      data.me = std::move(*me);
    }
    // Returns the error's text, or nullopt on success; the target list is replaced only after a
    // successful call.
    auto fill = [&](std::string_view path, std::string_view key, std::vector<Json>& into) -> std::optional<std::string> {
      auto r = get(link, path);
      if (!r) return r.error().text();
      into = list_of(*r, key);
      return std::nullopt;
    };
    std::optional<std::string> err;
    switch (tab) {
      case OrgTab::Devices: err = fill("org/devices", "devices", data.devices); break;
      case OrgTab::Groups:
        // The group tree needs both lists.
        err = fill("org/groups", "groups", data.groups);
        // Skipped after a failed groups call, since its result would overwrite that error.
        if (!err) err = fill("org/devices", "devices", data.devices);
        break;
      case OrgTab::Shares: err = fill("org/shares", "shares", data.shares); break;
      case OrgTab::Setup: {
        auto r = get(link, "setup/inbox");
        data.inbox = r ? std::move(*r) : Json(nullptr);  // a failing inbox stays silent
        break;
      }
      case OrgTab::Audit: err = fill("org/audit", "entries", data.entries); break;
      case OrgTab::TeamViewer: break;
    }
    if (err) return Failed{std::move(*err)};
    return Loaded{std::move(data), tab};
  }();
  // The slot is filled before the flag is cleared, so whoever sees loading turn false finds the
  // result already there.
  slot->set(std::move(result));
  loading->store(false);
}

void run_action(Link link, std::string path, std::string success, Json body, std::shared_ptr<OrgSlot> slot) {
  auto r = main::relay_json_call(link.call, link.relay_url, path, link.token, &body);
  if (!r) {
    slot->set(Failed{r.error().text()});
    return;
  }
  std::string text = std::move(success);
  // The warning replaces only the plain "added" text, recognised by comparing with the same
  // translated literal; other texts for this path stay unchanged. With shared_with 3 the German
  // warning says "(3x)", with 0 the plain text stays.
  if (path == "org/group/items") {
    uint64_t s = main::json_u64(*r, "shared_with");
    if (s != 0 && text == i18n::tr_literal("Hinzugefügt.")) {
      text = std::string(
          i18n::tr_literal("Hinzugefügt. Achtung: diese Gruppe ist geteilt ({n}x) - die Empfänger bekommen den PC auch."));
      replace_all(text, "{n}", std::to_string(s));
    }
  } else if (text.find("{n}") != std::string::npos) {
    // One placeholder serves several actions, so the largest of the three counters fills it:
    // revoked 2 beside two zeros gives "2".
    uint64_t n = std::max({main::json_u64(*r, "revoked"), main::json_u64(*r, "moved"), main::json_u64(*r, "shared_with")});
    replace_all(text, "{n}", std::to_string(n));
  }
  slot->set(Notice{std::move(text)});
}

// unattended is not sent from here but only handed on to the outcome; the body must already carry
// the matching consent.
void create_setup_code(Link link, Json body, bool unattended, std::shared_ptr<OrgSlot> slot) {
  auto r = main::relay_json_call(link.call, link.relay_url, "setup/create", link.token, &body);
  if (!r) {
    slot->set(Failed{r.error().text()});
    return;
  }
  slot->set(SetupCreated{main::json_text(*r, "code"), main::json_text(*r, "web"),
                         std::string(i18n::tr_literal("Code erstellt, Link kopiert.")), unattended});
}

// run_action takes the success text before the body, the reverse of this parameter order. The
// thread owns its arguments, and its shared_ptr keeps the slot alive even if the page goes away.
void start_action(Link link, std::string path, Json body, std::string success, std::shared_ptr<OrgSlot> slot) {
  std::thread(run_action, std::move(link), std::move(path), std::move(success), std::move(body), std::move(slot))
      .detach();
}

std::variant<Json, std::string> setup_create_body(std::string_view password, std::string_view name_hint,
                                                  uint32_t max_uses, bool unattended, bool no_confirm) {
  std::string pw(base::trim_unicode(password));
  size_t chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). "äöü1" has 7
  // bytes but counts as 4 and is accepted; blanks at the ends are already trimmed and do not
  // count.
  for (unsigned char c : pw) chars += (c & 0xC0) != 0x80;
  if (chars < 4) return std::string(i18n::tr_literal("Passwort zu kurz (min. 4 Zeichen)"));
  Json body = {{"password", pw},
               {"name_hint", std::string(base::trim_unicode(name_hint))},
               {"max_uses", std::min<uint32_t>(max_uses, 25)},
               {"brand", "brenvik"},
               {"consent", unattended ? "unattended" : "ask"},
               {"no_confirm", no_confirm}};
  return body;
}

// All or nothing: one bad member in one element fails the whole answer, and no partial lists come
// back.
Result<SetupInboxReply> parse_setup_inbox(std::string_view text, uint32_t missing_max_uses) {
  auto parsed = main::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return base::fail("setup/inbox: not an object");
  SetupInboxReply r;
  if (auto st = text_member(j, "error", r.error); !st) return std::unexpected(st.error());
  // A missing list is accepted as empty, but a null one is an error.
  auto each = [&](const char* key, auto read) -> Status {
    auto it = j.find(key);
    if (it == j.end()) return base::ok();
    if (!it->is_array()) return base::fail(std::string(key) + ": not a list");
    for (const Json& e : *it) {
      if (!e.is_object()) return base::fail(std::string(key) + ": element is not an object");
      if (auto st = read(e); !st) return st;
    }
    return base::ok();
  };
  auto pending = each("pending", [&](const Json& e) -> Status {
    SetupPending p;
    // Set before reading, because number_member leaves its target untouched when the member is
    // missing.
    p.max_uses = missing_max_uses;
    for (auto st : {text_member(e, "code", p.code), text_member(e, "name_hint", p.name_hint),
                    number_member(e, "max_uses", p.max_uses), number_member(e, "uses", p.uses),
                    number_member(e, "at", p.at)})
      if (!st) return st;
    r.pending.push_back(std::move(p));
    return base::ok();
  });
  if (!pending) return std::unexpected(pending.error());
  auto claimed = each("claimed", [&](const Json& e) -> Status {
    SetupClaimed c;
    for (auto st : {text_member(e, "id", c.id), text_member(e, "name", c.name), text_member(e, "password", c.password),
                    number_member(e, "at", c.at)})
      if (!st) return st;
    r.claimed.push_back(std::move(c));
    return base::ok();
  });
  if (!claimed) return std::unexpected(claimed.error());
  return r;
}

// A failed call and an answer with an empty ticket both send none, so the receiver cannot tell
// them apart.
void device_ticket(TicketSender tx, Link link, std::string vnid) {
  Json body = {{"vnid", vnid}};
  auto r = main::relay_json_call(link.call, link.relay_url, "org/device/ticket", link.token, &body);
  std::string ticket = r ? main::json_text(*r, "ticket") : std::string();
  // A receiver that is gone (a newer request replaced it) drops the value.
  tx.send(ticket.empty() ? std::nullopt : std::optional<std::string>(std::move(ticket)));
}

TicketRequest request_ticket(Link link, std::string vnid) {
  auto [tx, rx] = base::channel<std::optional<std::string>>();
  // Copies vnid before the thread line below moves it away; swapping the two would leave
  // partner_id with a moved-from string.
  TicketRequest req{vnid, std::move(rx)};
  std::thread(device_ticket, std::move(tx), std::move(link), std::move(vnid)).detach();
  return req;
}

}  // namespace org
