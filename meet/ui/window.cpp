/*
 * Lays out and draws one frame of the meeting window and returns the actions the user triggered.
 * show cleans the caller's state, handles remote-control input, then places the bars along the
 * edges; each one shrinks a free rectangle, and what remains goes to the video area. Notices and
 * dialogs float above the panels. Several heights are measured while drawing and kept in the state
 * for the next frame, so a size change settles one frame later. The state also serves as the
 * layout sink during the call, and control events are queued as the last action.
 */
#include "meet/ui/window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/gui_frame.hpp"
#include "app/i18n.hpp"
#include "meet/media/sounds.hpp"
#include "meet/ui/background.hpp"
#include "meet/ui/control_bar.hpp"
#include "meet/ui/control_link.hpp"
#include "meet/ui/notices.hpp"
#include "meet/ui/settings.hpp"
#include "meet/ui/side_bar.hpp"
#include "meet/ui/theme.hpp"
#include "meet/ui/toolbar.hpp"
#include "meet/ui/video_area.hpp"
#include "meet/ui/widgets.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {

// A click on a panel must not raise it above the notices and dialogs, hence no bring-to-front and
// no focus on appearing.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoScrollWithMouse;

// The order is left, right, top, bottom, which matters because callers fill it by position.
struct Margin {
  float l, r, t, b;
};

// A panel window at a fixed rectangle, kept behind the floating windows.
void begin_panel(const char* id, ImVec2 pos, ImVec2 size, Rgba fill, Margin m) {
  // Pairs with end_panel, which pops the three style variables and two colours pushed here. The
  // size is held at 1 or more, as the space left for a panel can shrink to nothing.
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::vec4(fill));
  // Scrolling areas inside a panel show the panel's fill and its separator line.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(m.l, m.t));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin(id, nullptr, kPanelFlags);
  ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
  // WindowPadding has one horizontal value for both sides and here carries the left margin. The
  // right one is therefore set on the internal rectangles, after Begin has computed them and
  // before content is laid out.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // The right margin: the content stops short of it.
  w->WorkRect.Max.x = std::max(w->Pos.x + w->Size.x - m.r, w->WorkRect.Min.x);
  w->ContentRegionRect.Max.x = w->WorkRect.Max.x;
}
void end_panel() {
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}
// Content height of the current window so far, plus a bottom margin.
float content_height(float bottom) {
  // The cursor already stands one item spacing below the last item, so that spacing is removed.
  // With the cursor at 40, spacing 4 and bottom 8 the height is 44. Call it after the content and
  // before anything else moves the cursor.
  return ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + bottom;
}

