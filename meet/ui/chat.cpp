// The chat tab: bubbles, the typing line and the input row.
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "app/i18n.hpp"
#include "base/utf8.hpp"
#include "meet/ui/paint.hpp"
#include "meet/ui/chat.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {

// Centres text that fits on one line and lets longer text wrap from the left edge. With 300 px
// available, text 100 px wide starts 100 px in; text 400 px wide is capped at 300, gets no shift
// and wraps at the right edge. The wrap position is taken after the shift, so it lies past the
// edge for short text, which never reaches it.
void centred_label(std::string_view text, float size, Rgba colour) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float w = std::min(paint::text_width(text, size), avail);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - w) / 2, 0.0f));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + avail);
  paint::label(text, size, colour);
  ImGui::PopTextWrapPos();
}

// One bubble line of another participant or of the user.
void chat_message_row(const ChatLine& line, const MeetColors& c, float row_width) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float bw = bubble_width(row_width);
  const std::string sender = clean_utf8(line.sender);
  const std::string text = clean_utf8(line.text);
  ImFont* f13 = ui::font_for(ui::Family::Proportional, 13);
  const float px13 = 13 * ImGui::GetIO().FontGlobalScale;
  // The bubble keeps 10 px of padding on each side; the floor of 10 keeps the wrap width positive
  // in a very narrow column.
  const float inner = std::max(bw - 20, 10.0f);
  const ImVec2 ts = f13->CalcTextSizeA(px13, FLT_MAX, inner, text.data(), text.data() + text.size());
  // The bubble shrinks to its text: with a limit of 240, text 80 px wide gives a bubble of 100.
  const float fw = std::min(ts.x + 20, bw);
  const float sender_h = paint::line_height(10.5f) + 2;
  const float fh = ts.y + 14;
  std::string note;
  Rgba note_colour = c.secondary;
  // A delivered line leaves the note empty, and the row then reserves no height for it.
  if (line.state == DeliveryState::Sending) note = i18n::tr_literal("wird gesendet …");
  if (line.state == DeliveryState::NotDelivered) {
    note = i18n::tr_literal("noch nicht zugestellt …");
    note_colour = c.warning;
  }
  const float note_h = note.empty() ? 0 : paint::line_height(10) + 2;
  // 28 is the avatar's diameter, so a short message can't make the row lower than its avatar.
  const float total_h = std::max(28.0f, sender_h + fh + note_h);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  float avatar_x, col_x0;
  if (!line.own) {
    avatar_x = origin.x + 10;
    col_x0 = avatar_x + 28 + 6;
  } else {
    // Own lines mirror the others, working back from the right edge. With an origin of 0, a row of
    // 400 and a bubble of 100, the avatar starts at 362 and the bubble spans 256 to 356, which
    // leaves the same 6 px gap.
    avatar_x = origin.x + row_width - 10 - 28;
    col_x0 = avatar_x - 6 - fw;
  }
  const ImVec2 ac(avatar_x + 14, origin.y + 14);
  dl->AddCircleFilled(ac, 14, ui::u32(c.accent), 32);
  paint::text_centred(dl, initials(sender), 12, c.on_accent, ac);
  // Sender name, cut to the column.
  const std::string shown = paint::fit_text(sender, 10.5f, bw);
  const float sx = line.own ? col_x0 + fw - paint::text_width(shown, 10.5f) : col_x0;
  paint::text(dl, shown, 10.5f, c.secondary, ImVec2(sx, origin.y));
  const ImVec2 fmin(col_x0, origin.y + sender_h), fmax(col_x0 + fw, origin.y + sender_h + fh);
  if (line.own) {
    dl->AddRectFilled(fmin, fmax, ui::u32(scaled(c.accent, 0.14f)), 12);
    dl->AddRect(fmin, fmax, ui::u32(scaled(c.accent, 0.35f)), 12, 0, 1);
  } else {
    dl->AddRectFilled(fmin, fmax, ui::u32(c.control_fill), 12);
    dl->AddRect(fmin, fmax, ui::u32(c.outline), 12, 0, 1);
  }
  const Rgba text_colour = line.state == DeliveryState::Delivered ? c.text : c.secondary;
  paint::wrapped_text(dl, text, 13, text_colour, ImVec2(fmin.x + 10, fmin.y + 7), inner);
  if (!note.empty()) {
    const float nx = line.own ? fmax.x - paint::text_width(note, 10) : fmin.x;
    paint::text(dl, note, 10, note_colour, ImVec2(nx, fmax.y + 2));
  }
  // Painting into the draw list doesn't move the layout cursor. This item reserves the row's area
  // and is also the last item when chat_messages names the row.
  ImGui::Dummy(ImVec2(row_width, total_h));
}

}  // namespace

