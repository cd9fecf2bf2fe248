/*
 * Draws themed buttons, check boxes, badges and headings on top of the ui layer. The interactive
 * ones push palette colours and style values, submit one ImGui item, note it for automation where
 * needed, and read its state back into a Response. That state belongs to the last submitted item,
 * so no other item may come between the two. No widget state is kept here: callers own the values
 * and act on the returned flags.
 */
#include "gui/widgets.hpp"

#include <imgui_internal.h>

#include <cctype>
#include <string>

#include "base/files.hpp"
#include "gui/toolkit.hpp"

namespace widgets {

using ui::Rgba;

namespace {

// Must follow its item directly, since hover state and rectangle are those of the last item.
// Popping styles or drawing into the draw list in between does no harm.
Response response_of_last(bool clicked) {
  Response r;
  r.clicked = clicked;
  r.hovered = ImGui::IsItemHovered();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  return r;
}

}  // namespace

// Sets font and window scale by the same rule as ui::SizedFont, dividing out the font's base size
// and the parent's scale, and restores both before returning.
bool sized_button(std::string_view text, float size, ImVec2 min_size) {
  ImFont* f = ui::font_for(ui::Family::Proportional, size);
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  float old = w->FontWindowScale;
  ImGui::PushFont(f);
  float parent = w->ParentWindow ? w->ParentWindow->FontWindowScale : 1.0f;
  ImGui::SetWindowFontScale(size / std::max(f->FontSize * f->Scale, 1.0f) / std::max(parent, 0.01f));
  std::string label(text);
  label += "##";
  // What follows "##" is not shown but is part of the id, so two buttons with the same text at
  // different places stay distinct.
  label += std::to_string(ImGui::GetCursorScreenPos().x) + "," + std::to_string(ImGui::GetCursorScreenPos().y);
  ImVec2 natural = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImVec2 pad = ImGui::GetStyle().FramePadding;
  // The minimum applies to the outer size: text 100 wide with a padding of 8 needs 116, so a
  // minimum of 200 wins, while text 190 wide gets 206.
  ImVec2 sz(std::max(min_size.x, natural.x + pad.x * 2), std::max(min_size.y, natural.y + pad.y * 2));
  bool clicked = ImGui::Button(label.c_str(), sz);
  ImGui::SetWindowFontScale(old);
  ImGui::PopFont();
  return clicked;
}

Response small_button(std::string_view text) {
  auto p = main::theme_palette();
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(p.text_muted));
  ImGui::PushStyleColor(ImGuiCol_Button, ui::vec4(p.faint));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::vec4(p.border));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
  bool clicked = sized_button(text, 12.5f, ImVec2(0, 0));
  ui::note_item(text);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
  ui::hand_cursor_on_hover();
  return response_of_last(clicked);
}

// Disabled, it takes muted colours and reports neither click nor hover, because ImGui does not
// count a disabled item as hovered by default. BeginDisabled() and EndDisabled() must stay under
// the same condition to remain paired.
Response wide_button(std::string_view text, bool enabled) {
  auto p = main::theme_palette();
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(enabled ? p.background : p.text_muted));
  ImGui::PushStyleColor(ImGuiCol_Button, ui::vec4(enabled ? p.accent : p.faint));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10.0f);
  if (!enabled) ImGui::BeginDisabled(true);
  bool clicked = sized_button(text, 14.5f, ImVec2(200, 31));
  ui::note_item(text);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  Response r = response_of_last(enabled && clicked);
  if (enabled) ui::hand_cursor_on_hover();
  return r;
}

Response icon_button(std::string_view icon_name, std::string_view hover_text) {
  auto p = main::theme_palette();
  // The button's own label is the same for all icons, so the icon name makes the id. Two buttons
  // with one icon in the same scope need a further id from the caller.
  ImGui::PushID(icon_name.data(), icon_name.data() + icon_name.size());
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
  IconImage img = icon(icon_name, 15, p.text_muted);
  float s = img.size * ImGui::GetIO().FontGlobalScale;
  // The minimum holds for small icons: s = 15 gives 28 x 24, while s = 30 gives 38 x 36.
  ImVec2 size(std::max(28.0f, s + 8), std::max(24.0f, s + 6));
  ImVec2 pos = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::Button("##icon", size);
  ui::note_item(std::string("icon:") + std::string(icon_name));
  // Painted after the button so that it lies on top, centred: with s = 15 in a width of 28 it
  // starts 6.5 from the left.
  paint(ImGui::GetWindowDrawList(), img, ImVec2(pos.x + (size.x - s) / 2, pos.y + (size.y - s) / 2));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  Response r = response_of_last(clicked);
  if (r.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The text is passed as an argument with its length, since it may contain "%" and a
    // string_view need not end in a zero byte.
    if (!hover_text.empty()) ImGui::SetTooltip("%.*s", int(hover_text.size()), hover_text.data());
  }
  ImGui::PopID();
  return r;
}