// A transparent area anchored at the top or bottom centre; cards go inside frames.
void begin_area(const char* id, float x, float y, bool bottom) {
  // The pivot lets the window size itself to its content: x stays its centre, and y is its top
  // edge or, with bottom set, its lower edge, so it grows upwards. end_area undoes the styles
  // pushed here.
  ImGui::SetNextWindowPos(ImVec2(x, y), ImGuiCond_Always, ImVec2(0.5f, bottom ? 1.0f : 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove);
}
// Valid between Begin and End, since it reads whichever window is current.
Rect window_rect() {
  const ImGuiWindow* w = ImGui::GetCurrentWindow();
  return {w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
}

void end_area() {
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

ui::FrameStyle card_style(Margin m, float radius, Rgba fill, Rgba stroke, float width) {
  ui::FrameStyle fs;
  fs.fill = fill;
  fs.stroke = stroke;
  fs.stroke_width = width;
  fs.radius = radius;
  fs.margin = {m.l, m.r, m.t, m.b};
  return fs;
}

// A dialog window with title and close button, `width` wide, centred 20 above the
// middle, kept 8 inside the window's edges; its body scrolls above `max_h`.
template <class Body>
void dialog(const char* name, float width, bool& open, float& body_h, float max_h, const MeetColors& c,
            std::optional<Rect>& drawn, Body&& body) {
  const ImVec2 ds = ImGui::GetIO().DisplaySize;
  auto place = [&](float h) {
    // In a 1000 x 800 window a 340 x 400 dialog lands at 330, 180. The lower limit is applied
    // last, so a dialog larger than the window keeps its top left corner at 8, 8 and runs over the
    // opposite edge.
    float x = ds.x / 2 - width / 2, y = ds.y / 2 - 20 - h / 2;
    x = std::max(8.0f, std::min(x, ds.x - 8 - width));
    y = std::max(8.0f, std::min(y, ds.y - 8 - h));
    return ImVec2(x, y);
  };
  // Last frame's height gives a first position; for a dialog not seen before it is 0, and the
  // position is corrected after Begin.
  float h = 0;
  if (ImGuiWindow* prev = ImGui::FindWindowByName(name)) h = prev->Size.y;
  ImGui::SetNextWindowPos(place(h), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::vec4(c.panel));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::vec4(c.outline));
  ImGui::PushStyleColor(ImGuiCol_TitleBg, ui::vec4(c.panel));
  ImGui::PushStyleColor(ImGuiCol_TitleBgActive, ui::vec4(c.panel));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(c.text));
  bool keep = true;
  if (ImGui::Begin(name, &keep,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                       ImGuiWindowFlags_NoMove)) {
    // The size of this frame is known now: centre on it.
    ImGui::SetWindowPos(place(ImGui::GetWindowSize().y));
    drawn = window_rect();
    // The first frame uses the full max_h because the body has not been measured yet. With max_h
    // 500, a body of 180 gets 180, while one of 620 gets 500 and scrolls. clamp needs max_h to be
    // at least 1.
    const float child_h = std::clamp(body_h > 0 ? body_h : max_h, 1.0f, max_h);
    if (ImGui::BeginChild("meet_dialog", ImVec2(0, child_h), false)) {
      body();
      // The body's own height (also the part scrolled out of view) sizes the next frame.
      const ImGuiWindow* w = ImGui::GetCurrentWindow();
      // Measured from the start of the content to its furthest point, so scrolling does not change
      // the result. The floor of 20 keeps the value above zero, which would count as not measured.
      body_h = std::max(w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y + ImGui::GetStyle().WindowPadding.y, 20.0f);
    }
    // EndChild and End are required even when their Begin calls return false.
    ImGui::EndChild();
  }
  ImGui::End();
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(3);
  // Only ever clears the flag. The body may have closed the dialog through the same variable, and
  // assigning keep would open it again.
  if (!keep) open = false;
}

base::Clock::time_point now_of(const MeetWindowState& s) {
  return s.clock ? s.clock->now() : base::system_clock()->now();
}

}  // namespace

// Measures the heading and a standard widget with the current fonts and passes them to the
// overload that does the arithmetic. A null context keeps the current one.
float dialog_max_height(ImGuiContext* context) {
  if (context) ImGui::SetCurrentContext(context);
  const float heading = ui::text_size("Ag", 17, ui::Family::Head).y;
  const float widget = ImGui::GetFrameHeight();
  return dialog_max_height(ImGui::GetIO().DisplaySize.y, heading, widget);
}

