/*
 * Draws the session's control bar with ImGui, either as a compact strip at the top of the work
 * area or as a floating window that hides itself when idle. Both forms run the same button code,
 * which records requests in a BarActions; carry_out then turns these into messages and session
 * changes, and move_floating_bar applies a drag of the grip. Input events go through
 * update_bar_mode, which decides from the last drawn bar rectangle whether the keyboard belongs to
 * the bar or to the remote picture. The row layout and the optional recording of control
 * rectangles live in file-level variables, so drawing has to stay on the UI thread.
 */
#include "viewer/session_bar.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>

#include "app/appearance.hpp"
#include "app/i18n.hpp"
#include "base/utf8.hpp"
#include "app/xfer.hpp"
#include "gui/icons.hpp"
#include "ui/page_pieces.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"
#include "ui/file_picker.hpp"
#include "viewer/transfer_list.hpp"

namespace app_session {
namespace {

using namespace std::chrono_literals;

constexpr float kMinW = 32, kMinH = 28, kSpacing = 4;
// Counted from the last reveal; hovering the floating bar, dragging it or touching the top edge of
// the work area starts the time again.
constexpr auto kRevealFor = 2500ms;
constexpr main::Rgba kWhite{255, 255, 255, 255};
constexpr main::Rgba kNotGrabbed{230, 190, 90, 255};

// Turns 0..255 channels into the 0..1 floats ImGui expects, so 51 becomes 0.2.
ImVec4 vec(const main::Rgba& c) { return ImVec4(c[0] / 255.f, c[1] / 255.f, c[2] / 255.f, c[3] / 255.f); }

// Items of a row that wraps at `limit` (screen x); no wrapping in the floating form.
struct Flow {
  // The default can't be exceeded by a real coordinate, so a fresh Flow keeps everything on one
  // line.
  float limit = FLT_MAX;
  // The first item is drawn where the cursor already stands; SameLine there would attach it to
  // whatever was drawn before the row.
  bool first = true;
  // Call it directly before submitting an item, with that item's full width, because it only moves
  // the cursor.
  void item(float width) {
    if (!first) {
      ImGui::SameLine(0, kSpacing);
      // SameLine has already put the cursor where the item would start, so this tests its right
      // edge. With a limit of 500, a 32-wide button starting at 480 would end at 512 and goes to
      // the next line.
      if (ImGui::GetCursorScreenPos().x + width > limit) ImGui::NewLine();
    }
    first = false;
  }
};
Flow g_flow;  // the row being drawn (UI thread only)
// Borrowed from the caller of record_controls, so the map must outlive the recording; null means
// nothing is recorded.
std::map<std::string, Rect>* g_rects = nullptr;

void remember(SessionView&, const std::string& name) { remember_control(name); }

struct IconPart {
  std::string_view name;
  float size;
  main::Rgba tint;
};

// Icons stand 2 points apart with 12 points of padding across and 8 down. An 18 and a 10 icon give
// 18 + 2 + 10 + 12 = 42 wide; the height of 18 + 8 = 26 is raised to 28. A single 18 icon comes to
// 30 and is raised to 32.
ImVec2 icon_button_size(std::initializer_list<IconPart> parts) {
  float w = 0, h = 0;
  for (const auto& p : parts) {
    w += p.size + (w > 0 ? 2 : 0);
    h = std::max(h, p.size);
  }
  return ImVec2(std::max(kMinW, w + 12), std::max(kMinH, h + 8));
}

// A button showing only icons, at least 32 × 28 points; `fill` colours it.
BarResponse icon_parts_button(const char* id, std::initializer_list<IconPart> parts,
                              std::optional<main::Rgba> fill = std::nullopt, bool selected = false) {
  ImVec2 size = icon_button_size(parts);
  // Has to come before the position is read below, since it may move the cursor to another line.
  g_flow.item(size.x);
  int colours = 0;
  // A filled button keeps its colour when hovered or pressed. An unselected one without a fill
  // loses only its resting background, so the theme's hover and press colours still show.
  if (fill) {
    for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive}) {
      ImGui::PushStyleColor(c, vec(*fill));
      ++colours;
    }
  } else if (!selected) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ++colours;
  }
  ImVec2 pos = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::Button(id, size);
  // The count covers the three branches: 3 pushed for a fill, 1 for a plain button, 0 for a
  // selected one without a fill.
  ImGui::PopStyleColor(colours);
  float w = 0;
  for (const auto& p : parts) w += p.size + (w > 0 ? 2 : 0);
  // The icons are centred as a group, using the button's real size, which may be larger than its
  // contents because of the minimum.
  float x = pos.x + (size.x - w) / 2;
  for (const auto& p : parts) {
    widgets::paint(ImGui::GetWindowDrawList(), widgets::icon(p.name, p.size, p.tint),
                   ImVec2(x, pos.y + (size.y - p.size) / 2));
    x += p.size + 2;
  }
  // Hover is asked of the last submitted item, which must still be the button; callers also read
  // its rectangle after this returns.
  return {clicked, ImGui::IsItemHovered()};
}

// The width of 7 is reported to the layout as separator_width in draw_toolbar, so the two must
// change together.
void separator() {
  g_flow.item(7);
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(7, kMinH));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x + 3.5f, pos.y + 5), ImVec2(pos.x + 3.5f, pos.y + kMinH - 5),
                                      ui::u32(main::theme_palette().border), 1);
}

// The hover test refers to the label that bar_status_text has just submitted, so no item may come
// between the two. An empty tip shows no tooltip.
void status_with_tooltip(std::string_view text, const main::Rgba& colour, std::string_view tip) {
  bar_status_text(text, colour);
  if (!tip.empty() && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(tip.data(), tip.data() + tip.size());
    ImGui::EndTooltip();
  }
}