void chat_messages(const MeetView& view, const MeetColors& c) {
  ui::space(8);
  if (view.chat.empty()) {
    ui::space(20);
    centred_label(i18n::tr_literal("Noch keine Nachrichten."), 12.5f, c.secondary);
  } else {
    const float row_width = std::max(ImGui::GetContentRegionAvail().x - 20, 1.0f);
    for (const auto& line : view.chat) {
      if (line.from == 0) {
        centred_label(clean_utf8(line.text), 11.5f, c.secondary);
      } else {
        chat_message_row(line, c, row_width);
        // Named by its text for outside drivers (tabs and line breaks would end the name).
        std::string name = "meet.chat.line:" + clean_utf8(line.text).substr(0, 80);
        while (!base::is_valid_utf8(name)) name.pop_back();
        // The cut to 80 counts bytes and can split a UTF-8 character, so the loop has dropped
        // bytes until the name is valid; it ends at the ASCII prefix at the latest.
        std::replace_if(name.begin(), name.end(), [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; }, ' ');
        ui::note_item(name);
      }
      ui::space(8);
    }
  }
  if (!view.typing.empty()) {
    std::string names;
    for (size_t i = 0; i < view.typing.size(); ++i) {
      if (i) names += ", ";
      names += clean_utf8(view.typing[i]);
    }
    ui::hspace(10);
    paint::label(i18n::tr_fmt("{} schreibt …", names), 11.5f, c.secondary);
  }
  ui::space(6);
}

// Draws the draft field and the send button, then reports typing changes and the finished message
// as actions. The draft lives in the state, so it survives from frame to frame.
void chat_input(MeetWindowState& state, const MeetColors& c, MeetActions& actions) {
  ui::hspace(9);
  // Leaves 58 px for the gap and the 34 px send button, but never makes the field narrower than
  // 60.
  const float w = std::max(ImGui::GetContentRegionAvail().x - 58, 60.0f);
  ImGui::SetNextItemWidth(w);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(11, 7));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ui::vec4(c.control_fill));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(c.text));
  // The focus request applies to the next widget, so it has to come before the input field.
  // Clearing the flag makes it a single request.
  if (state.refocus_chat) {
    ImGui::SetKeyboardFocusHere();
    state.refocus_chat = false;
  }
  const std::string hint(i18n::tr_literal("Nachricht …"));
  const bool enter = ImGui::InputTextWithHint("##chat_draft", hint.c_str(), &state.chat_draft,
                                              ImGuiInputTextFlags_EnterReturnsTrue);
  note_button("chat_draft");
  ui::note_item("meet.chat.input");
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
  const bool typing = !base::trim_unicode(state.chat_draft).empty();
  // Only a change is reported, not every keystroke. A draft of nothing but white space counts as
  // not typing.
  if (typing != state.typing_sent) {
    state.typing_sent = typing;
    actions.push_back(act::Typing{typing});
  }
  ImGui::SameLine();
  const bool send = round_icon_button(c, "send", 34, false, true, "send").clicked;
  if (ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    const std::string_view tip = i18n::tr_literal("Senden");
    paint::plain(tip.data(), tip.data() + tip.size());
    ImGui::EndTooltip();
  }
  if (send || enter) {
    const std::string text(base::trim_unicode(state.chat_draft));
    if (!text.empty()) {
      actions.push_back(act::SendChat{text});
      state.chat_draft.clear();
      // The draft is now empty, so resetting the flag here means the next frame sees no change and
      // sends no separate Typing{false}.
      state.typing_sent = false;
      // Enter ends the editing of a single-line field; asking for focus again lets the user write
      // on. A click on the button doesn't ask for it.
      if (enter) state.refocus_chat = true;
    } else if (enter) {
      // Enter on a blank draft sends nothing and leaves the draft as it is, but the field still
      // gets the focus back.
      state.refocus_chat = true;
    }
  }
}

}  // namespace meetwindow
