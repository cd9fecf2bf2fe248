/*
 * Draws the friends page and carries out what its rows ask for. Each frame drains the store's
 * events into the status line, draws the cards, and collects connect, meeting and invitation
 * clicks in a PageActions that run_actions handles after drawing; request and removal buttons call
 * the store at once. Creating a meeting runs on a worker that shares a MeetingJob with the window,
 * and take_meeting_result must be called afterwards to pick up the outcome and allow the next one.
 * Installed services replace the built-in ones under one mutex. A separate loop polls presence and
 * merges the answers into a record shared with the window.
 */
#include "ui/friends_page.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <mutex>

#include "app/config_dir.hpp"
#include "app/device_name.hpp"
#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "app/state_files.hpp"
#include "app/time_text.hpp"
#include "app/viewer_identity.hpp"
#include "base/utf8.hpp"
#include "contacts/friend_actions.hpp"
#include "contacts/friend_calls.hpp"
#include "contacts/friends_book.hpp"
#include "contacts/presence.hpp"
#include "net/my_meetings.hpp"
#include "platform/browser_launch.hpp"
#include "security/identity.hpp"
#include "service/link.hpp"
#include "ui/app.hpp"
#include "ui/page_pieces.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace app_friends {

namespace {

// Texts about other people: no control, invisible or direction characters.
std::string clean(std::string_view text, size_t limit = friends::kMaxTitleChars) {
  return account::clean_identity_text(text, limit);
}
std::string clean_label(std::string_view text) { return clean(text, friends::kMaxLabelChars); }

// A row's ID scope from a text that came from the relay: hashed here, because the
// toolkit's own hashing treats "###" inside it as a reset and lets rows collide.
void push_text_id(std::string_view text) { ImGui::PushID(static_cast<int>(std::hash<std::string_view>{}(text))); }

// min_width takes the space available at the moment of the call, so the card fills the width of
// the window or child it is drawn in. Build the style directly before opening the frame.
ui::FrameStyle card(ui::Rgba stroke, ui::Rgba fill, ui::Margin margin) {
  ui::FrameStyle fs;
  fs.fill = fill;
  fs.stroke = stroke;
  fs.radius = 10;
  fs.margin = margin;
  fs.min_width = ImGui::GetContentRegionAvail().x;
  return fs;
}

const ui::Margin kRowMargin{12, 12, 8, 8};

// The token is read under its own mutex and only its presence leaves the function, so the lock is
// not held while drawing.
bool signed_in(const friends::Friends& store) {
  std::lock_guard lock(store.token_mu);
  return !store.token.empty();
}

// Buttons at the right end of a row, the first one given rightmost.
struct RightButtons {
  float right = 0;
  explicit RightButtons(float row_right) : right(row_right) {}
  // Call this directly before drawing the button with the same text, since the width is computed
  // from that text plus the frame padding on both sides. With right = 500, a 60 pixel text and a
  // padding of 8, the button is 76 wide and starts at 424; after the gap of 6 the next one ends at
  // 418.
  bool place(std::string_view text) {
    float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + ImGui::GetStyle().FramePadding.x * 2;
    right -= w;
    // `right` is a screen coordinate, while SameLine expects an offset within the window's
    // content, so the window position is taken off and the scroll offset added back.
    ImGui::SameLine(right - ImGui::GetWindowPos().x + ImGui::GetScrollX());
    right -= 6;
    return true;
  }
};

void invitation_card(const friends::Einladung& inv, const main::ThemePalette& p, PageActions& actions) {
  ui::FrameScope frame(card(p.accent, p.panel, kRowMargin));
  push_text_id(inv.id);
  // The right edge is measured before anything is drawn in the row, while the cursor is still at
  // its left end.
  const float row_right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  // The group makes the lines of text one item, so the buttons that follow with SameLine sit
  // beside the whole block and not beside its last line.
  ImGui::BeginGroup();
  std::string who = clean_label(inv.name);
  // A name that is empty or only spaces after cleaning would leave the sentence without a subject,
  // so the formatted ID takes its place.
  if (base::trim_unicode(who).empty()) who = partners::format_id(inv.vnid);
  ui::label(i18n::tr_fmt("{} lädt dich in ein Meeting ein", who), 13, p.text);
  std::string title = clean(inv.titel);
  if (!title.empty()) ui::label(title, 11, p.text_muted);
  ImGui::EndGroup();
  RightButtons b(row_right);
  b.place("Verwerfen");
  // The last field tells the two buttons apart: false dismisses the invitation, true joins the
  // meeting.
  if (widgets::small_button("Verwerfen").clicked) actions.invitation = app_meet::InvitationAction{inv.id, inv.link, false};
  ui::note_item("invitation:dismiss:" + inv.id);
  b.place(i18n::tr_literal("Beitreten"));
  if (widgets::small_button(i18n::tr_literal("Beitreten")).clicked)
    actions.invitation = app_meet::InvitationAction{inv.id, inv.link, true};
  ui::note_item("invitation:join:" + inv.id);
  ImGui::PopID();
}

void header_row(const friends::Friends& store, const main::ThemePalette& p) {
  ui::label(i18n::tr("nav.friends"), 19, p.text);
  ui::note_item("friends:heading");
  ImGui::SameLine();
  ui::note_item("friends:state:" + pieces::friends_panel_status(store, p.accent, p.text_muted));
}

void add_friend_card(app_core::App& app, friends::Friends& store, const main::ThemePalette& p) {
  ui::FrameScope frame(card(p.border, p.panel, ui::Margin::all(12)));
  // The store's token decides both the caption and the hint: the @name form is offered only when a
  // token is present.
  const bool in = signed_in(store);
  widgets::small_label(in ? i18n::tr_literal("Vantora-Nummer oder @Name des Freundes")
                          : i18n::tr_literal("Vantora-Nummer des Freundes"));
  ImGui::SetNextItemWidth(190);
  const char* hint = in ? "497 628 420 oder @mika" : "497 628 420";
  ImGui::InputTextWithHint("##friend_input", hint, &app.friends.input);
  ui::note_item("friends:input");
  // Enter ends the editing of a single-line field, but so does clicking elsewhere. Testing the key
  // as well keeps a mere loss of focus from sending the request.
  const bool entered = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGuiKey_Enter, false);
  ImGui::SameLine();
  const bool clicked = widgets::small_button(i18n::tr_literal("Anfrage senden")).clicked;
  ui::note_item("friends:send");
  if (clicked || entered) send_request(app, store);
  if (!app.friends.status.empty()) {
    ui::space(4);
    ui::label(app.friends.status, 11, p.text_muted);
    ui::note_item("friends:notice:" + app.friends.status);
  }
}