// Anchors an open drop-down below its button.
bool begin_drop_down(const char* id) {
  // The position comes from the last item, so call this right after the button and before any
  // other item. When it returns true the caller owes an EndPopup.
  if (ImGui::IsPopupOpen(id)) ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y + 2));
  return ImGui::BeginPopup(id);
}

void note(std::string_view text, float size = 11.0f) { ui::wrapped_label(text, size, main::theme_palette().text_muted); }

void menu_separator() {
  ImGui::Dummy(ImVec2(0, 1));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 1));
}

// With this flag the empty id is ignored, so a pop-up opened by other parts of the window counts
// as well as the bar's own menus.
bool any_menu_open() { return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId); }

// The window under a press, judged by last frame's windows: true when the press
// lands on the view's background, a pop-up, a tooltip or nothing at all.
bool press_clears_bar_mode(Point p) {
  ImGuiContext& g = *GImGui;
  // ImGui keeps its windows from back to front, so walking backwards finds the topmost one under
  // the point first.
  for (int i = g.Windows.Size - 1; i >= 0; --i) {
    ImGuiWindow* w = g.Windows[i];
    // Child windows are passed over so that their parent's name decides; windows that take no
    // mouse input can't have received the press.
    if (!w->WasActive || w->Hidden || (w->Flags & ImGuiWindowFlags_ChildWindow) ||
        (w->Flags & ImGuiWindowFlags_NoMouseInputs))
      continue;
    if (!w->Rect().Contains(ImVec2(p.x, p.y))) continue;
    if (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) return true;
    // Any other ordinary window on top of the picture keeps the bar mode as it is.
    return std::string_view(w->Name) == "##session";
  }
  return true;
}

bool key_pressed(const InputEvent& e, int key) {
  auto* k = std::get_if<in::Key>(&e);
  return k && k->pressed && k->key == key;
}
// Unlike key_pressed this matches releases too, so that a key can be taken out of the event list
// completely.
bool is_key(const InputEvent& e, int key) {
  auto* k = std::get_if<in::Key>(&e);
  return k && k->key == key;
}

// Clears the focused item, its highlight and the id the window remembers for its main layer, so
// that navigation doesn't come back to the same button.
void drop_nav_focus() {
  ImGuiContext& g = *GImGui;
  g.NavId = 0;
  g.NavDisableHighlight = true;
  if (g.NavWindow) g.NavWindow->NavLastIds[0] = 0;
}

}  // namespace

// Passing a map starts a new recording and empties it; passing null ends the recording.
void record_controls(std::map<std::string, Rect>* rects) {
  g_rects = rects;
  if (rects) rects->clear();
}

// Reads the rectangle of the last submitted item, so it must directly follow the control it names.
// A name used twice keeps the later rectangle.
void remember_control(std::string_view name) {
  // Named for the automation list too, so a test of the real window finds the bar.
  ui::note_item("bar:" + std::string(name));
  if (!g_rects) return;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  (*g_rects)[std::string(name)] = Rect{a.x, a.y, b.x, b.y};
}

// A list from the host is used unchanged; the fixed sizes only stand in while that list is empty.
std::vector<std::pair<uint32_t, uint32_t>> resolution_choices(std::vector<std::pair<uint32_t, uint32_t>> host) {
  if (!host.empty()) return host;
  return {{1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3440, 1440}, {3840, 2160}};
}

// For 1920, 1080, codec 2 and 3 sharpened this gives "1920×1080 · H.264 · scharf 3", with the word
// translated. A width of 0 means there is no picture and yields an empty string; other codec
// values simply add no name.
std::string picture_status(uint32_t width, uint32_t height, uint8_t codec, uint32_t sharpened) {
  if (width == 0) return {};
  std::string s = std::to_string(width) + "×" + std::to_string(height);
  if (codec == 1) s += " · JPEG";
  if (codec == 2) s += " · H.264";
  if (sharpened != 0) s += " · " + std::string(i18n::tr_literal("scharf")) + " " + std::to_string(sharpened);
  return s;
}

bool floating_bar_shown(bool pinned, bool bar_mode, base::Clock::time_point now, base::Clock::time_point reveal_at) {
  if (pinned || bar_mode) return true;
  // A reveal time later than now counts as no time passed, so the bar shows. After 2499 ms it is
  // still visible, at exactly 2500 ms it is not.
  auto since = now > reveal_at ? now - reveal_at : base::Clock::duration::zero();
  return since < kRevealFor;
}

// The position is a share of the free space, not of the screen, so 1 puts the bar flush right.
// From 0 to 1920 with a bar 600 wide, 1320 are free and 0.5 gives 660. A bar wider than the area
// has no free space and starts at the left edge.
float floating_bar_left(float left, float right, float bar_width, float bar_position) {
  float free = std::max(0.0f, (right - left) - std::max(bar_width, 120.0f));
  return left + std::clamp(bar_position, 0.0f, 1.0f) * free;
}

// Turns a drag in points back into a share of the free space: with 1320 free, moving 132 to the
// right takes 0.5 to 0.6. The lower bound of 1 avoids dividing by zero when the bar fills the
// whole width.
float moved_bar_position(float position, float dx, float left, float right, float bar_width) {
  return std::clamp(position + dx / std::max((right - left) - bar_width, 1.0f), 0.0f, 1.0f);
}

main::Rgba floating_fill(const main::Rgba& panel) {
  main::Rgba out;
  // Alpha is scaled along with the colours, so an opaque panel becomes slightly translucent: 255 ×
  // 0.97 = 247.35, stored as 247.
  for (size_t i = 0; i < 4; ++i) out[i] = uint8_t(std::clamp(std::lround(panel[i] * 0.97), 0L, 255L));
  return out;
}

