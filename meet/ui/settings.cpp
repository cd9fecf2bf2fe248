// The settings dialog: devices, video quality, echo cancellation, background,
// avatar, sharing frame and noise gate; and the avatar editor rows.
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/i18n.hpp"
#include "meet/ui/background.hpp"
#include "meet/ui/layout.hpp"
#include "meet/ui/paint.hpp"
#include "meet/ui/settings.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {

// Unpacks 0xRRGGBB; the uint8_t casts keep the low byte of each shift, and alpha is fixed at
// opaque.
constexpr Rgba rgb(uint32_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255}; }

// An avatar look stores a position in these tables, not a colour, so reordering entries changes
// what an existing look shows here. avatar_editor passes the table lengths as literal numbers,
// which have to follow when an entry is added or removed.
constexpr Rgba kSkin[] = {rgb(0xF7D9C4), rgb(0xEAC09C), rgb(0xD2A07A), rgb(0xA9744F), rgb(0x7B4F33), rgb(0x4E311F)};
constexpr Rgba kHair[] = {rgb(0x1B1B1F), rgb(0x4A3324), rgb(0x8B5A2B), rgb(0xD8B46A), rgb(0xB03A2E), rgb(0x9A9AA6)};
constexpr Rgba kEyes[] = {rgb(0x3A2A1E), rgb(0x2F6BA8), rgb(0x357A4E), rgb(0x6B5A8C)};
constexpr Rgba kBackdrop[] = {rgb(0x111828), rgb(0x0E2A2E), rgb(0x24162E), rgb(0x2A2112), rgb(0x1B1B1B), rgb(0x102E1C)};

// `section` keeps equal choices of two sections ("Automatisch") apart, in the widget id
// as in the name the tests click.
bool radio(std::string_view label, bool checked, const char* section, const char* id) {
  // Every radio uses the widget label "##r", so only the two pushed ids tell them apart for ImGui.
  // Both are popped again before returning.
  ImGui::PushID(section);
  ImGui::PushID(id);
  const std::string text(label);
  const std::string name = std::string(section) + ":" + id;
  const bool clicked = ImGui::RadioButton("##r", checked);
  note_button("radio:" + name);
  ui::note_item("meet.radio:" + name);
  ImGui::SameLine(0, 4);
  paint::plain(text.data(), text.data() + text.size());
  ImGui::PopID();
  ImGui::PopID();
  return clicked;
}

// Checkbox flips `value` itself and returns true only in the frame of the click. The id is
// separate from the visible label, so a translated label does not change the widget's identity.
bool check(std::string_view label, bool& value, const char* id) {
  ImGui::PushID(id);
  const bool changed = ImGui::Checkbox("##c", &value);
  note_button(std::string("check:") + id);
  ImGui::SameLine(0, 4);
  paint::plain(label.data(), label.data() + label.size());
  ImGui::PopID();
  return changed;
}

// Draws one row of swatches and writes the clicked position into `field`. A `field` of n or more
// matches no swatch, so none is ringed until the user picks one.
bool swatch_row(const MeetColors& c, std::string_view label, const Rgba* colours, size_t n, uint8_t& field,
                const char* id) {
  ImGui::PushID(id);
  paint::label(label, 11, c.secondary);
  bool changed = false;
  for (size_t i = 0; i < n; ++i) {
    ImGui::SameLine();
    // colour_swatch gives its button the same id each time, so the index has to be pushed to keep
    // the swatches of a row apart.
    ImGui::PushID(static_cast<int>(i));
    if (colour_swatch(colours[i], field == i, c)) {
      field = uint8_t(i);
      changed = true;
    }
    ImGui::PopID();
  }
  ImGui::PopID();
  return changed;
}

}  // namespace

