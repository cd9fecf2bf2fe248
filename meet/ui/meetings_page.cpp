/*
 * Draws the two-column meetings page and keeps its background work moving, once per frame. A
 * creation runs on a worker and hands its result back through a channel. The list of running
 * meetings is filled by another worker into the shared s.running slot, which the page reads under
 * its mutex. The pending receiver s.create_result doubles as the "creation under way" flag: it
 * greys out the start button and holds back joins from the join card and the running list. Each
 * frame takes finished results first and draws afterwards. Service callbacks may be empty, so they
 * are tested before a call.
 */
#include "meet/ui/meetings_page.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace app_meet {

namespace {

// The frame stays open until scope is destroyed, so everything body draws lands inside the card.
void card(const std::function<void()>& body) {
  ui::FrameScope scope(ui::card_frame(13));
  body();
}

// Edits text in place through the std::string overload of imgui_stdlib, which grows the string as
// the user types. ImGui reads id and hint as C strings, so both must end in a null byte.
void text_field(const char* id, const char* hint, std::string& text, float width, ImGuiInputTextFlags flags = 0) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 5));
  ImGui::SetNextItemWidth(width);
  ImGui::InputTextWithHint(id, hint, &text, flags);
  ImGui::PopStyleVar();
}

// Starts a creation without blocking the frame. The worker gets copies of the callback, title and
// encryption flag, so it never touches s, which the page may go on changing meanwhile.
void start_creation(app_core::App& app, MeetScreen& s) {
  auto [tx, rx] = base::channel<CreateResult>();
  auto create = s.svc.create_meeting;
  auto repaint = repaint_handle(app);
  std::string title = s.page_meeting_title;
  bool e2e = s.page_e2e;
  s.create_result.reset();
  bool started = spawn(app, "meet-create", [tx, create, title, e2e, repaint]() mutable {
    // With no create callback nothing is sent. Dropping the sender then closes the channel, which
    // meetings_background reports as an error instead of waiting forever. The sender goes before
    // the repaint, so the frame that follows already finds the result or the closed channel.
    if (create) tx.send(create(title, e2e));
    tx = {};
    if (repaint) repaint();
  });
  if (!started) {
    app.set_status(std::string(i18n::tr("meet.err")));
    return;
  }
  // Stored only once the worker runs. Set after a failed start, it would leave the button greyed
  // out for work that is not happening.
  s.create_result = std::move(rx);
}

void new_meeting_card(app_core::App& app, MeetScreen& s, main::Rgba text) {
  auto p = main::theme_palette();
  text_field("##meet_title", i18n::tr("meet.title_hint").data(), s.page_meeting_title, 240);
  ui::note_item("meet.title");
  ui::space(8);
  widgets::check_box(s.page_e2e, i18n::tr("meet.e2e"));
  ui::note_item("meet.e2e");
  ui::space(4);
  widgets::small_label(i18n::tr(s.page_e2e ? "meet.e2e_on" : "meet.e2e_off"));
  ui::space(8);
  // The receiver exists from a successful start until meetings_background takes the result, so a
  // second click cannot start a parallel creation.
  if (!s.create_result) {
    if (widgets::small_button(i18n::tr("meet.start")).clicked) start_creation(app, s);
    ui::note_item("meet.start");
  } else {
    ImGui::BeginDisabled();
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
    ImGui::Button(i18n::tr("meet.connecting").data());
    ImGui::PopStyleVar();
    ImGui::EndDisabled();
    ui::note_item("meet.connecting");
  }
  // The rest of the card needs a created meeting. It is drawn from a copy, so the ID, the password
  // and both buttons agree within a frame even if s.created_meeting changes during a call.
  if (!s.created_meeting) return;
  const meet::MyMeeting m = *s.created_meeting;
  ui::space(10);
  ImVec2 at = ImGui::GetCursorScreenPos();
  // The draw list paints without moving the layout cursor, so the gaps above and below the line
  // come from the two space calls.
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y), ui::u32(p.border));
  ui::space(9);
  widgets::small_label(i18n::tr("meet.id"));
  ui::label(m.id, 24, text);
  ui::note_item("meet:id:" + m.id);
  ui::space(4);
  widgets::small_label(i18n::tr("meet.pw"));
  ui::label(m.passwort, 18, text);
  ui::note_item("meet:password:" + m.passwort);
  ui::space(10);
  if (widgets::small_button(i18n::tr("meet.join")).clicked) launch_meeting(app, m);
  ui::note_item("meet.created.join");
  ImGui::SameLine(0, 6);
  if (widgets::small_button(i18n::tr("meet.copy_invite")).clicked) {
    // Without an invitation callback the bare meeting ID is copied.
    std::string t = s.svc.invitation_text ? s.svc.invitation_text(m) : m.id;
    if (auto& set = app.services().set_clipboard) set(t);
    app.set_status(std::string(i18n::tr("meet.copied")));
  }
  ui::note_item("meet.created.copy");
}