// --- widgets ---

void tooltip_body(std::string_view title, std::string_view detail) { widgets::title_and_detail(title, detail); }

// Adds only the hover effects and hands the response back unchanged, so callers can wrap a button
// and still test its click. It goes by r.hovered rather than asking ImGui, which lets a caller
// force the tooltip.
BarResponse bar_button(BarResponse r, std::string_view title, std::string_view detail) {
  if (r.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::BeginTooltip();
    tooltip_body(title, detail);
    ImGui::EndTooltip();
  }
  return r;
}

BarResponse bar_text_button(std::string_view icon, std::string_view title, std::string_view detail, bool selected) {
  auto p = main::theme_palette();
  // The id comes from the icon's name, so two buttons with the same icon in one window would
  // clash. Title and detail appear only in the tooltip.
  std::string id = "##" + std::string(icon);
  auto r = icon_parts_button(id.c_str(), {{icon, 18, selected ? kWhite : p.text}},
                             selected ? std::optional<main::Rgba>(p.accent) : std::nullopt, selected);
  return bar_button(r, title, detail);
}

void bar_status_text(std::string_view text, const main::Rgba& colour) {
  ImVec2 size = ui::text_size(text, 12);
  g_flow.item(size.x);
  // Centred on the buttons' line; the next item of the row starts at the row's top again,
  // not at this text's, or each text would sit lower than the one before.
  const float shift = std::max(0.0f, (kMinH - size.y) / 2);
  // A text 14 high gets a shift of (28 - 14) / 2 = 7; one taller than the buttons is not moved.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + shift);
  ui::label(text, 12, colour);
  ui::note_item("bar_status:" + std::string(text));
  // SameLine takes its line position from this field, so correcting it here is what brings the
  // next item back to the row's top.
  ImGui::GetCurrentWindow()->DC.CursorPosPrevLine.y -= shift;
}

// --- menus ---

void screenshot_menu(uint8_t& screenshot) {
  // An invisible item that gives the menu its width of 190.
  ImGui::Dummy(ImVec2(190, 0));
  if (ImGui::Button(std::string(i18n::tr_literal("Ganzer Bildschirm")).c_str(), ImVec2(190, 0))) {
    // 0 asks for the whole picture and 1 for an area. Without a click the caller's value stays
    // untouched, and carry_out reads 2 as no request.
    screenshot = 0;
    ImGui::CloseCurrentPopup();
  }
  remember_control("shot.whole");
  if (ImGui::Button(std::string(i18n::tr_literal("Bereich auswählen")).c_str(), ImVec2(190, 0))) {
    screenshot = 1;
    ImGui::CloseCurrentPopup();
  }
  remember_control("shot.area");
}

bool view_menu_row(bool selected, std::string_view text, std::string_view shortcut) {
  std::string label(text);
  // Start and width are taken before the Selectable moves the cursor, as the shortcut is aligned
  // to them afterwards.
  ImVec2 start = ImGui::GetCursorScreenPos();
  float width = ImGui::GetContentRegionAvail().x;
  // The row doesn't close the menu by itself; callers do that when they accept the click.
  bool clicked = ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_DontClosePopups);
  // The shortcut is painted over the row's right end, so the row stays one item.
  ImFont* font = ui::font_for(ui::Family::Proportional, 11);
  std::string sc(shortcut);
  ImVec2 size = font->CalcTextSizeA(11, FLT_MAX, 0, sc.c_str());
  ImGui::GetWindowDrawList()->AddText(font, 11, ImVec2(start.x + width - size.x, start.y + 2),
                                      ui::u32(main::theme_palette().text_muted), sc.c_str());
  return clicked;
}

// Writes `view` only on a click. Percentages share one number range with two special values, 0 for
// fitting the window and 1 for the original size.
void zoom_row(uint16_t zoom, std::optional<uint16_t>& view) {
  // Grouping makes label and percentages one item, so the tooltip below appears over the whole
  // row.
  ImGui::BeginGroup();
  ui::label(i18n::tr_literal("Zoom"), 12, main::theme_palette().text);
  for (uint16_t z : {50, 75, 100, 150, 200}) {
    ImGui::SameLine();
    std::string t = std::to_string(z) + " %";
    // Sized in the font it is drawn in, so the "%" is not cut off.
    if (ImGui::Selectable(t.c_str(), zoom == z, ImGuiSelectableFlags_DontClosePopups,
                          ImGui::CalcTextSize(t.c_str(), nullptr, true))) {
      view = z;
      ImGui::CloseCurrentPopup();
    }
    remember_control("zoom" + std::to_string(z));
  }
  ImGui::EndGroup();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Ctrl+Alt+3");
}

void view_menu(bool game_mode, uint16_t zoom, std::optional<uint16_t>& view) {
  // The note only explains; the entries below stay clickable in game mode.
  if (game_mode) note(i18n::tr_literal("Im Spielmodus wird das Bild immer an das Fenster angepasst"));
  if (view_menu_row(zoom == 0, i18n::tr_literal("An Fenster anpassen"), "Ctrl+Alt+1")) {
    view = 0;
    ImGui::CloseCurrentPopup();
  }
  remember_control("view.fit");
  if (view_menu_row(zoom == 1, i18n::tr_literal("Originalgröße"), "Ctrl+Alt+2")) {
    view = 1;
    ImGui::CloseCurrentPopup();
  }
  remember_control("view.original");
  menu_separator();
  zoom_row(zoom, view);
}