// Accept and decline call the store while the card is being drawn, and their outcome goes to the
// page's status line. A successful decline leaves the status as it was.
void incoming_request_card(app_core::App& app, friends::Friends& store, const friends::Request& r,
                           const main::ThemePalette& p) {
  ui::FrameScope frame(card(p.accent, p.faint, kRowMargin));
  const std::string key = friends::contact_key_of(r);
  push_text_id(key);
  const float row_right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  ui::label(i18n::tr_fmt("{} möchte dein Freund sein", clean_label(friends::label(r))), 12.5f, p.text);
  ui::note_item("request:in:" + key);
  RightButtons b(row_right);
  b.place(i18n::tr_literal("Ablehnen"));
  if (widgets::small_button(i18n::tr_literal("Ablehnen")).clicked) {
    if (auto d = friends::decline_request(store, key); !d) app.friends.status = friends::error_text(d.error());
  }
  ui::note_item("request:decline:" + key);
  b.place(i18n::tr_literal("Annehmen"));
  if (widgets::small_button(i18n::tr_literal("Annehmen")).clicked) {
    auto a = friends::accept(store, r);
    app.friends.status = a ? i18n::tr_fmt("{} ist jetzt dein Freund.", clean_label(*a)) : friends::error_text(a.error());
  }
  ui::note_item("request:accept:" + key);
  // Cleaning comes before shortening, so the 90 characters short_message allows are counted on the
  // text that is really shown.
  std::string message = clean(r.nachricht, 500);
  if (!message.empty()) ui::label(short_message(message), 11, p.text_muted);
  ImGui::PopID();
}