bool colour_swatch(Rgba colour, bool chosen, const MeetColors& c) {
  // Read before the button is submitted, because InvisibleButton moves the cursor on and the
  // circles are drawn at the old position.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("swatch", ImVec2(20, 20));
  note_button("swatch");
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 centre(p.x + 10, p.y + 10);
  // The parameter is a copy, so forcing it opaque does not touch the caller's colour.
  colour[3] = 255;
  dl->AddCircleFilled(centre, 8, ui::u32(colour), 24);
  // The accent ring takes precedence: hovering the chosen swatch changes the cursor but not its
  // ring.
  if (chosen) dl->AddCircle(centre, 9.5f, ui::u32(c.accent), 24, 2);
  else if (hovered) dl->AddCircle(centre, 9.5f, ui::u32(c.outline), 24, 1);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

// Changes `look` in place, so a caller that only wants to propose a new look passes a copy. The
// rows are joined with |=, which evaluates each call; a short-circuiting || would stop drawing the
// later rows in the frame of a change.
bool avatar_editor(const MeetColors& c, AvatarLook& look) {
  bool changed = false;
  ImGui::PushID("avatar_editor");
  changed |= swatch_row(c, "Haut", kSkin, 6, look.skin, "skin");
  changed |= swatch_row(c, i18n::tr_literal("Haare"), kHair, 6, look.hair, "hair");
  paint::label(i18n::tr_literal("Frisur"), 11, c.secondary);
  const char* styles[] = {"kurz", "lang", "ohne", "Pony"};
  for (uint8_t i = 0; i < 4; ++i) {
    ImGui::SameLine();
    // The loop index is the stored hairstyle, so the order of `styles` is part of the meaning of
    // the value: 2 is "ohne".
    if (themed_button(c, styles[i], look.hairstyle == i, styles[i]).clicked) {
      look.hairstyle = i;
      changed = true;
    }
  }
  changed |= swatch_row(c, i18n::tr_literal("Augen"), kEyes, 4, look.eyes, "eyes");
  changed |= swatch_row(c, i18n::tr_literal("Hintergrund"), kBackdrop, 6, look.backdrop, "backdrop");
  // The look keeps these two as numbers while the checkbox needs a bool to write to, hence the
  // round trip through locals; any value other than 0 shows as ticked.
  bool glasses = look.glasses != 0, beard = look.beard != 0;
  if (check(i18n::tr_literal("Brille"), glasses, "glasses")) {
    look.glasses = glasses ? 1 : 0;
    changed = true;
  }
  ImGui::SameLine();
  if (check(i18n::tr_literal("Bart"), beard, "beard")) {
    look.beard = beard ? 1 : 0;
    changed = true;
  }
  ImGui::PopID();
  return changed;
}

// Any value from 3 upwards falls into the default and gets the same name as 3.
std::string_view echo_active_name(uint8_t active) {
  switch (active) {
    case 0: return i18n::tr_literal("Windows (Kommunikationsmodus)");
    case 1: return i18n::tr_literal("Windows (Voice-Capture-DSP)");
    case 2: return i18n::tr_literal("WebRTC AEC3 + Rauschunterdrückung");
    default: return i18n::tr_literal("Brenvik (bisherige)");
  }
}

// Draws the whole dialog each frame from the view `v`, which it never changes. Widgets work on
// local copies, and a change leaves as an action in `actions`; until the view reflects it, the
// next frame shows the old value again. The style variable and colour pushed at the top are popped
// at the bottom, so an early return in between would unbalance ImGui's stacks.
void settings_body(const MeetColors& c, const MeetView& v, const MeetPictures& pics, MeetActions& actions,
                   bool& settings_open, MeetWindowState& state) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(c.text));
  // Camera.
  section_heading(c, "cam", i18n::tr_literal("Kamera"));
  uint64_t cam = v.camera_choice;
  // Picking the device that is already chosen sends nothing, so it does not cause a needless
  // switch. The microphone and speaker lists below follow the same pattern.
  if (device_combo("set_cam", 300, v.cameras, cam) && cam != v.camera_choice) actions.push_back(act::ChooseCamera{cam});
  if (!v.camera_in_use.empty())
    paint::label(i18n::tr_fmt("läuft: {}", ellipsize(clean_utf8(v.camera_in_use), 42)), 10.5f, c.secondary);
  // Video quality.
  ui::space(6);
  section_heading(c, "cam", i18n::tr_literal("Videoqualität"));
  const char* qualities[] = {"Automatisch", "Niedrig (640×360, 15 fps)", "Mittel (960×540, 24 fps)",
                             "Hoch (1280×720, 30 fps)"};
  for (uint8_t q = 0; q < 4; ++q) {
    // RadioButton also reports a click on the entry that is already on, so the second test keeps
    // that from sending an action. The untranslated text serves as the id, and the loop index is
    // the quality value sent.
    if (radio(i18n::tr_literal(qualities[q]), v.video_quality == q, "quality", qualities[q]) && v.video_quality != q)
      actions.push_back(act::SetVideoQuality{q});
  }
  if (!v.camera_line.empty()) paint::label(i18n::tr_fmt("gesendet: {}", clean_utf8(v.camera_line)), 10.5f, c.secondary);
  // Microphone and speaker.
  ui::space(6);
  section_heading(c, "mic", i18n::tr_literal("Mikrofon"));
  uint64_t mic = v.microphone_choice;
  if (device_combo("set_mic", 300, v.microphones, mic) && mic != v.microphone_choice)
    actions.push_back(act::ChooseMicrophone{mic});
  ui::space(6);
  section_heading(c, "sound", i18n::tr_literal("Lautsprecher"));
  uint64_t spk = v.speaker_choice;
  if (device_combo("set_spk", 300, v.speakers, spk) && spk != v.speaker_choice)
    actions.push_back(act::ChooseSpeaker{spk});
  // One name is enough to show the line; the other side of the arrow then stays blank.
  if (!v.microphone_in_use.empty() || !v.speaker_in_use.empty())
    paint::label(i18n::tr_fmt("läuft: {} → {}", ellipsize(clean_utf8(v.microphone_in_use), 20),
                           ellipsize(clean_utf8(v.speaker_in_use), 20)),
              10.5f, c.secondary);
  // Echo cancellation.
  ui::space(10);
  // Without a status the whole section is left out, including the mode choice and its trailing
  // space.
  if (v.echo_status) {
    const EchoStatus& e = *v.echo_status;
    section_heading(c, "shield", i18n::tr_literal("Echounterdrückung"));
    struct M {
      uint8_t mode;
      const char* label;
    };
    // The display order differs from the mode numbers, so each entry carries its own: the second
    // row, "Automatisch", sends 0 and not 1.
    const M modes[] = {{2, "WebRTC (wie im Browser)"}, {0, "Automatisch"}, {1, "Windows-Echounterdrückung"},
                       {3, "Brenvik (bisherige)"}};
    for (const M& m : modes) {
      if (radio(i18n::tr_literal(m.label), v.echo_mode == m.mode, "echo", m.label) && v.echo_mode != m.mode)
        actions.push_back(act::SetEchoMode{m.mode});
    }
    const bool warn = echo_fallback(e);
    paint::label(i18n::tr_fmt("aktiv: {}", echo_active_name(e.active)), 10.5f, warn ? c.warning : c.secondary);
    if (warn)
      paint::wrapped_label(i18n::tr_literal("Die Windows-Echounterdrückung ist auf diesem Gerät nicht verfügbar – die "
                                         "bisherige Brenvik-Echounterdrückung ist aktiv. Für beste Qualität ein "
                                         "Headset verwenden."),
                        10.5f, c.warning);
    if (!e.details.empty())
      paint::wrapped_label(i18n::tr_fmt("Details: {}", ellipsize(clean_utf8(e.details), 180)), 9.5f, c.secondary);
    ui::space(10);
  }
  // Background.
  section_heading(c, "bild", i18n::tr("bg.title"));
  // ImGui requires EndChild whatever BeginChild returned, so the result is not tested here. The
  // box is at most 300 wide and scrolls sideways when the tiles need more.
  ImGui::BeginChild("bg_scroll", ImVec2(std::min(300.0f, ImGui::GetContentRegionAvail().x), bg_tile_height(84) + 40),
                    false, ImGuiWindowFlags_HorizontalScrollbar);
  if (auto pick = background_choice(v.background, v.backgrounds, pics, c, 84))
    actions.push_back(act::ChooseBackground{*pick});
  ImGui::EndChild();
  ui::space(10);
  // Avatar.
  section_heading(c, "user", i18n::tr_literal("Avatar statt Kamera"));
  bool avatar = v.avatar_on;
  // The editor below depends on v.avatar_on, not on this local, so it appears only once the view
  // has taken over the new setting.
  if (check(i18n::tr_literal("Gezeichnetes Gesicht senden (Mund folgt der Stimme)"), avatar, "avatar"))
    actions.push_back(act::SetAvatar{avatar});
  if (v.avatar_on) {
    // The editor works on a copy, and a change to any row sends the complete look, not just the
    // altered field.
    AvatarLook look = v.avatar_look;
    if (avatar_editor(c, look)) actions.push_back(act::SetAvatarLook{look});
    paint::wrapped_label(i18n::tr_literal("Die Lippen folgen der Lautstärke, nicht dem Wortlaut - mehr kann ohne Modell "
                                       "niemand."),
                      10, c.secondary);
  }
  // Sharing frame.
  ui::space(10);
  section_heading(c, "screen", i18n::tr_literal("Bildschirm teilen"));
  bool frame = v.share_frame;
  if (check(i18n::tr_literal("Rot umranden, was geteilt wird"), frame, "frame"))
    actions.push_back(act::SetShareFrame{frame});
  // Noise gate.
  ui::space(10);
  section_heading(c, "shield", i18n::tr_literal("Rauschsperre"));
  bool gate = v.noise_gate;
  // The action carries switch and level together, so toggling has to pass the current level along
  // or it would be lost.
  if (check(i18n::tr_literal("Leises Rauschen nicht übertragen"), gate, "gate"))
    actions.push_back(act::SetNoiseGate{gate, v.noise_gate_level});
  if (v.noise_gate) {
    // The slider ends at 100 although the level is a byte: a stored 140 is shown as 100, and stays
    // 140 until the slider is moved.
    int strength = std::min<int>(v.noise_gate_level, 100);
    ImGui::SetNextItemWidth(300);
    // Dragging sends an action for each new value. ImGui lets a number typed into a slider go past
    // its ends unless told to clamp, so the cast is guarded: a typed 300 is sent as 255 instead of
    // wrapping to 44.
    if (ImGui::SliderInt("##gate_strength", &strength, 0, 100, "weniger streng  ↔  strenger", ImGuiSliderFlags_None))
      actions.push_back(act::SetNoiseGate{true, uint8_t(std::clamp(strength, 0, 255))});
    // Taken before the Dummy, which reserves the 300 × 10 area in the layout; draw-list calls
    // alone take up no space, and the text below would overlap the meter.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(300, 10));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + 300, p.y + 10), ui::u32(c.control_fill), 5);
    const float bar = 300 * meter_fraction(v.microphone_level);
    if (bar > 0) dl->AddRectFilled(p, ImVec2(p.x + bar, p.y + 10), ui::u32(v.gate_open ? c.accent : c.secondary), 5);
    // The threshold line uses the same 300 px scale as the bar, so the two can be compared by eye.
    // It is placed from the level in the view, so a slider move shows here only after the view
    // follows.
    const float tx = p.x + 300 * gate_threshold_fraction(v.noise_gate_level, v.noise_floor);
    dl->AddLine(ImVec2(tx, p.y), ImVec2(tx, p.y + 10), ui::u32(c.accent), 1.5f);
    paint::label(v.gate_open ? i18n::tr_literal("geht raus") : i18n::tr_literal("gesperrt – es geht gerade nichts raus"), 10,
              v.gate_open ? c.accent : c.secondary);
  }
  // Bottom row.
  ui::space(10);
  if (themed_button(c, i18n::tr_literal("Geräte neu suchen"), false, "rescan").clicked)
    actions.push_back(act::RescanDevices{});
  ImGui::SameLine();
  // Only clears the flag; the remainder of the dialog is still drawn in this frame and the stacks
  // are popped as usual.
  if (themed_button(c, "Fertig", true, "done").clicked) settings_open = false;
  ui::space(4);
  paint::wrapped_label(i18n::tr_literal("Beim Wechsel setzt die Echounterdrückung kurz aus - das ist normal."), 10,
                    c.secondary);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  (void)state;
}