// Leaves the session alone and reports choices through `out`, with one exception: the voice
// switches are stored directly.
void more_menu(const MoreMenuInputs& in, MoreMenuOutputs& out) {
  auto p = main::theme_palette();
  note(i18n::tr_literal("Funktionen der Windows-App, die es im Browser nicht gibt"));
  menu_separator();
  if (in.offer_assistant) {
    std::string label = (in.assistant_busy ? "● " : "") + std::string(i18n::tr("ai.button")) + "##assistant";
    if (ImGui::Selectable(label.c_str(), in.assistant_open)) out.toggle_assistant = true;
    remember_control("assistant");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(i18n::tr("ai.button_tip")).c_str());
    menu_separator();
  }
  ui::label(i18n::tr("sess.mode"), 12, p.text);
  auto radio = [&](std::string_view text, std::string_view tip, uint8_t mode) {
    // Picking the mode that is already active sends nothing and leaves the menu open.
    if (ImGui::RadioButton(std::string(text).c_str(), in.session_mode == mode) && in.session_mode != mode) {
      out.mode = mode;
      ImGui::CloseCurrentPopup();
    }
    remember_control(mode == 1 ? "mode.game" : "mode.admin");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(tip).c_str());
  };
  radio(i18n::tr("sess.mode_admin"), i18n::tr("sess.mode_admin_tip"), 0);
  radio(i18n::tr("sess.mode_game"), i18n::tr("sess.mode_game_tip"), 1);
  menu_separator();
  std::string res = i18n::tr_fmt("{}: {}×{}", std::string(i18n::tr_literal("Auflösung am PC")), std::to_string(in.width),
                                 std::to_string(in.height));
  bool sub = ImGui::BeginMenu((res + "##resolution").c_str());
  remember_control("resolution");
  if (sub) {
    for (const auto& [w, h] : in.resolutions) {
      std::string t = std::to_string(w) + "×" + std::to_string(h);
      // The entry matching the current picture size is marked, so nothing is marked when that size
      // isn't in the list.
      if (ImGui::Selectable(t.c_str(), w == in.width && h == in.height)) {
        out.resolution = std::pair{w, h};
        ImGui::CloseCurrentPopup();
      }
      remember_control("res." + std::to_string(w) + "x" + std::to_string(h));
    }
    ImGui::EndMenu();
  }
  // Asked again after EndMenu, when the outer menu is the current pop-up, so that a pick closes it
  // as well as the submenu.
  if (out.resolution) ImGui::CloseCurrentPopup();
  menu_separator();
  // The check box takes its identity from the bool's address: each gets its own scope.
  auto voice_box = [&](std::string_view text, audio::VoiceSwitch* flag) {
    ImGui::PushID(text.data(), text.data() + text.size());
    // The switch is read anew each frame, so a change made elsewhere shows up here. Without voice
    // settings the box stays unticked and clicks have no effect.
    bool on = flag && flag->load();
    if (widgets::check_box(on, text).changed && flag) flag->store(on);
    ImGui::PopID();
  };
  voice_box(i18n::tr("sess.mic_on"), in.voice ? &in.voice->mic_on : nullptr);
  remember_control("mic");
  voice_box(i18n::tr("sess.snd_on"), in.voice ? &in.voice->speaker_on : nullptr);
  remember_control("sound");
  menu_separator();
  ui::label(i18n::tr("sess.files"), 12, p.text);
  if (ImGui::Button(std::string(i18n::tr("sess.send_file")).c_str())) {
    out.send_files = true;
    ImGui::CloseCurrentPopup();
  }
  remember_control("send_files");
  if (ImGui::Button(std::string(i18n::tr("sess.open_dir")).c_str())) {
    out.open_download_folder = true;
    ImGui::CloseCurrentPopup();
  }
  remember_control("open_dir");
  note(i18n::tr("sess.drop_tip"));
  if (in.full_screen) {
    menu_separator();
    ImGui::PushID("pin");
    bool pinned = in.bar_pinned;
    // `pinned` is a throwaway copy; the request is to flip the setting, which carry_out does on
    // the session itself.
    if (widgets::check_box(pinned, i18n::tr("sess.pin")).changed) out.toggle_pin = true;
    ImGui::PopID();
    remember_control("pin");
  }
  menu_separator();
  note(i18n::tr("sess.escape_tip"));
}

// --- the bar ---