void outgoing_request_line(app_core::App& app, friends::Friends& store, const friends::Request& r,
                           const main::ThemePalette& p) {
  const std::string key = friends::contact_key_of(r);
  push_text_id(key);
  const float row_right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  ui::label(i18n::tr_fmt("an {} – wartet auf Zustimmung", clean_label(friends::label(r))), 11.5f, p.text_muted);
  ui::note_item("friends:outgoing:" + key);
  RightButtons b(row_right);
  // withdraw_button draws the button itself, so the text measured here has to match its caption or
  // the button will not line up with the right edge.
  b.place(i18n::tr_literal("Zurücknehmen"));
  pieces::withdraw_button(store, r, app.friends.status);
  ui::note_item("request:withdraw:" + key);
  ImGui::PopID();
}

void friend_card(app_core::App& app, friends::Friends& store, const friends::Friend& f, const main::ThemePalette& p,
                 PageActions& actions) {
  const FriendCardView v = friend_card_view(f);
  const std::string key = friends::contact_key_of(f);
  ui::FrameScope frame(card(p.border, p.panel, kRowMargin));
  push_text_id(key);
  const float row_right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  ImVec2 a = ImGui::GetCursorScreenPos();
  // The draw list takes no part in the layout, so the Dummy below reserves the space for the dot
  // and gives SameLine an item to follow.
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(a.x + 4, a.y + 9), 4, ui::u32(v.online ? p.accent : p.text_muted));
  ImGui::Dummy(ImVec2(8, 18));
  ImGui::SameLine(0, 14);
  ImGui::BeginGroup();
  ui::label(v.label, 13, p.text);
  ui::note_item("friend:" + key);
  if (v.online) ui::note_item("friend:online:" + key);
  ui::label(v.info, 10.5f, p.text_muted);
  ui::note_item("friend:info:" + key);
  // IsItemHovered refers to the info line just drawn, so no other widget may come between the two.
  if (!v.hover.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", v.hover.c_str());
  ImGui::EndGroup();
  RightButtons b(row_right);
  b.place("Entfernen");
  if (widgets::small_button("Entfernen").clicked) {
    if (auto r = friends::remove(store, f); !r) app.friends.status = friends::error_text(r.error());
  }
  ui::note_item("friend:remove:" + key);
  b.place("Fernwartung");
  // The button stays visible for a friend who cannot be reached, so the row keeps its layout. Each
  // BeginDisabled needs its EndDisabled, whatever the condition was.
  ImGui::BeginDisabled(!v.can_connect);
  if (widgets::small_button("Fernwartung").clicked && v.can_connect) actions.connect_to = f.vnid;
  ImGui::EndDisabled();
  if (v.can_connect && ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", i18n::tr_literal("Sofort verbinden – zulassen muss er es trotzdem").data());
  ui::note_item("friend:connect:" + key);
  b.place("Meeting");
  // The friend is copied into the actions, so the request does not depend on the list being drawn.
  if (widgets::small_button("Meeting").clicked) actions.meeting = f;
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", i18n::tr_literal("Meeting anlegen, Einladung an den Freund schicken und den Link in die "
                                             "Zwischenablage legen")
                                .data());
  ui::note_item("friend:meeting:" + key);
  ImGui::PopID();
}

}  // namespace

// Builds the row's texts without drawing anything. The info line joins its parts with " · ":
// handle, ID and presence for a friend with an ID, or the handle and a note that there is no PC.
// Parts that do not apply are left out before joining, so no stray separator appears.
FriendCardView friend_card_view(const friends::Friend& f) {
  FriendCardView v;
  v.label = clean_label(friends::label(f));
  v.online = f.online;
  // Being online is not enough: connecting needs an ID to dial.
  v.can_connect = f.online && !f.vnid.empty();
  std::vector<std::string> parts;
  std::string handle = clean_label(f.handle);
  // The handle is skipped when the name already shows it: name "@mika" with handle "mika" adds
  // nothing, while name "Mika" adds "@mika".
  if (!handle.empty() && base::trim_unicode(f.name) != "@" + f.handle) parts.push_back("@" + handle);
  if (!f.vnid.empty()) {
    std::string id = partners::format_id(f.vnid);
    // The ID stands for one PC and the suffix counts the others, so three entries in geraete give
    // " +2 PC".
    if (f.geraete.size() > 1) id += " +" + std::to_string(f.geraete.size() - 1) + " PC";
    parts.push_back(std::move(id));
    parts.push_back(f.online ? std::string("online") : main::relative_time_text(f.gesehen));
  } else {
    parts.push_back(std::string(i18n::tr_literal("kein Vantora-PC")));
  }
  for (size_t i = 0; i < parts.size(); ++i) v.info += (i ? " · " : "") + parts[i];
  if (f.geraete.size() >= 2)
    for (size_t i = 0; i < f.geraete.size(); ++i) {
      const auto& d = f.geraete[i];
      if (i) v.hover += '\n';
      v.hover += partners::format_id(d.vnid) + "  " + clean_label(d.label) + (d.online ? "  (online)" : "");
    }
  return v;
}