// Highlighting uses one green at three strengths: 14 % for the fill, 60 % for the border and full
// for the text.
BadgeColours card_colours(bool highlighted, const main::ThemePalette& p) {
  if (highlighted) return {ui::scale(p.green, 0.14f), ui::scale(p.green, 0.6f), p.green};
  return {p.faint, p.border, p.text_muted};
}

// The inner block matters: the frame writes r.min and r.max when it is destroyed, and then becomes
// the last item, so the hover test has to come after it.
Response card(bool highlighted, std::string_view text) {
  BadgeColours c = card_colours(highlighted, main::theme_palette());
  ui::FrameStyle fs;
  fs.fill = c.fill;
  fs.stroke = c.stroke;
  fs.radius = 12;
  fs.margin = ui::Margin{10, 10, 3, 3};
  Response r;
  {
    ui::FrameScope frame(fs);
    frame.min_out = &r.min;
    frame.max_out = &r.max;
    ui::label(text, 11.5f, c.text);
  }
  r.hovered = ImGui::IsItemHovered();
  return r;
}

// The 26 is the box of 17 plus a gap of 9 before the text. The height does not drop below the box,
// even with an empty label.
ImVec2 check_box_size(ImVec2 text) { return ImVec2(text.x + 26, std::max(text.y, 17.0f)); }

// Computes geometry and colours without drawing. For a row from (0, 0) to (100, 20) the centre is
// y = 10, so the box runs from (0, 1.5) to (17, 18.5), and text of height 14 starts at (26, 3).
CheckBoxLook check_box_look(ImVec2 a0, ImVec2 a1, float text_height, bool checked, bool hovered,
                            const main::ThemePalette& p) {
  CheckBoxLook l;
  float c = (a0.y + a1.y) / 2;
  l.box_min = ImVec2(a0.x, c - 8.5f);
  l.box_max = ImVec2(a0.x + 17, c + 8.5f);
  if (checked) {
    l.fill = p.accent;
  } else if (hovered) {
    l.fill = ui::scale(p.accent, 0.12f);
  } else {
    l.fill = p.dark ? p.field : p.faint;
  }
  l.stroke_width = hovered ? 2.0f : 1.4f;
  if (checked || hovered) {
    l.stroke = p.accent;
  } else {
    l.stroke = p.dark ? p.border : ui::scale(p.text_muted, 0.85f);
  }
  // The tick is three points around the box's centre. With a0.x = 0 it runs from x = 3.4 to 13.6,
  // inside the box of 17; the offsets have to change along with the box size.
  float x = a0.x + 8.5f, y = c;
  l.mark[0] = ImVec2(x - 5.1f, y);
  l.mark[1] = ImVec2(x - 0.765f, y + 4.08f);
  l.mark[2] = ImVec2(x + 5.1f, y - 3.825f);
  l.text_pos = ImVec2(a0.x + 26, c - text_height / 2);
  return l;
}