void toolbar_buttons(SessionView& v, BarActions& act, bool floating) {
  auto& shared = *v.shared;
  auto p = main::theme_palette();
  // Read once, so the view menu, the mode choice and the status text of one frame agree even if
  // the mode changes meanwhile.
  const uint8_t mode = shared.session_mode.load();

  struct SpecialKey {
    std::string_view icon, title, detail;
    uint8_t code;
  };
  // The last number is sent as it stands in proto::Special, independent of the order in the row:
  // the keys may be rearranged, but each must keep its code.
  const SpecialKey keys[] = {{"cad", i18n::tr_literal("Strg+Alt+Entf"), "", 1},
                             {"winkey", i18n::tr_literal("Windows-Taste"), "", 3},
                             {"alttab", "Alt+Tab", "", 4},
                             {"taskmgr", i18n::tr_literal("Task-Manager"), "", 2},
                             {"lock", i18n::tr_literal("Sperren"), i18n::tr_literal("Windows sperren"), 5}};
  for (const auto& k : keys) {
    std::string id = "##" + std::string(k.icon);
    if (bar_button(icon_parts_button(id.c_str(), {{k.icon, 18, p.text}}), k.title, k.detail).clicked) act.special = k.code;
    remember(v, std::string(k.icon));
  }
  separator();
  auto clip = icon_parts_button("##clipsend", {{"clipsend", 18, p.text}});
  // The demo scene "tip" shows this tooltip as if the pointer rested on the button.
  if (v.demo_tip && !clip.hovered) {
    clip.hovered = true;
    // A tooltip normally follows the mouse; the position must be set before bar_button opens it.
    ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y + 6));
  }
  if (bar_button(clip, i18n::tr_literal("Zwischenablage senden"),
                 i18n::tr_literal("Zwischenablage dieses PCs an das Gerät senden"))
          .clicked)
    act.send_clipboard = true;
  remember(v, "clipsend");

  if (bar_button(icon_parts_button("##shot", {{"camera", 18, p.text}, {"chevron-down", 10, p.text_muted}}),
                 i18n::tr_literal("Screenshot"), i18n::tr_literal("Bild des Geräts in die Zwischenablage dieses PCs kopieren"))
          .clicked)
    ImGui::OpenPopup("##shot_menu");
  remember(v, "shot");
  if (begin_drop_down("##shot_menu")) {
    screenshot_menu(act.screenshot);
    ImGui::EndPopup();
  }

  auto monitors = shared.monitors.get();
  // With a single monitor, or none reported, there is nothing to choose and the buttons are left
  // out.
  if (monitors.size() >= 2) {
    separator();
    const uint8_t active = shared.active_monitor.load();
    // The bound keeps the index within the uint8_t of the request, the highest being 254.
    for (size_t i = 0; i < monitors.size() && i < 255; ++i) {
      const bool on = i == active;
      std::string id = "##monitor" + std::to_string(i);
      main::Rgba tint = on ? kWhite : p.text;
      auto r = icon_parts_button(id.c_str(), {{"monitor-n", 22, tint}}, on ? std::optional(p.accent) : std::nullopt, on);
      // The button's rectangle is needed to place the number, so it is read before anything else
      // is submitted.
      ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      std::string num = std::to_string(i + 1);
      ImFont* font = ui::font_for(ui::Family::Proportional, 10);
      ImVec2 ts = font->CalcTextSizeA(10, FLT_MAX, 0, num.c_str());
      // The number sits in the middle across but 22 / 24 × 2, about 1.83 points, above the middle
      // of the button.
      ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2 - 22.0f / 24.0f * 2.0f);
      ImGui::GetWindowDrawList()->AddText(font, 10, ImVec2(c.x - ts.x / 2, c.y - ts.y / 2), ui::u32(tint), num.c_str());
      // Labels count from one and requests from zero: the button showing 3 asks for monitor 2.
      if (bar_button(r, i18n::tr_fmt("Bildschirm {}", num), "").clicked) act.monitor = uint8_t(i);
      remember(v, "monitor" + num);
    }
  }
  separator();
  // The icon changes with the state, and with it the button's ImGui id, so the two states are
  // different items to the toolkit.
  if (bar_text_button(v.full_screen ? "shrink" : "full", i18n::tr_literal("Vollbild"),
                      i18n::tr(v.full_screen ? "sess.full_off" : "sess.full_on"), v.full_screen)
          .clicked)
    act.toggle_full_screen = true;
  remember(v, "full");
  if (bar_text_button("hand", i18n::tr_literal("Bild verschieben"),
                      i18n::tr_literal("Bild mit der linken Maustaste verschieben statt am PC zu klicken (auch "
                                       "Strg+Alt+Pfeiltasten, mittlere Maustaste)"),
                      v.pan_mode)
          .clicked)
    act.toggle_pan = true;
  remember(v, "hand");

  if (bar_button(icon_parts_button("##view", {{"zoom", 18, p.text}, {"chevron-down", 10, p.text_muted}}),
                 i18n::tr_literal("Ansicht"), "")
          .clicked)
    ImGui::OpenPopup("##view_menu");
  remember(v, "ansicht");
  // Constraints apply to the next window begun, so they have to precede begin_drop_down.
  if (ImGui::IsPopupOpen("##view_menu")) ImGui::SetNextWindowSizeConstraints(ImVec2(230, 0), ImVec2(260, FLT_MAX));
  if (begin_drop_down("##view_menu")) {
    view_menu(mode == 1, v.zoom, act.view);
    ImGui::EndPopup();
  }

  if (bar_button(icon_parts_button("##more", {{"dots", 18, p.text}, {"chevron-down", 10, p.text_muted}}),
                 i18n::tr_literal("Mehr"), i18n::tr_literal("Funktionen der Windows-App, die es im Browser nicht gibt"))
          .clicked)
    ImGui::OpenPopup("##more_menu");
  remember(v, "mehr");
  if (ImGui::IsPopupOpen("##more_menu")) ImGui::SetNextWindowSizeConstraints(ImVec2(230, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (begin_drop_down("##more_menu")) {
    MoreMenuInputs in;
    // Without an assistant both fields keep their defaults.
    if (v.assistant) {
      auto st = v.assistant->state();
      in.offer_assistant = st.allowed;
      in.assistant_busy = st.busy;
    }
    in.assistant_open = v.assistant_open;
    in.full_screen = v.full_screen;
    in.bar_pinned = v.bar_pinned;
    in.session_mode = mode;
    // The size comes from the picture on display, so after a new resolution is requested the menu
    // shows the old one until a picture of the new size arrives.
    in.width = v.texture.width();
    in.height = v.texture.height();
    in.resolutions = resolution_choices(shared.resolutions.get());
    in.voice = shared.audio_settings;
    MoreMenuOutputs out;
    more_menu(in, out);
    ImGui::EndPopup();
    if (out.toggle_assistant) v.assistant_open = !v.assistant_open;
    // Requests are merged rather than assigned, so one already made earlier in the frame isn't
    // lost.
    act.send_files = act.send_files || out.send_files;
    act.open_download_folder = act.open_download_folder || out.open_download_folder;
    act.toggle_pin = act.toggle_pin || out.toggle_pin;
    if (out.mode) act.mode = out.mode;
    if (out.resolution) act.resolution = out.resolution;
  }

  separator();
  // The same path text serves as the tooltip of both the connection state and the round-trip time.
  std::string_view path = i18n::tr(shared.direct_path.load() ? "sess.direct" : "sess.via_relay");
  status_with_tooltip(i18n::tr_literal("Verbunden"), p.text_muted, path);
  std::string code = shared.compare_code.get();
  if (!code.empty()) {
    std::string t = i18n::tr_fmt("Sitzungscode {}", code);
    // This text has its own size and colour and bypasses bar_status_text, so it has to reserve its
    // place in the row itself.
    g_flow.item(ui::text_size(t, 12.5f).x);
    ui::label(t, 12.5f, p.accent);
  }
  if (!floating) {
    uint8_t kind = shared.picture_kind.load();
    // Kinds above 2 are passed as 0, which shows the picture's size without a codec name.
    std::string pic = picture_status(v.texture.width(), v.texture.height(), kind <= 2 ? kind : 0,
                                     shared.refine_count.load());
    if (!pic.empty()) bar_status_text(pic, p.text_muted);
  }
  auto stats = shared.stats.get();
  char line[64];
  std::snprintf(line, sizeof line, "%.0f fps · %.0f kbit/s", double(stats.fps), double(stats.kbps));
  bar_status_text(line, p.text_muted);
  std::snprintf(line, sizeof line, "%.0f ms", double(stats.rtt_ms));
  status_with_tooltip(line, p.text_muted, path);
  if (!v.status_note.empty()) bar_status_text(v.status_note, p.text_muted);
  if (mode == 1) {
    // Only game mode tells whether the keyboard is captured; the text follows the live switch,
    // which bar mode turns off.
    if (v.keys->capture.load())
      bar_status_text(i18n::tr("sess.grabbed"), p.green);
    else
      bar_status_text(i18n::tr("sess.not_grabbed"), kNotGrabbed);
  }
}

void draw_toolbar(SessionView& v, BarActions& act, bool floating) {
  auto p = main::theme_palette();
  if (floating) {
    g_flow = Flow{};
    g_flow.item(16);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##grip", ImVec2(16, 22));
    remember(v, "grip");
    widgets::paint(ImGui::GetWindowDrawList(), widgets::icon("grip", 14, p.text_muted), ImVec2(pos.x + 1, pos.y + 4));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (ImGui::IsItemHovered() && !ImGui::IsItemActive()) ImGui::SetTooltip("%s", std::string(i18n::tr("sess.move_bar")).c_str());
    // An active item stays active while the button is held, even when the pointer leaves the grip.
    // The movement is only collected here; move_floating_bar applies it, so the bar doesn't shift
    // in the middle of being drawn.
    if (ImGui::IsItemActive()) act.drag_dx += ImGui::GetIO().MouseDelta.x;
    ImGui::SameLine(0, 2);
    // The gap of 2 after the grip is already set; marking the next item as first keeps the flow
    // from calling SameLine again with its wider spacing.
    g_flow.first = true;
  }
  // The compact form places each of its end's items itself: no flow between them.
  pieces::BarEndWidgets w;
  w.button = [&](std::string_view icon, std::string_view title, std::optional<main::Rgba> fill) {
    if (!floating) g_flow = Flow{};
    std::string id = "##" + std::string(icon);
    bool clicked = bar_button(icon_parts_button(id.c_str(), {{icon, 18, fill ? kWhite : p.text}}, fill), title, "").clicked;
    remember(v, std::string(icon));
    return clicked;
  };
  w.separator = [&] {
    if (!floating) g_flow = Flow{};
    separator();
  };
  w.others = [&](float limit) {
    if (!floating) {
      g_flow = Flow{};
      // The limit is supplied by the layout function, so the middle buttons wrap before they run
      // into the items at the end of the bar.
      g_flow.limit = limit;
    }
    toolbar_buttons(v, act, floating);
  };
  // These sizes tell the layout how much room to reserve and must match what is really drawn: a
  // button with one 18-point icon comes out exactly at the minimum width.
  w.button_width = kMinW;
  w.separator_width = 7;
  w.spacing = kSpacing;
  pieces::BarEnd end = pieces::session_bar_end(w, floating);
  if (end.back) act.back_to_devices = true;
  if (end.disconnect) act.disconnect = true;
}

void bar_row(SessionView& v, BarActions& act) {
  ImGui::BeginGroup();
  draw_toolbar(v, act, true);
  ImGui::EndGroup();
}

void compact_bar(SessionView& v, BarActions& act) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImVec2 top(vp->WorkPos.x, vp->WorkPos.y);
  ImGui::SetCursorScreenPos(ImVec2(top.x + 6, top.y + 4));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kSpacing, 4));
  draw_toolbar(v, act, false);
  ImGui::PopStyleVar();
  float bottom = std::max(ImGui::GetItemRectMax().y + 4, top.y + 20);
  // The rectangle spans the full width, so a press on an empty part of the strip counts as a press
  // on the bar too.
  v.bar_rect = Rect{top.x, top.y, top.x + vp->WorkSize.x, bottom};
  // Leaves the cursor at the left edge below the bar, where the content that follows begins.
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
}