// Counts UTF-8 characters, not bytes, and remembers where the 90th one starts. A text of 90
// characters is returned whole; one of 91 is cut to 89 plus the ellipsis, which again makes 90.
std::string short_message(std::string_view text) {
  size_t count = 0, cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so they are not counted and the cut never
    // falls inside one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == 89) cut = i;
    ++count;
  }
  if (count <= 90) return std::string(text);
  return std::string(text.substr(0, cut)) + "…";
}

// The config folder, relay and session token are captured as they are at this call, with an empty
// relay when there is no shared state. Identity and device name are passed as functions, so
// building the arguments every frame does not look them up.
friends::StartArgs start_args(app_core::App& app) {
  friends::StartArgs a;
  a.config_dir = app_settings::config_dir();
  a.relay = app.shared ? app.shared->relay_url : std::string();
  a.session_token = app.account.session_token;
  a.identity = [] { return crypto::machine_identity(); };
  a.device_name = [] { return main::device_name(); };
  return a;
}

app_meet::LinkServices link_services() {
  app_meet::LinkServices s;
  s.meeting_web_base = [] { return applink::meeting_web_base(); };
  s.relay_base = [] { return meet::relay_base(); };
  s.open_app_window = [](const std::string& url) {
    // Only BrowserStart::None counts as a failure; every other value means that a window was
    // started.
    return platform::open_app_window(url) == platform::BrowserStart::None ? app_meet::LaunchOutcome::Failed
                                                                          : app_meet::LaunchOutcome::Started;
  };
  s.dismiss = [](friends::RelayContext c, std::vector<std::string> ids) { friends::dismiss_invitations(c, std::move(ids)); };
  return s;
}

MeetingServices meeting_services() {
  MeetingServices s;
  s.create_meeting = [](const std::string& title) { return meet::create_meeting(title, false); };
  s.remember = [](const meet::MyMeeting& m) { meet::remember_meeting(m); };
  s.invitation_text = [](const meet::MyMeeting& m) { return applink::meeting_invitation(m); };
  s.meeting_url = [](const meet::MyMeeting& m) { return applink::meeting_url(m.id, m.passwort); };
  return s;
}

std::shared_ptr<friends::Friends> store_of(app_core::App& app) {
  return friends::get_or_start(app.friends.store, start_args(app));
}

// Gives an empty list when the store cannot start, so callers need no check of their own. The
// labels are cleaned here.
std::vector<app_core::FriendView> friend_views(app_core::App& app) {
  std::vector<app_core::FriendView> out;
  auto store = store_of(app);
  if (!store) return out;
  for (const auto& f : store->sorted_friends()) out.push_back({f.vnid, clean_label(friends::label(f)), f.online});
  return out;
}

size_t request_count(app_core::App& app) {
  auto store = store_of(app);
  return store ? store->incoming_requests().size() : 0;
}

size_t invitation_count(app_core::App& app) {
  auto store = store_of(app);
  return store ? store->invitations().size() : 0;
}

// A failure keeps the input, so the user can correct it and send again.
void send_request(app_core::App& app, friends::Friends& store) {
  auto r = friends::send_request(store, app.friends.input);
  if (!r) {
    app.friends.status = friends::error_text(r.error());
    return;
  }
  app.friends.status = i18n::tr_fmt("Anfrage an {} unterwegs - sie gilt erst, wenn er zustimmt.", *r);
  app.friends.input.clear();
}

namespace {
// Guards both installed() and installed_meeting(). Hold it while reading or replacing either of
// them.
std::mutex& installed_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<app_meet::LinkServices>& installed() {
  static std::optional<app_meet::LinkServices> links;
  return links;
}
std::optional<MeetingServices>& installed_meeting() {
  static std::optional<MeetingServices> s;
  return s;
}
// Returns a copy, so the services are called without the lock held and a replacement during a call
// does not pull them away.
MeetingServices current_meeting_services() {
  std::lock_guard lock(installed_mu());
  return installed_meeting() ? *installed_meeting() : meeting_services();
}

std::string friend_label(const friends::Friend& f) { return clean_label(friends::label(f)); }

}  // namespace