Response check_box(bool& value, std::string_view text) {
  auto p = main::theme_palette();
  float size = ui::body_size();
  ImVec2 ts = text.empty() ? ImVec2(0, 0) : ui::text_size(text, size);
  ImVec2 area = check_box_size(ts);
  // The address of `value` is the id, so it must stay the same from frame to frame. Showing one
  // bool twice in the same scope would give both boxes one id.
  ImGui::PushID(&value);
  ImVec2 a0 = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton("##check", area);
  ui::note_item(text);
  ImGui::PopID();
  Response r = response_of_last(clicked);
  if (clicked) {
    // Flipped before the look is computed, so the new state shows in the same frame as the click.
    value = !value;
    r.changed = true;
  }
  CheckBoxLook l = check_box_look(a0, ImVec2(a0.x + area.x, a0.y + area.y), ts.y, value, r.hovered, p);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(l.box_min, l.box_max, ui::u32(l.fill), 3.0f);
  dl->AddRect(l.box_min, l.box_max, ui::u32(l.stroke), 3.0f, 0, l.stroke_width);
  if (value) dl->AddPolyline(l.mark, 3, ui::u32(p.on_accent), 0, 2.2f);
  if (!text.empty()) {
    ImFont* f = ui::font_for(ui::Family::Proportional, size);
    dl->AddText(f, size * ImGui::GetIO().FontGlobalScale, l.text_pos, ui::u32(p.text), text.data(),
                text.data() + text.size());
  }
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

void small_label(std::string_view text) {
  ui::label(text, 11.5f, main::theme_palette().text_muted);
  ui::space(2);
}

// Reserves 12 x 12 in the layout and draws around its centre: a faint halo with a solid dot when
// on, a single muted dot when off.
void paint_radio_dot(bool on) {
  auto p = main::theme_palette();
  ImVec2 a = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(12, 12));
  ImVec2 c(a.x + 6, a.y + 6);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (on) {
    dl->AddCircleFilled(c, 6.5f, ui::u32(ui::scale(p.green, 0.25f)));
    dl->AddCircleFilled(c, 4.0f, ui::u32(p.green));
  } else {
    dl->AddCircleFilled(c, 4.0f, ui::u32(ui::scale(p.text_muted, 0.55f)));
  }
}

// Both sides are compared trimmed, so a title "Desk" with the detail " Desk " yields nothing, as
// does a blank detail.
std::optional<std::string_view> detail_line(std::string_view title, std::string_view detail) {
  std::string_view d = base::trim(detail);
  if (d.empty() || d == base::trim(title)) return std::nullopt;
  return d;
}

void title_and_detail(std::string_view title, std::string_view detail) {
  ui::label(title, ui::body_size(), main::theme_palette().text);
  if (auto d = detail_line(title, detail)) {
    ImVec4 weak = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
    ImGui::PushStyleColor(ImGuiCol_Text, weak);
    ui::label(*d, 11.5f, {255, 255, 255, 255});
    ImGui::PopStyleColor();
  }
}

std::string_view device_icon(std::string_view name) {
  std::string lower(name);
  // The cast is required: tolower() is undefined for negative values, which bytes of non-ASCII
  // names can be where char is signed.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view w : {"laptop", "book", "note"}) {
    // A match anywhere in the name counts, so "Old-NOTEBOOK" gives "laptop"; names without a match
    // give "monitor".
    if (lower.find(w) != std::string::npos) return "laptop";
  }
  return "monitor";
}

void section_heading(std::string_view text) {
  ui::label(text, 15.5f, main::theme_palette().text, ui::Family::Head);
  ui::space(3);
}

// Shows the state it is given and does not flip it; the caller does that when `clicked` is set. An
// icon of s = 18 just meets the minimum of 32 x 29, and larger ones widen the button.
Response toggle_icon(bool on, std::string_view icon_name, std::string_view hover_text) {
  auto p = main::theme_palette();
  ImGui::PushID(icon_name.data(), icon_name.data() + icon_name.size());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
  ImGui::PushStyleColor(ImGuiCol_Button, on ? ui::vec4(ui::scale(p.accent, 0.16f)) : ImVec4(0, 0, 0, 0));
  IconImage img = icon(icon_name, 18, on ? p.accent : p.text_muted);
  float s = img.size * ImGui::GetIO().FontGlobalScale;
  ImVec2 size(std::max(32.0f, s + 14), std::max(29.0f, s + 11));
  ImVec2 pos = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::Button("##toggle", size);
  paint(ImGui::GetWindowDrawList(), img, ImVec2(pos.x + (size.x - s) / 2, pos.y + (size.y - s) / 2));
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  Response r = response_of_last(clicked);
  if (r.hovered && !hover_text.empty()) ImGui::SetTooltip("%.*s", int(hover_text.size()), hover_text.data());
  ImGui::PopID();
  return r;
}

}  // namespace widgets