void floating_bar(SessionView& v, BarActions& act, ImDrawList* under) {
  const auto now = v.clock->now();
  // The first call counts as a reveal, so the bar is visible for a moment at the start.
  if (!v.bar_reveal_at) v.bar_reveal_at = now;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const float L = vp->WorkPos.x, R = vp->WorkPos.x + vp->WorkSize.x, T = vp->WorkPos.y;
  const ImGuiIO& io = ImGui::GetIO();
  // Without a mouse ImGui reports a huge negative position, which would pass the edge test; hence
  // the validity check.
  if (ImGui::IsMousePosValid() && io.MousePos.y <= T + 3) v.bar_reveal_at = now;
  if (!floating_bar_shown(v.bar_pinned, v.bar_mode, now, *v.bar_reveal_at)) {
    // A hidden bar must not keep its old rectangle, or update_bar_mode would take presses on the
    // picture there for presses on the bar.
    v.bar_rect.reset();
    return;
  }
  auto p = main::theme_palette();
  ImVec2 pos(floating_bar_left(L, R, v.bar_width, v.bar_position), T + 2);
  if (under && v.bar_rect) {
    // A soft shadow below where the bar was last drawn, painted on the view beneath it.
    float w = v.bar_rect->width(), h = v.bar_rect->height();
    // Six layers, from 12 points of overhang down to 2, each with an alpha of 15. They overlap
    // most near the bar, so the shadow fades outwards.
    for (int i = 6; i >= 1; --i) {
      float grow = float(i) * 2;
      under->AddRectFilled(ImVec2(pos.x - grow, pos.y + 3 - grow), ImVec2(pos.x + w + grow, pos.y + 3 + h + grow),
                           IM_COL32(0, 0, 0, 90 / 6), 9 + grow);
    }
  }
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(ui::u32(floating_fill(p.panel))));
  ImGui::PushStyleColor(ImGuiCol_Border, vec(p.border));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 9);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kSpacing, 4));
  ImGui::Begin("##floating_bar", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoMove);
  // Begin has already taken over these settings; popping them now keeps the menus and tooltips
  // opened from the bar from inheriting its padding and rounding. The counts must match the pushes
  // above.
  ImGui::PopStyleVar(4);
  ImGui::PopStyleColor(2);
  bar_row(v, act);
  ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
  // An auto-sized window is measured on a hidden first frame; its size then means nothing.
  ImGuiWindow* self = ImGui::GetCurrentWindow();
  const bool measuring = self->HiddenFramesCannotSkipItems > 0 || self->HiddenFramesCanSkipItems > 0;
  // The extra flags keep the bar counted as hovered while one of its menus is open or its grip is
  // held. It has to be asked before End, while this is still the current window.
  bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByPopup |
                                        ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  ImGui::End();
  v.bar_rect = Rect{wp.x, wp.y, wp.x + ws.x, wp.y + ws.y};
  // The last good width is kept otherwise, since floating_bar_left places the next frame's bar by
  // it and a bogus value would make the bar jump.
  if (ws.x > 20 && !measuring) v.bar_width = ws.x;
  if (hovered) v.bar_reveal_at = now;
}