// The name is cleaned before it is shortened, so the cut works on valid UTF-8; only the name is
// limited, the size is always shown in full.
std::string monitor_button_text(const Monitor& m) {
  return i18n::fill("{}  ·  {}×{}", std::vector<std::string>{ellipsize(clean_utf8(m.name), 26),
                                                             std::to_string(m.width), std::to_string(m.height)});
}

// With a program name the title gets 32 characters and the program 14; without one the title may
// use 40.
std::string window_button_text(const ShareableWindow& w) {
  if (!w.app.empty())
    return i18n::fill("{}  ·  {}", std::vector<std::string>{ellipsize(clean_utf8(w.title), 32),
                                                           ellipsize(clean_utf8(w.app), 14)});
  return ellipsize(clean_utf8(w.title), 40);
}

// Choosing a screen or window queues the matching action and closes the picker through `open`;
// drawing still runs to the end so that the pushed styles are popped.
void share_picker(const MeetColors& c, const MeetView& v, MeetActions& actions, bool& open) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 8));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(c.text));
  paint::label(i18n::tr_literal("GANZER BILDSCHIRM"), 10.5f, c.secondary);
  for (size_t i = 0; i < v.screens.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    if (themed_button(c, monitor_button_text(v.screens[i]), i == 0, "monitor").clicked) {
      // A screen is named by its position in v.screens, unlike a window, which is named by its
      // handle. The action therefore only makes sense against the same screen list.
      actions.push_back(act::ShareScreen{i});
      open = false;
    }
    ImGui::PopID();
  }
  if (!v.windows.empty()) {
    ui::space(8);
    paint::label(i18n::tr_literal("NUR EIN PROGRAMM"), 10.5f, c.secondary);
    paint::wrapped_label(i18n::tr_literal("Es geht wirklich nur dieses Fenster raus – alles andere bleibt privat."), 10.5f,
                      c.secondary);
    // One of the two 8s is the vertical item spacing pushed above. The row height has to match
    // what a button really takes up, because the scroll arithmetic below derives the visible rows
    // from it.
    const float row = paint::line_height(11.5f) + 8 + 8;
    const float h = std::min(220.0f, float(v.windows.size()) * row + 4);
    if (ImGui::BeginChild("share_windows", ImVec2(0, h), false)) {
      // Rows of equal height: only the visible ones are drawn.
      const float top = ImGui::GetScrollY();
      const size_t first = size_t(std::max(0.0f, top / row));
      // The 2 extra rows cover those partly visible at the top and bottom. With row = 30, h = 220
      // and a scroll of 75, first is 2 and last is 2 + 7 + 2 = 11. The cap at the list size also
      // keeps the unsigned subtraction for `rest` from wrapping.
      const size_t last = std::min(v.windows.size(), first + size_t(h / row) + 2);
      // Stands in for the skipped rows above. ImGui adds the item spacing after the Dummy, so it
      // is taken off first: two rows of 30 need 52 + 8.
      ImGui::Dummy(ImVec2(0, std::max(float(first) * row - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
      for (size_t i = first; i < last; ++i) {
        const auto& w = v.windows[i];
        ImGui::PushID(static_cast<int>(i));
        if (themed_button(c, window_button_text(w), false, "window").clicked) {
          actions.push_back(act::ShareWindow{w.handle});
          open = false;
        }
        ImGui::PopID();
      }
      // Stands in for the rows below, so that the scroll range matches the full list and not just
      // the drawn part.
      const float rest = float(v.windows.size() - last) * row;
      if (rest > 0) ImGui::Dummy(ImVec2(0, rest));
    }
    ImGui::EndChild();
  }
  ui::space(8);
  bool frame = v.share_frame;
  ImGui::PushID("picker_frame");
  const bool frame_changed = ImGui::Checkbox("##frame", &frame);
  note_button("check:picker_frame");
  // Sent at once and independent of the choice of source, so cancelling the picker does not take
  // it back.
  if (frame_changed) actions.push_back(act::SetShareFrame{frame});
  ImGui::SameLine(0, 4);
  const std::string_view ft = i18n::tr_literal("Rot umranden, was geteilt wird");
  paint::plain(ft.data(), ft.data() + ft.size());
  ImGui::PopID();
  ui::space(4);
  // Closes without queuing any share action.
  if (themed_button(c, i18n::tr_literal("Abbrechen"), false, "cancel").clicked) open = false;
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

}  // namespace meetwindow