// open_app_window alone decides whether the record counts as filled; a record without it restores
// the built-in services even if other fields are set.
void install_link_services(app_meet::LinkServices links) {
  std::lock_guard lock(installed_mu());
  if (links.open_app_window)
    installed() = std::move(links);
  else
    installed().reset();
}

void install_meeting_services(MeetingServices services) {
  std::lock_guard lock(installed_mu());
  // create_meeting plays the same role here, so an installed record is sure to have it.
  if (services.create_meeting)
    installed_meeting() = std::move(services);
  else
    installed_meeting().reset();
}

void invite_friend_to_meeting(app_core::App& app, const friends::Friend& f) {
  if (!app.friends.meeting) app.friends.meeting = std::make_shared<MeetingJob>();
  auto job = app.friends.meeting;
  // The exchange tests and sets the flag in one step. It stays true until take_meeting_result has
  // collected the result, not merely until the worker finishes, so a second click cannot overwrite
  // `who` or a result still waiting.
  if (job->running.exchange(true)) return;  // the first one is still being made
  {
    std::lock_guard lock(job->mu);
    job->who = f;
    // Cleared before the worker starts, so an old result cannot be taken for the new friend.
    job->result.reset();
  }
  auto create = current_meeting_services().create_meeting;
  const std::string title = "Mit " + friend_label(f);
  auto& s = app.services();
  // The lambda holds the job by shared pointer, which keeps it alive until the worker ends. The
  // slow creation runs before the lock is taken, so the window's check of the result does not wait
  // for it.
  bool started = s.spawn && s.spawn("friend-meeting", [job, create, title] {
    auto r = create(title);
    std::lock_guard lock(job->mu);
    job->result = std::move(r);
  });
  if (!started) {
    // Without a worker no result will ever arrive, so the flag has to be released here or later
    // invitations would be ignored.
    job->running.store(false);
    app.friends.status = i18n::tr_fmt("Meeting geht nicht: {}", std::string("kein Thread"));
  }
}

// Returns at once while there is no job or no result yet, so it can be called repeatedly. A
// creation error ends in the status line and leaves the page and the clipboard alone.
void take_meeting_result(app_core::App& app) {
  auto job = app.friends.meeting;
  if (!job) return;
  std::optional<Result<meet::MyMeeting>> result;
  friends::Friend who;
  {
    std::lock_guard lock(job->mu);
    if (!job->result) return;
    result = std::move(job->result);
    // Moving from an optional leaves it engaged, so the reset is needed to keep the next call from
    // taking an emptied result.
    job->result.reset();
    who = job->who;
  }
  // Released only after the result and `who` have been copied out, and before the error check, so
  // a failed creation also allows a new attempt.
  job->running.store(false);
  if (!*result) {
    app.friends.status = i18n::tr_fmt("Meeting geht nicht: {}", result->error().text());
    return;
  }
  const meet::MyMeeting& m = **result;
  auto store = friends::get_or_start(app.friends.store, start_args(app));
  const MeetingServices svc = current_meeting_services();
  const std::string name = friend_label(who);
  // The clipboard is filled before the invitation is sent, so the user has something to pass on
  // even if sending fails.
  if (app.services().set_clipboard) app.services().set_clipboard(svc.invitation_text(m));
  if (svc.remember) svc.remember(m);
  std::string notice = i18n::tr_fmt("Meeting angelegt, Einladung kopiert - schick sie {} (z. B. per Chat).", name);
  // A meeting whose e2e field is set gets no link here, so nothing goes through the store and the
  // notice asks the user to pass on the copied invitation.
  const std::string url = m.e2e.empty() ? svc.meeting_url(m) : std::string();
  if (!url.empty()) {
    auto sent = friends::invite_to_meeting(*store, who, "Mit " + name, url);
    notice = sent ? i18n::tr_fmt("Meeting angelegt - Einladung geht an {} (Link zusätzlich kopiert).", name)
                  : i18n::tr_fmt("Meeting angelegt, Einladung kopiert - schick sie {} (z. B. per Chat). ({})", name,
                                 friends::error_text(sent.error()));
  }
  app.friends.status = notice;
  app.meeting.info = std::make_shared<meet::MyMeeting>(m);
  app.page = app_core::kPageMeet;
}