void move_floating_bar(SessionView& v, const BarActions& act) {
  if (act.drag_dx == 0) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  v.bar_position = moved_bar_position(v.bar_position, act.drag_dx, vp->WorkPos.x, vp->WorkPos.x + vp->WorkSize.x,
                                      v.bar_width);
  // Keeps the bar from hiding during a drag, even when the pointer has left it.
  v.bar_reveal_at = v.clock->now();
}

// --- bar mode ---

BarModeChange update_bar_mode(SessionView& v, std::vector<InputEvent>& events) {
  ImGuiContext& g = *GImGui;
  ImGuiIO& io = g.IO;
  // Empty until a press decides; with several in one batch the last deciding one wins, and presses
  // elsewhere don't count.
  std::optional<bool> last;
  for (const auto& e : events) {
    auto* b = std::get_if<in::PointerButton>(&e);
    if (!b || !b->pressed) continue;
    // The bar is tested first because its floating form lies over the picture.
    if (v.bar_rect && v.bar_rect->contains(b->pos)) {
      last = true;
    } else if (v.picture_rect && v.picture_rect->contains(b->pos) && press_clears_bar_mode(b->pos)) {
      last = false;
    }
  }
  BarModeChange change = BarModeChange::Unchanged;
  // Only a real change is acted on. Treating a second press on the bar as another entry would
  // overwrite the remembered capture state with the false set at the first.
  if (last && *last != v.bar_mode) {
    v.bar_mode = *last;
    change = *last ? BarModeChange::Entered : BarModeChange::Left;
  }
  if (change == BarModeChange::Entered) {
    // Must be saved before capture is switched off in the next line, because carry_out restores it
    // from here.
    v.bar_capture_before = v.keys->capture.load();
    kbhook::set_capture(*v.keys, false);
  } else if (change == BarModeChange::Left) {
    // Leaving through a press on the picture drops the remembered state without restoring it;
    // carry_out does the restoring when an action or Escape ends the mode.
    v.bar_capture_before = false;
  }

  const bool menu_open = any_menu_open();
  const bool text_field = io.WantTextInput;
  // While a text field has the keyboard, Space, Enter and Escape belong to the typing and stay
  // untouched.
  if (!text_field && (v.bar_mode || menu_open)) {
    bool enter = false, escape = false;
    for (const auto& e : events) {
      enter = enter || key_pressed(e, GLFW_KEY_ENTER) || key_pressed(e, GLFW_KEY_KP_ENTER);
      escape = escape || key_pressed(e, GLFW_KEY_ESCAPE);
    }
    // Removes both press and release from the caller's own list, so code that handles the events
    // afterwards sees neither. Enter and Escape stay in it.
    std::erase_if(events, [](const InputEvent& e) { return is_key(e, GLFW_KEY_SPACE); });
    // Space never activates a button of the bar; Enter does.
    g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = 0;
    if (enter && g.NavId != 0) g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavId;
    // Only noted here and consumed by carry_out. With a menu open, Escape doesn't end the bar
    // mode.
    if (escape && v.bar_mode && !menu_open) v.bar_escape = true;
  } else if (!text_field && !menu_open && g.NavId != 0 && g.NavWindow && v.bar_rect) {
    // Outside bar mode the toolkit may still have a bar button focused. Its rectangle is relative
    // to its window, so it is converted to screen coordinates and its centre compared with the
    // bar; focus elsewhere is left alone.
    ImRect r = ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]);
    if (v.bar_rect->contains(Point{(r.Min.x + r.Max.x) / 2, (r.Min.y + r.Max.y) / 2})) drop_nav_focus();
  }
  // Tab walks the bar only while the keyboard belongs to it.
  // The toolkit insists on a mapped Space key before it navigates by keyboard.
  const bool nav = (v.bar_mode || menu_open) && io.KeyMap[ImGuiKey_Space] >= 0;
  if (nav && !(io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard)) {
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // Remembers that the flag was set here, so the branch below never clears one that other code
    // had switched on.
    v.nav_keyboard_set = true;
  } else if (!nav && v.nav_keyboard_set) {
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    v.nav_keyboard_set = false;
  }
  return change;
}