MeetActions show(ImGuiContext* context, const MeetView& view, MeetWindowState& state, const MeetPictures& pictures,
                 main::Frame* frame) {
  if (context) ImGui::SetCurrentContext(context);
  // 1. Colours, actions, the control view flag.
  const MeetColors c = current_colors();
  MeetActions actions;
  // Cleared before drawing so that control_end_of_frame can tell whether the control view appeared
  // in this very frame.
  state.control_view_drawn = false;
  // The zoom fields go back to the caller as region requests: keep them finite.
  state.zoom = clamp_zoom(state.zoom);
  if (!std::isfinite(state.focus.x) || !std::isfinite(state.focus.y)) state.focus = {0.5f, 0.5f};
  if (!std::isfinite(state.visible.x0) || !std::isfinite(state.visible.y0) || !std::isfinite(state.visible.x1) ||
      !std::isfinite(state.visible.y1))
    state.visible = {0, 0, 1, 1};
  // Modes above 2 fall back to 0 before other code sees them.
  if (state.focus_mode > 2) state.focus_mode = 0;
  if (state.share_layout > 2) state.share_layout = 0;
  // The old layout is emptied before it becomes the sink, so it describes this frame alone. From
  // here on there must be no return that leaves the sink set.
  state.drawn = MeetLayout{};
  set_layout_sink(&state.drawn);
  FrameInput input = frame_input(frame, state);
  // Does nothing without a frame, so callers need not check for one.
  auto repaint = [&](int ms) {
    if (frame) frame->request_repaint_after(std::chrono::milliseconds(ms), input.now);
  };
  // 2, 3. Control housekeeping; captured keys leave the toolkit's input.
  control_start_of_frame(view, state, input);
  hide_consumed_input(input);
  if (input.repaint_soon) repaint(50);

  const ImVec2 ds = ImGui::GetIO().DisplaySize;
  // The space not yet taken. In 1280 x 800 with bars of 46 and 64 and a side bar of 300, the
  // centre gets 0 to 980 by 110 to 800. The order of the blocks decides who owns the corners: the
  // side bar starts below both bars, and the background panel stops at the side bar.
  ImVec2 free_min(0, 0), free_max(std::max(ds.x, 1.0f), std::max(ds.y, 1.0f));
  // 4. Top bar.
  {
    // Uses the height measured in the last frame, or 46 before there is one. The new measurement
    // is kept between 16 and half the display height, so a bar cannot take over the window.
    const float h = state.top_bar_h > 0 ? state.top_bar_h : 46;
    begin_panel("##meet_top", free_min, ImVec2(free_max.x - free_min.x, h), c.panel, {12, 12, 8, 8});
    state.drawn.top_bar = window_rect();
    leiste::toolbar(view, state, MeetTheme::current(), actions);
    state.top_bar_h = std::clamp(content_height(8), 16.0f, std::max(ds.y / 2, 16.0f));
    ImGui::GetWindowDrawList()->AddLine(ImVec2(free_min.x, free_min.y + h - 0.5f), ImVec2(free_max.x, free_min.y + h - 0.5f),
                                        ui::u32(c.outline));
    end_panel();
    free_min.y += h;
  }
  // 5. Control bar.
  if (view.control) {
    const float h = state.control_bar_h > 0 ? state.control_bar_h : 64;
    begin_panel("##meet_control", free_min, ImVec2(free_max.x - free_min.x, h), c.control_fill, {12, 12, 6, 6});
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // The stroke runs along the panel's edges, outside the clip of its inner margins.
    const ImVec2 a = w->Pos, b(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
    w->DrawList->PushClipRect(a, b, false);
    w->DrawList->AddRect(a, b, ui::u32(c.danger), 0, 0, 1);
    w->DrawList->PopClipRect();
    state.drawn.control_bar = window_rect();
    ui::note_rect("meet.control_bar", a, b);
    control_panel(*view.control, c, actions, state);
    state.control_bar_h = std::clamp(content_height(6), 16.0f, std::max(ds.y / 2, 16.0f));
    end_panel();
    free_min.y += h;
  }
  // 6. Side bar.
  if (state.side_bar_open) {
    const float w = side_bar_width(ds.x);
    const ImVec2 pos(free_max.x - w, free_min.y);
    begin_panel("##meet_side", pos, ImVec2(w, free_max.y - free_min.y), c.panel, {0, 0, 0, 0});
    ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x + 0.5f, pos.y), ImVec2(pos.x + 0.5f, free_max.y), ui::u32(c.outline));
    state.drawn.side_bar = window_rect();
    ui::note_rect("meet.side_bar", pos, ImVec2(free_max.x, free_max.y));
    side_bar(c, state, view, actions);
    end_panel();
    free_max.x -= w;
  }
  // 7. Floating notices.
  const float cx = ds.x / 2;
  // Needed further down as well, where it sets the height at which the control requests are
  // anchored.
  const size_t cards = waiting_cards_shown(view.waiting.size());
  if (!view.waiting.empty()) {
    begin_area("##meet_waiting", cx, 56, false);
    const auto fs = card_style({12, 12, 8, 8}, 20, c.control_fill, c.accent, 1.5f);
    // At most three people get their own card; with five waiting, three cards are followed by one
    // summary.
    for (size_t i = 0; i < std::min<size_t>(3, view.waiting.size()); ++i) {
      // The cards contain the same controls, so the index keeps their ids apart.
      ImGui::PushID(static_cast<int>(i));
      {
        ui::FrameScope f(fs);
        lobby_request(c, view.waiting[i], actions);
      }
      ImGui::PopID();
      ui::space(6);
    }
    if (view.waiting.size() > 3) {
      ui::FrameScope f(fs);
      lobby_summary(c, view, actions, state.side_bar_open, state.side_bar_tab);
    }
    state.drawn.waiting = window_rect();
    end_area();
  }
  const auto toasts = MeetToasts::recent();
  if (!toasts.empty()) {
    begin_area("##meet_toasts", cx, ds.y - 18, true);
    const auto fs = card_style({12, 12, 6, 6}, 16, c.control_fill, c.outline, 1);
    for (size_t i = 0; i < toasts.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      {
        ui::FrameScope f(fs);
        joined_toast(c, toasts[i].name);
      }
      ImGui::PopID();
      if (i + 1 < toasts.size()) ui::space(4);
    }
    state.drawn.toasts = window_rect();
    end_area();
    // Without input no new frame may come, so this asks for one in which the list of toasts is
    // read again.
    repaint(300);
  }
  if (echo_notice_shown(view.echo_status, state.echo_notice_hidden, state.settings_open, state.share_picker_open)) {
    // The join notice is anchored at 64, so this one moves down to 108 while joining.
    begin_area("##meet_echo", cx, view.joining ? 108 : 64, false);
    {
      ui::FrameScope f(card_style({14, 14, 9, 9}, 14, c.panel, c.warning, 1));
      echo_notice(c, state.settings_open, state.echo_notice_hidden);
    }
    state.drawn.echo = window_rect();
    end_area();
  }
  if (!view.control_requests.empty()) {
    begin_area("##meet_requests", cx, control_request_anchor(cards), false);
    const auto fs = card_style({12, 12, 8, 8}, 20, c.control_fill, c.accent, 1);
    for (size_t i = 0; i < view.control_requests.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      {
        ui::FrameScope f(fs);
        control_request_notice(c, view.control_requests[i], actions);
      }
      ImGui::PopID();
      ui::space(6);
    }
    state.drawn.requests = window_rect();
    end_area();
  }
  if (view.joining && !view.dialog_mode) {
    begin_area("##meet_join", cx, 64, false);
    {
      ui::FrameScope f(card_style({14, 14, 9, 9}, 14, c.panel, c.outline, 1));
      join_notice(c);
    }
    state.drawn.join = window_rect();
    end_area();
    repaint(100);
  }
  // 8, 9. Dialogs.
  const float max_h = dialog_max_height(nullptr);
  if (state.settings_open) {
    // The toolkit derives the window's identity from the part starting at ###, so the translated
    // title can change without creating a new window.
    const std::string name = std::string(i18n::tr_literal("Einstellungen")) + "###meet_settings";
    dialog(name.c_str(), 340, state.settings_open, state.settings_body_h, max_h, c, state.drawn.settings,
           [&] { settings_body(c, view, pictures, actions, state.settings_open, state); });
  }
  if (state.share_picker_open) {
    const std::string name = std::string(i18n::tr_literal("Was möchtest du teilen?")) + "###meet_share_picker";
    dialog(name.c_str(), 380, state.share_picker_open, state.picker_body_h, max_h, c, state.drawn.share_picker,
           [&] { share_picker(c, view, actions, state.share_picker_open); });
  }
  // 10. Background panel.
  if (state.bg_panel_open) {
    const float h = state.bg_panel_h > 0 ? state.bg_panel_h : 150;
    // Anchored to the lower edge but never above the free area: with 110 to 200 free and a height
    // of 150, the panel starts at 110 and is 90 high.
    const ImVec2 pos(free_min.x, std::max(free_max.y - h, free_min.y));
    begin_panel("##meet_bg", pos, ImVec2(free_max.x - free_min.x, free_max.y - pos.y), c.panel, {12, 12, 8, 8});
    ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, pos.y + 0.5f), ImVec2(free_max.x, pos.y + 0.5f), ui::u32(c.outline));
    state.drawn.bg_panel = window_rect();
    background_heading(c, state.bg_panel_open);
    background_panel(view, pictures, c, actions, 112, state);
    state.bg_panel_h = std::clamp(content_height(8), 16.0f, std::max(ds.y / 2, 16.0f));
    end_panel();
    free_max.y = pos.y;
  }
  // 11. Central panel.
  begin_panel("##meet_centre", free_min, ImVec2(free_max.x - free_min.x, free_max.y - free_min.y), c.window_bg,
              {0, 0, 0, 0});
  state.drawn.centre = window_rect();
  ui::note_rect("meet.centre", ImVec2(free_min.x, free_min.y), ImVec2(free_max.x, free_max.y));
  video_area(view, state, pictures, c, input);
  end_panel();
  // 12, 13. Releases when the controlled picture was not drawn; queued control events last.
  control_end_of_frame(view, state);
  if (!state.control_queue.empty()) {
    actions.push_back(act::ControlInput{std::move(state.control_queue)});
    // A moved-from container has no guaranteed content, so clear makes it empty for the next
    // frame.
    state.control_queue.clear();
  }
  // Stops later drawing on this thread from writing into the caller's state.
  set_layout_sink(nullptr);
  (void)now_of;
  return actions;
}

}  // namespace meetwindow