void join_card(app_core::App& app, MeetScreen& s, main::Rgba muted) {
  widgets::small_label(i18n::tr("meet.id"));
  ImFont* big = ui::font_for(ui::Family::Proportional, 16);
  // The font lookup may give null, so push and pop hang on the same test; an unmatched pop would
  // upset ImGui's font stack.
  if (big) ImGui::PushFont(big);
  text_field("##meet_id", "123-456-789", app.meeting.id_input, 180);
  if (big) ImGui::PopFont();
  ui::note_item("meet.join.id");
  ui::space(6);
  widgets::small_label(i18n::tr("meet.pw"));
  text_field("##meet_pw", "", app.meeting.password_input, 180, ImGuiInputTextFlags_Password);
  ui::note_item("meet.join.password");
  ui::space(10);
  auto r = widgets::check_box(s.offer_control, i18n::tr("meet.offer"));
  if (r.hovered) ImGui::SetTooltip("%s", i18n::tr("meet.offer_tip").data());
  ui::space(8);
  if (widgets::small_button(i18n::tr("meet.join")).clicked) {
    // An empty result means nothing to launch: either the ID was blank or a join or creation is
    // still pending.
    if (auto m = join_card_meeting(app, s)) launch_meeting(app, *m);
  }
  ui::note_item("meet.join.button");
  ui::space(8);
  ui::wrapped_label(i18n::tr("meet.note"), 11.5f, muted);
}

// Draws one meeting and only notes what was asked for in join and remove. The caller acts on them
// after the last row, so if two rows asked in one frame, the later one would win.
void running_row(const meet::MyMeeting& e, main::Rgba muted, main::Rgba text, std::optional<meet::MyMeeting>& join,
                 app_core::App& app, std::optional<std::string>& remove) {
  widgets::paint_radio_dot(true);
  ImGui::SameLine();
  // Hashed here: the toolkit's own hashing resets at "###" inside a stored ID.
  ImGui::PushID(static_cast<int>(std::hash<std::string>{}(e.id)));
  // Writes to the join card's fields. That card is drawn before this one, so the values appear
  // there in the next frame.
  auto fill = [&] {
    app.meeting.id_input = e.id;
    app.meeting.password_input = e.passwort;
  };
  // Text that reacts to both mouse buttons: left asks to join, right copies into the fields. It
  // returns whether the right button was clicked, so the caller can add to that.
  auto clickable = [&](const std::string& t, float size, main::Rgba c, const char* id) {
    ImVec2 sz = ui::text_size(t, size);
    // Taken before the button moves the cursor, because the text is painted afterwards at the
    // button's top left corner. The size is held to at least 1 since ImGui asserts on a zero-sized
    // invisible button.
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, sz.x), std::max(1.0f, sz.y)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    bool left = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    bool right = ImGui::IsItemClicked(ImGuiMouseButton_Right);
    ImGui::GetWindowDrawList()->AddText(ui::font_for(ui::Family::Proportional, size), size, at, ui::u32(c),
                                        t.data(), t.data() + t.size());
    ui::hand_cursor_on_hover();
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", i18n::tr_literal("Klick: beitreten · Rechtsklick: nur in die Felder übernehmen").data());
    if (left) join = e;
    if (right) fill();
    return right;
  };
  bool menu = clickable(e.id, 13, text, "##id");
  ui::note_item("meet.running:" + e.id);
  // A right click on the ID therefore fills the fields and opens the menu as well. The title below
  // ignores the return value, so a right click there only fills.
  if (menu) ImGui::OpenPopup("##row_menu");
  if (ImGui::BeginPopup("##row_menu")) {
    if (widgets::icon_button("enter", i18n::tr("meet.join")).clicked) join = e;
    if (widgets::icon_button("copy", i18n::tr_literal("In die Felder übernehmen (ohne beizutreten)")).clicked) fill();
    if (widgets::icon_button("trash", i18n::tr_literal("Aus dem Verlauf entfernen")).clicked) remove = e.id;
    ImGui::EndPopup();
  }
  if (!e.titel.empty()) {
    ImGui::SameLine();
    clickable(e.titel, 12, muted, "##title");
  }
  ImGui::PopID();
}