// --- carrying out ---

void carry_out(SessionView& v, const BarActions& act) {
  auto& shared = *v.shared;
  const auto now = v.clock->now();
  if (act.toggle_full_screen) {
    set_full_screen(v, !v.full_screen);
    v.bar_reveal_at = now;
  }
  if (act.view) set_view(v, *act.view);
  if (act.toggle_pan) v.pan_mode = !v.pan_mode;
  if (act.send_clipboard) {
    const char* text = ImGui::GetClipboardText();
    std::string_view t = text ? std::string_view(text) : std::string_view();
    // Empty, oversized and invalid UTF-8 contents all end in the same note and nothing is sent.
    if (!t.empty() && t.size() <= kMaxClipboardBytes && base::is_valid_utf8(t)) {
      shared.send_msg(proto::Clipboard{std::string(t)});
      v.status_note = i18n::tr_literal("Zwischenablage gesendet");
    } else {
      v.status_note = i18n::tr_literal("Die Zwischenablage enthält keinen Text");
    }
  }
  if (act.screenshot == 0) {
    // A whole-picture shot also cancels an area selection that is still under way.
    v.shots.selecting = false;
    shot::take_screenshot(v.shots, shared, std::nullopt);
  } else if (act.screenshot == 1) {
    v.shots.selecting = true;
    // Forgets an earlier starting corner, so the new selection begins with its own press.
    v.shots.drag_start.reset();
  }
  if (act.toggle_pin) {
    v.bar_pinned = !v.bar_pinned;
    v.bar_reveal_at = now;
  }
  if (act.mode) set_game_mode(v, *act.mode);
  if (act.monitor) {
    // Stored at once so the bar marks the new monitor without waiting for an answer.
    shared.active_monitor.store(*act.monitor);
    shared.send_msg(proto::SetMonitor{*act.monitor});
    // Wait for the new monitor's first picture: only a newer generation is shown.
    v.texture.release();
  }
  if (act.resolution) shared.send_msg(proto::SetResolution{act.resolution->first, act.resolution->second});
  if (act.special) shared.send_msg(proto::Special{*act.special});
  if (act.send_files) open_file_picker(v.file_picker, i18n::tr_literal("Datei(en) an die Gegenstelle senden"));
  if (act.open_download_folder) open_download_folder(shared);
  // Reads and clears the request in one step, so one Escape takes effect only once.
  const bool escape = std::exchange(v.bar_escape, false);
  // These actions hand the keyboard back to the picture. Changing the mode, resolution or pin, or
  // opening files or folders, leaves the bar in charge; a screenshot value of 2 means none was
  // asked for.
  const bool acted = act.special || act.view || act.toggle_full_screen || act.monitor || act.screenshot != 2 ||
                     act.toggle_pan || act.send_clipboard;
  if (v.bar_mode && (escape || acted)) {
    // Copied first because the next line clears it.
    const bool restore = v.bar_capture_before;
    v.bar_mode = v.bar_capture_before = false;
    drop_nav_focus();
    // Capture returns only if it was on before the bar took over and the window still has focus;
    // otherwise keys meant for another window would be grabbed.
    if (restore && window_focused(v)) v.keys->capture.store(true);
  }
  // Comes last, so the frame's other requests are sent while the session is still up. Both buttons
  // leave full screen and disconnect; only one also asks for the device list.
  if (act.disconnect || act.back_to_devices) {
    if (v.full_screen) {
      set_full_screen(v, false);
      v.bar_reveal_at = now;
    }
    disconnect(v);
    if (act.back_to_devices) v.back_to_devices = true;
  }
}

// An empty choice does nothing and shows no hint. The files are handed over in the order given.
void send_chosen_files(SessionView& v, const std::vector<std::string>& files) {
  if (files.empty()) return;
  bool session = v.shared->outgoing.with([](const auto& s) { return s.has_value(); });
  auto transfers = v.shared->file_transfers.get();
  // Both a live session and the transfer object are needed; if either is missing no file is sent
  // and the user gets a hint.
  if (!session || !transfers) {
    v.hint_text = i18n::tr_literal("Keine aktive Sitzung");
    return;
  }
  for (const auto& f : files) transfers->send_file(f);
}

}  // namespace app_session
