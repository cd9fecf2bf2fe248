/*
 * Builds the toolbar's information strip in three stages: the view and window state are condensed
 * into plain facts, a layout pass picks the elements that fit and gives them positions, and a
 * drawing pass renders them and turns clicks into actions. The layout draws nothing and takes its
 * text measurer as a parameter, so it also works without real fonts. Both passes take their texts
 * from the same functions, which keeps measured and drawn widths in step.
 */
#include "meet/ui/strip.hpp"

#include "app/i18n.hpp"
#include "meet/ui/layout.hpp"
#include "meet/ui/theme_widgets.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

std::string_view trim_space(std::string_view t) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = t.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = t.find_last_not_of(ws);
  // A non-space character exists at this point, so e is valid and not before b. The result points
  // into the caller's text and must not outlive it.
  return t.substr(b, e - b + 1);
}

bool echo_pill_due(bool notice_dismissed, const std::optional<EchoStatus>& echo) {
  // The optional is tested before it is dereferenced; without a status no pill is due.
  return notice_dismissed && echo && echo_fallback(*echo);
}

std::string title_room_text(std::string_view title, std::string_view room) {
  auto t = trim_space(title);
  // A title of nothing but white space counts as missing, so no separator is left standing before
  // the room.
  if (t.empty()) return std::string(room);
  std::string out(t);
  out += " · ";
  out += room;
  return out;
}

std::string stop_share_label() {
  std::string out = "● ";
  out += i18n::tr_literal("Du teilst deinen Bildschirm");
  out += "  ·  ";
  out += i18n::tr_literal("Beenden");
  return out;
}

// Layout measures this text and info_strip draws it, so a changed wording adjusts the pill widths
// by itself.
std::string strip_text(StripElement kind, const StripFacts& f) {
  switch (kind) {
    case StripElement::CameraMark:
      return {};
    case StripElement::StopShare:
      return stop_share_label();
    case StripElement::Product:
      return "Brenvik Remote";
    case StripElement::TitleRoom:
      return title_room_text(f.title, f.room);
    case StripElement::Invitation:
      return std::string(i18n::tr_literal("Einladung"));
    case StripElement::Echo:
      return std::string(i18n::tr_literal("Echo: Brenvik"));
    case StripElement::Host:
      return std::string(i18n::tr_literal("Gastgeber"));
    case StripElement::Path:
      return f.path_text;
    case StripElement::E2e:
      return std::string(f.e2e ? i18n::tr_literal("E2E: an") : i18n::tr_literal("E2E: aus (Server sieht Medien)"));
    case StripElement::Extra:
      return f.extra;
  }
  return {};
}

// The order of the calls is also the priority: earlier elements claim the width first.
std::vector<StripPlaced> info_strip_layout(float width, const StripFacts& f, const TextMeasure& fonts) {
  std::vector<StripPlaced> out;
  // Placed without a fit test, so the result is never empty, even for a width of 0.
  out.push_back({StripElement::CameraMark, 0, 24});
  float cursor = 24 + kStripGap + 2;
  // Places an element whose fit test needs `need`; it takes `w` and then `after`.
  auto place = [&](StripElement kind, float need, float w, float after = 0) {
    // An element that does not fit is skipped without moving the cursor, so a narrower one after
    // it can still appear. With width 200 and the cursor at 34, a pill of 170 is dropped, and a
    // following one of 90 lands at 34 and moves the cursor to 132.
    if (need > width - cursor) return;
    out.push_back({kind, cursor, w});
    cursor += w + kStripGap + after;
  };
  if (f.sharing) {
    // The 24 is the 12 of padding that stop_share_button leaves on each side of its label.
    float w = fonts.width(stop_share_label(), 12.0f) + 24;
    place(StripElement::StopShare, w, w);
  }
  float product = fonts.width("Brenvik Remote", 14.0f, true);
  // Asks for 10 more than the text is wide but occupies only the text, followed by 6 on top of the
  // usual gap.
  place(StripElement::Product, product + 10, product, 6);
  auto pill = [&](StripElement kind, bool icon) {
    // The icon flag has to match whether info_strip hands this pill an icon, because an icon adds
    // 20 to the width.
    float w = pill_width(fonts, icon, strip_text(kind, f));
    place(kind, w, w);
  };
  pill(StripElement::TitleRoom, false);
  pill(StripElement::Invitation, true);
  if (f.echo_due) pill(StripElement::Echo, true);
  if (f.host) pill(StripElement::Host, true);
  pill(StripElement::Path, true);
  pill(StripElement::E2e, true);
  if (!f.extra.empty()) pill(StripElement::Extra, false);
  return out;
}