void running_card(app_core::App& app, MeetScreen& s, main::Rgba violet, main::Rgba muted, main::Rgba text) {
  std::string error;
  std::vector<meet::MyMeeting> list;
  {
    // The refresh worker is handed this same slot, so error and list are copied under the mutex
    // and drawn without holding it.
    std::lock_guard lk(s.running->mu);
    error = s.running->error;
  }
  {
    std::lock_guard lk(s.running->mu);
    list = s.running->list;
  }
  if (!error.empty()) {
    std::string shown = std::string(i18n::tr("meet.err")) + ": " + std::string(i18n::unreachable_detail(error));
    ui::label(shown, 12, violet);
    ui::note_item("meet.running.error");
    // Noted twice, once under a fixed key and once with the text, so a lookup can use either.
    ui::note_item("meet.running.error:" + shown);
  } else if (list.empty()) {
    ui::label(i18n::tr("meet.none"), 12, muted);
    ui::note_item("meet.running.none");
  }
  // Collected during the loop and applied once after it. Rows are still drawn when there is an
  // error, as long as the list holds entries.
  std::optional<meet::MyMeeting> join;
  std::optional<std::string> remove;
  for (const auto& e : list) {
    running_row(e, muted, text, join, app, remove);
    ui::space(3);
  }
  apply_running_requests(app, s, join, remove);
  ui::space(6);
  // Only clears the flag; meetings_background starts the refresh in a later frame, once no other
  // refresh or store is running.
  if (widgets::small_button(i18n::tr("meet.refresh")).clicked) s.running_loaded = false;
  ui::note_item("meet.refresh");
}

}  // namespace

std::optional<meet::MyMeeting> join_card_meeting(app_core::App& app, MeetScreen& s) {
  // A pending join or creation ends this silently, without a status text.
  if (s.join_result || s.create_result) return std::nullopt;
  std::string id(base::trim(app.meeting.id_input));
  if (id.empty()) {
    app.set_status(std::string(i18n::tr("meet.need_id")));
    return std::nullopt;
  }
  meet::MyMeeting m;
  // The ID is trimmed, but the password is taken exactly as typed, since spaces may belong to it.
  m.id = id;
  m.passwort = app.meeting.password_input;
  if (s.svc.load_my_meetings) {
    // The join card has no encryption field, so the flag comes from the user's own stored meeting
    // with the same ID. For an unknown ID it keeps the default of MyMeeting.
    for (const auto& stored : s.svc.load_my_meetings()) {
      if (stored.id == id) {
        m.e2e = stored.e2e;
        break;
      }
    }
  }
  return m;
}