void run_actions(app_core::App& app, friends::Friends& store, const PageActions& actions,
                 const app_meet::LinkServices& links) {
  // The page and status change before the connection starts, so a status set by connect_to_id is
  // not overwritten here.
  if (actions.connect_to) {
    app.page = app_core::kPageHome;
    const std::string shown[] = {partners::format_id(*actions.connect_to)};
    app.set_status(i18n::fill(i18n::tr("link.control"), shown));
    app.connect_to_id(*actions.connect_to);
  }
  if (actions.meeting) invite_friend_to_meeting(app, *actions.meeting);
  if (actions.invitation) app_meet::open_meeting_link(store, *actions.invitation, app.friends.status, links);
}

void friends_page(app_core::App& app, const app_meet::LinkServices& links) {
  auto store = friends::get_or_start(app.friends.store, start_args(app));
  // Events are drained before drawing, so their status text already shows in this frame.
  friends::drain_events(*store->events, app.friends.status);
  PageActions actions;
  auto p = main::theme_palette();

  header_row(*store, p);
  ui::space(2);
  ui::wrapped_label(i18n::tr_literal("Eine Freundschaft gilt erst, wenn BEIDE zugestimmt haben. Danach genügt ein Klick."),
                    11, p.text_muted);
  ui::space(10);

  for (const auto& inv : store->invitations()) {
    invitation_card(inv, p, actions);
    ui::space(5);
  }

  add_friend_card(app, *store, p);
  ui::space(10);

  auto incoming = store->incoming_requests();
  auto outgoing = store->outgoing_requests();
  if (!incoming.empty() || !outgoing.empty()) {
    widgets::small_label(i18n::tr_literal("Anfragen"));
    ui::note_item("friends:requests");
    for (const auto& r : incoming) {
      incoming_request_card(app, *store, r, p);
      ui::space(4);
    }
    for (const auto& r : outgoing) outgoing_request_line(app, *store, r, p);
    ui::space(10);
  }

  // A local list, so a removal made from a row does not change what the loop is walking.
  const std::vector<friends::Friend> list = store->sorted_friends();
  widgets::small_label(i18n::tr_literal("Deine Freunde"));
  if (list.empty()) {
    ui::space(6);
    ui::label(i18n::tr_literal("Noch niemand. Schick oben eine Anfrage."), 12, p.text_muted);
    ui::note_item("friends:empty");
  }
  // Size 0, 0 takes the space left on the page. The list scrolls by itself while the cards above
  // stay in place.
  ImGui::BeginChild("##friend_list", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  for (const auto& f : list) {
    friend_card(app, *store, f, p, actions);
    ui::space(5);
  }
  ImGui::EndChild();

  run_actions(app, *store, actions, links);
}

void friends_page(app_core::App& app) {
  std::optional<app_meet::LinkServices> links;
  {
    std::lock_guard lock(installed_mu());
    // Copied under the lock and used after its release. Drawing can reach
    // current_meeting_services, which locks the same non-recursive mutex, so holding it across the
    // call would deadlock.
    links = installed();
  }
  friends_page(app, links ? *links : link_services());
}

void merge_presence(app_core::PresenceRecord& record, const presence::States& states) {
  std::lock_guard lock(record.mu);
  for (const auto& [id, st] : states)
    record.states[id] = {st.online, clean(st.name, browser_login::kMaxDeviceNameChars)};
}

// Runs without an end of its own and holds the record by shared pointer, so the record stays valid
// for as long as the loop does. The relay address is read once, before the first poll.
void presence_worker(std::shared_ptr<app_core::PresenceRecord> record) {
  auto watch = std::make_shared<presence::OnlineWatch>();
  watch->relay_url = record->relay;
  presence::PollDeps deps = presence::real_poll_deps();
  for (;;) {
    {
      // The lock covers only the copying of the IDs. It must be free before the poll, which would
      // otherwise hold up the window, and before merge_presence, which takes the same mutex.
      std::lock_guard lock(record->mu);
      watch->set_ids(record->lookup);
    }
    (void)presence::poll_once(*watch, deps);
    merge_presence(*record, watch->copy_states());
    // The pause starts after the poll and the merge, so a slow answer lengthens the interval and
    // polls do not overlap.
    deps.sleep(std::chrono::seconds(5));
  }
}

}  // namespace app_friends