StripFacts strip_facts(const MeetView& in, const MeetWindowState& w) {
  StripFacts f;
  f.sharing = in.sharing;
  f.title = in.title;
  f.room = in.room;
  // The pill replaces the big notice, so it stays away until that one has been hidden.
  f.echo_due = echo_pill_due(w.echo_notice_hidden, in.echo_status);
  f.host = in.host;
  f.path_text = in.connection_text;
  f.path_tone = tone_of(in.path_tone);
  f.e2e = in.end_to_end;
  f.extra = in.extra_status;
  return f;
}

namespace {

bool stop_share_button(float width) {
  std::string label = stop_share_label();
  bool pressed = ImGui::InvisibleButton("##stopshare", ImVec2(width, 24));
  // Reads the rectangle of the invisible button just submitted; shape and label are then painted
  // over it.
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, draw_colour({0xC0, 0x39, 0x2B, 0xFF}), 12);
  ImVec2 ts = ui::text_size(label, 12);
  draw_text(dl, ImVec2(a.x + 12, (a.y + b.y) / 2 - ts.y / 2), label, 12, {0xFF, 0xFF, 0xFF, 0xFF});
  hover_text(i18n::tr_literal("Bildschirmfreigabe beenden"));
  ui::hand_cursor_on_hover();
  return pressed;
}

}  // namespace

void info_strip(float width, const MeetView& in, MeetWindowState& window, const MeetTheme& theme,
                MeetActions& actions) {
  StripFacts f = strip_facts(in, window);
  ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::PushID("info_strip");
  for (const StripPlaced& e : info_strip_layout(width, f, toolkit_measure())) {
    // These heights serve only to centre each element in the 30 high strip: a mark of 24 starts 3
    // below the top, a pill of 25 starts 2.5 below.
    float h = e.kind == StripElement::CameraMark || e.kind == StripElement::StopShare ? 24
              : e.kind == StripElement::Product                                        ? ui::text_size("Brenvik Remote", 14, ui::Family::Head).y
                                                                                       : 25;
    ImGui::SetCursorScreenPos(ImVec2(origin.x + e.x, origin.y + (30 - h) / 2));
    std::string text = strip_text(e.kind, f);
    switch (e.kind) {
      case StripElement::CameraMark:
        accent_icon_box(theme, "cam", 24, 7, 14);
        break;
      case StripElement::StopShare:
        // Sharing does not stop here; the request is queued in actions for the caller.
        if (stop_share_button(e.width)) actions.emplace_back(act::SetSharing{false});
        break;
      case StripElement::Product:
        ui::label(text, 14, theme.palette.text, ui::Family::Head);
        break;
      case StripElement::TitleRoom:
        pill(theme, "title", std::nullopt, text, Tone::Plain, false);
        break;
      case StripElement::Invitation:
        if (pill(theme, "invite", "link", text, Tone::Plain, true,
                 i18n::tr_literal("Einladung in die Zwischenablage")).clicked)
          actions.emplace_back(act::CopyInvitation{});
        break;
      case StripElement::Echo:
        // Opens the settings directly in the window state, without an action.
        if (pill(theme, "echo", "mic", text, Tone::Warn, true,
                 i18n::tr_literal("Die Windows-Echounterdrückung ist auf diesem Gerät nicht verfügbar – die bisherige "
                                  "Brenvik-Echounterdrückung ist aktiv. Für beste Qualität ein Headset verwenden."))
                .clicked)
          window.settings_open = true;
        break;
      case StripElement::Host:
        pill(theme, "host", "crown", text, Tone::Good, false);
        break;
      case StripElement::Path:
        pill(theme, "path", "signal", text, f.path_tone, false, i18n::tr_literal("Welcher Weg gerade benutzt wird"));
        break;
      case StripElement::E2e:
        pill(theme, "e2e", "shield", text, f.e2e ? Tone::Good : Tone::Warn, false);
        break;
      case StripElement::Extra:
        pill(theme, "extra", std::nullopt, text, Tone::Plain, false);
        break;
    }
    // The name contains the enum's numeric value, so reordering StripElement changes the names
    // noted here.
    ui::note_item(std::string("meet.strip.") + std::to_string(int(e.kind)));
  }
  ImGui::PopID();
  // The elements were placed absolutely; going back and submitting one item makes the strip take
  // exactly width x 30 in the layout, however many were drawn.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width, 30));
}

}  // namespace meetwindow