void apply_running_requests(app_core::App& app, MeetScreen& s, const std::optional<meet::MyMeeting>& join,
                            const std::optional<std::string>& remove) {
  // Removal comes first and takes effect even when the join below is turned down. Erasing the
  // entry here as well makes the row vanish without waiting for a refresh.
  if (remove) {
    if (s.svc.forget_my_meeting) s.svc.forget_my_meeting(*remove);
    std::lock_guard lk(s.running->mu);
    std::erase_if(s.running->list, [&](const meet::MyMeeting& m) { return m.id == *remove; });
  }
  if (join) {
    if (s.join_result || s.create_result) return;
    if (!s.meeting) {
      launch_meeting(app, *join);
      s.auto_join = true;
    } else {
      app.set_status(std::string(i18n::tr_literal("Du bist schon in einem Meeting – erst verlassen.")));
    }
  }
}

void meetings_background(app_core::App& app, MeetScreen& s) {
  if (s.create_result) {
    base::RecvStatus st = base::RecvStatus::Empty;
    // Three outcomes: a value ends the wait, Empty leaves the receiver for the next frame, and
    // Closed without a value means the worker ended without sending.
    auto r = s.create_result->try_recv(&st);
    if (r) {
      s.create_result.reset();
      if (*r) {
        const meet::MyMeeting m = **r;
        app.meeting.id_input = m.id;
        app.meeting.password_input = m.passwort;
        s.created_meeting = m;
        launch_meeting(app, m);
        app.set_status(std::string(i18n::tr("meet.created")));
        // Makes the check below fetch the list again, in this same call if the slot is idle, so
        // the new meeting can show up.
        s.running_loaded = false;
      } else {
        std::string t(i18n::tr("meet.err"));
        if (!r->error().empty()) t += ": " + std::string(i18n::unreachable_detail(r->error()));
        app.set_status(t);
      }
    } else if (st == base::RecvStatus::Closed) {
      s.create_result.reset();
      app.set_status(std::string(i18n::tr("meet.err")));
    }
  }
  if (!s.running_loaded && !s.running->busy.load() && s.running->storing.load() == 0) {
    // Set before the start, so a failed start is not retried every frame; the refresh button or a
    // new creation clears it again. Busy must also be set beforehand: a quick worker could
    // otherwise clear it first and leave it stuck at true.
    s.running_loaded = true;
    s.running->busy.store(true);
    auto slot = s.running;
    auto refresh = s.svc.refresh_my_meetings;
    auto repaint = repaint_handle(app);
    bool started = spawn(app, "meet-refresh", [slot, refresh, repaint] {
      if (refresh) refresh(slot);
      slot->busy.store(false);
      if (repaint) repaint();
    });
    if (!started) s.running->busy.store(false);
  }
}

void meetings_page(app_core::App& app, main::Rgba violet, main::Rgba muted, main::Rgba text) {
  MeetScreen& s = screen(app);
  // Runs before any drawing, so a result that arrived since the last frame is already visible in
  // this one.
  meetings_background(app, s);
  // A meeting made elsewhere (for a friend) is shown as the created one.
  if (app.meeting.info && !s.created_meeting && !s.meeting_screen_open) s.created_meeting = *app.meeting.info;
  float avail = ImGui::GetContentRegionAvail().x;
  // Two equal columns with a gap of 16: 816 available gives 400 each. At 150 the result would be
  // 67, so the minimum of 100 applies.
  float col = std::max(100.0f, (avail - 16) / 2);
  ImGui::BeginChild("##meet_left", ImVec2(col, 0), false, ImGuiWindowFlags_NoBackground);
  widgets::section_heading(i18n::tr("meet.new"));
  card([&] { new_meeting_card(app, s, text); });
  ImGui::EndChild();
  ImGui::SameLine(0, 16);
  ImGui::BeginChild("##meet_right", ImVec2(col, 0), false, ImGuiWindowFlags_NoBackground);
  widgets::section_heading(i18n::tr("meet.join_head"));
  card([&] { join_card(app, s, muted); });
  ui::space(12);
  widgets::section_heading(i18n::tr("meet.running"));
  card([&] { running_card(app, s, violet, muted, text); });
  ImGui::EndChild();
}

}  // namespace app_meet
