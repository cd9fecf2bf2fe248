/*
 * Runs the session view: connecting and disconnecting, moving the newest picture into the texture,
 * and drawing each frame. A background thread runs the session and meets the window's code in
 * v.shared, while SessionView keeps what the window alone needs between frames. show_session reads
 * the keyboard hook's commands, draws picture, bars and overlays, then gives the events to
 * translate_input, which needs the rectangles just drawn. What the user asked for is gathered in
 * BarActions and carried out only after drawing.
 */
#include "viewer/session_screen.hpp"

#include "ui/page_pieces.hpp"
#include "viewer/assistant_panel.hpp"
#include "viewer/session_bar.hpp"
#include "viewer/transfer_list.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/appearance.hpp"
#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "app/state_files.hpp"
#include "base/thread.hpp"
#include "viewer/session/viewer_connect.hpp"

namespace app_session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Within this time a second connect to the same partner is ignored while the first still has its
// task.
constexpr auto kRepeatGuard = 3s;
constexpr auto kSessionHint = 8s;
constexpr auto kDiagInterval = 10s;

// The scale applies to all four channels, alpha included, as premultiplied colours need: at 0.95 a
// channel of 200 becomes 190.
ImU32 rgba(const main::Rgba& c, float scale = 1.0f) {
  auto ch = [&](uint8_t v) { return uint8_t(std::clamp(std::lround(v * scale), 0L, 255L)); };
  return IM_COL32(ch(c[0]), ch(c[1]), ch(c[2]), ch(c[3]));
}
ImVec4 vec(const main::Rgba& c) { return ImVec4(c[0] / 255.f, c[1] / 255.f, c[2] / 255.f, c[3] / 255.f); }

void draw_banner(SessionView& v) {
  uint8_t alert = v.shared->picture_state.load();
  // Values above the last known state draw nothing, just as a fine picture does.
  if (alert == app_core::kPictureFine || alert > app_core::kPictureLost) return;
  std::string_view head, body;
  if (alert == app_core::kPictureBlocked) {
    head = "sess.stall_head";
    body = "sess.stall_body";
  } else if (alert == app_core::kPictureStalled) {
    bool heartbeats = v.shared->picture_watch.with([](const app_core::PictureWatch& w) { return w.still_seen; });
    head = "sess.stuck_head";
    body = heartbeats ? "sess.stuck_body" : "sess.stuck_body_old";
  } else {
    head = "sess.lost_head";
    body = "sess.lost_body";
  }
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImVec2 centre(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f + 40);
  ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  auto palette = main::theme_palette();
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(rgba(palette.panel, 0.95f)));
  ImGui::PushStyleColor(ImGuiCol_Border, vec(palette.border));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 12));
  ImGui::Begin("##picture_banner", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                   ImGuiWindowFlags_NoNav);
  // An auto-sized window has no width of its own to wrap at, so the text gets a limit of 460
  // points.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
  ImGui::TextUnformatted(std::string(i18n::tr(head)).c_str());
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::PushStyleColor(ImGuiCol_Text, vec(palette.text_muted));
  ImGui::TextUnformatted(std::string(i18n::tr(body)).c_str());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

// The picture area: fitted, or zoomed inside a scroll area.
void draw_picture(SessionView& v) {
  // Both are set anew each frame. If no texture exists, drawn_rect stays empty, which ends an area
  // selection and keeps show_session from forwarding input.
  v.picture_clicked = false;
  v.drawn_rect.reset();
  if (!v.texture.exists()) {
    std::string t(i18n::tr("sess.waiting"));
    ImVec2 avail = ImGui::GetContentRegionAvail();
    ImVec2 size = ImGui::CalcTextSize(t.c_str());
    ImGui::SetCursorPos(ImVec2(std::max(0.f, (avail.x - size.x) / 2), std::max(0.f, (avail.y - size.y) / 2)));
    pieces::waiting_text();
    v.picture_rect.reset();
    return;
  }
  // Texture pixels become window points: 1920 pixels at a framebuffer scale of 2 are 960 points.
  // The lower bounds keep the divisions here and in the fitting away from zero.
  float ppp = std::max(ImGui::GetIO().DisplayFramebufferScale.x, 0.1f);
  float pw = std::max(float(v.texture.width()) / ppp, 0.1f), ph = std::max(float(v.texture.height()) / ppp, 0.1f);
  ImVec2 avail = ImGui::GetContentRegionAvail();
  // Game mode shows the fitted picture whatever zoom is set.
  bool zoomed = v.shared->session_mode.load() != 1 && v.zoom != 0;
  if (zoomed) {
    // Zoom 1 means one-to-one and other values are percentages, so 150 gives 1.5, and 100 counts
    // as original size just like 1.
    float scale = v.zoom == 1 ? 1.0f : float(v.zoom) / 100.0f;
    v.original_size = scale == 1.0f;
    ImVec2 shown(pw * scale, ph * scale);
    ImGui::SetNextWindowContentSize(shown);
    ImGui::BeginChild("##zoomed", avail, false, ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoNav);
    // The scroll limits of the viewport (its content region is the whole picture).
    float max_x = ImGui::GetScrollMaxX(), max_y = ImGui::GetScrollMaxY();
    // This is where the pan gets its upper limit; view_command and the drag in translate_input may
    // leave it too large, for instance after the window grew.
    v.pan.x = std::clamp(v.pan.x, 0.f, max_x);
    v.pan.y = std::clamp(v.pan.y, 0.f, max_y);
    ImGui::SetScrollX(v.pan.x);
    ImGui::SetScrollY(v.pan.y);
    ImVec2 view_min = ImGui::GetWindowPos();
    ImVec2 view_size = ImGui::GetWindowSize();
    // Centres a picture smaller than the viewport: 600 points in 1000 start at 200. A larger one
    // starts at 0 and scrolls.
    ImVec2 off(std::max(0.f, (view_size.x - shown.x) / 2), std::max(0.f, (view_size.y - shown.y) / 2));
    ImGui::SetCursorPos(off);
    ImVec2 p0 = ImGui::GetCursorScreenPos();
    // Rounding happens in framebuffer pixels: at a scale of 2, 10.3 points become pixel 21, which
    // is 10.5 points. drawn_rect is taken from the rounded position, so pointer mapping matches
    // what is seen.
    p0.x = std::round(p0.x * ppp) / ppp;
    p0.y = std::round(p0.y * ppp) / ppp;
    ImGui::SetCursorScreenPos(p0);  // on whole pixels
    v.picture_clicked = pieces::session_picture(v.texture.handle(), shown).clicked;
    v.drawn_rect = Rect{p0.x, p0.y, p0.x + shown.x, p0.y + shown.y};
    // Cuts the picture to the viewport. drawn_rect stays whole for mapping positions, while this
    // part decides whether the pointer is on the picture.
    Rect visible{std::max(p0.x, view_min.x), std::max(p0.y, view_min.y),
                 std::min(p0.x + shown.x, view_min.x + view_size.x), std::min(p0.y + shown.y, view_min.y + view_size.y)};
    v.picture_rect = visible;
    // Half a point of tolerance keeps rounding from making a picture that just fits scrollable.
    // The flag outlives this frame: show_session passes it to the keyboard hook before the next
    // drawing.
    v.scrollable = shown.x > view_size.x + 0.5f || shown.y > view_size.y + 0.5f;
    ImVec2 mouse = ImGui::GetMousePos();
    if (v.scrollable && (v.pan_mode || v.input.drag.phase != 2) && visible.contains({mouse.x, mouse.y}))
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // A pointer resting near an edge of the viewport moves the picture that way.
    if (ImGui::IsMousePosValid()) {
      Rect port{view_min.x, view_min.y, view_min.x + view_size.x, view_min.y + view_size.y};
      Point step = edge_scroll_step(port, {mouse.x, mouse.y});
      Point moved{std::clamp(v.pan.x + step.x, 0.f, max_x), std::clamp(v.pan.y + step.y, 0.f, max_y)};
      // The scroll position of this frame is already set, so the step shows in the next one.
      v.pan = moved;  // the window draws every 16 ms while a session is shown
    }
    ImGui::EndChild();
  } else {
    float scale = fit_scale(avail.x, avail.y, pw, ph);
    v.original_size = std::fabs(scale - 1.0f) < 0.001f;
    v.scrollable = false;
    ImVec2 shown(pw * scale, ph * scale);
    ImVec2 start = ImGui::GetCursorPos();
    // The top gap is rounded to 1/32 of a point: 10.3 becomes 330/32 = 10.3125.
    float top = std::max(0.f, std::round((avail.y - shown.y) / 2 * 32) / 32);
    float left = std::max(0.f, (avail.x - shown.x) / 2);
    ImGui::SetCursorPos(ImVec2(start.x + left, start.y + top));
    ImVec2 p0 = ImGui::GetCursorScreenPos();
    // A very thin fit is still drawn at least one point wide and high, but drawn_rect keeps the
    // true size, which translate_input refuses to map below one point.
    v.picture_clicked =
        pieces::session_picture(v.texture.handle(), ImVec2(std::max(shown.x, 1.f), std::max(shown.y, 1.f))).clicked;
    v.drawn_rect = Rect{p0.x, p0.y, p0.x + shown.x, p0.y + shown.y};
    v.picture_rect = v.drawn_rect;
  }
  // The red frame is left out on a visible part smaller than 8 points, where its 4-point line
  // would cover everything.
  if (v.shared->indicator.load() && v.picture_rect && v.picture_rect->width() >= 8 && v.picture_rect->height() >= 8) {
    const Rect& r = *v.picture_rect;
    ImGui::GetForegroundDrawList()->AddRect(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), IM_COL32(255, 0, 0, 255), 0, 0,
                                            4);
  }
}

// Game mode: a drawn copy of the host's pointer over the picture.
void draw_remote_pointer(const SessionView& v) {
  if (v.shared->session_mode.load() != 1 || !v.drawn_rect) return;
  auto rp = v.shared->remote_pointer.get();
  if (!rp.visible) return;
  auto corners = pointer_marker(*v.drawn_rect, rp.x, rp.y);
  ImVec2 pts[4];
  for (int i = 0; i < 4; ++i) pts[i] = ImVec2(corners[size_t(i)].x, corners[size_t(i)].y);
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  // The arrow is not convex: two triangles fill it.
  dl->AddTriangleFilled(pts[0], pts[1], pts[2], IM_COL32(0, 0, 0, 255));
  dl->AddTriangleFilled(pts[0], pts[2], pts[3], IM_COL32(0, 0, 0, 255));
  dl->AddPolyline(pts, 4, IM_COL32(255, 255, 255, 255), ImDrawFlags_Closed, 1.2f);
}

// The screenshot's note under the top edge, 2.6 s long.
void draw_shot_note(SessionView& v) {
  auto now = Clock::now();
  if (shot::pick_up(v.shots, now)) return;
  auto& note = v.shots.note;
  if (!note) return;
  // Age counts from the note's own time; once expired it is removed, so later frames leave early.
  if (now - note->at > 2600ms) {
    note.reset();
    return;
  }
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + 64), ImGuiCond_Always, ImVec2(0.5f, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(20, 20, 20, 215));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##shot_note", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs);
  // The text goes through %s so that a percent sign in it, perhaps from a file name, isn't read as
  // a format. White marks success, orange a failure.
  ImGui::TextColored(note->ok ? ImVec4(1, 1, 1, 1) : ImVec4(1, 190 / 255.f, 120 / 255.f, 1), "%s", note->text.c_str());
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

// The area selection over the picture; true while it takes the input.
bool area_selection(SessionView& v, const std::vector<InputEvent>& events) {
  auto& s = v.shots;
  if (!s.selecting) return false;
  bool escape = false;
  for (const auto& e : events)
    if (auto* k = std::get_if<in::Key>(&e); k && k->pressed && k->key == GLFW_KEY_ESCAPE) escape = true;
  // The selection can't go on without a picture to measure against, so losing it cancels just as
  // Escape does.
  if (!v.drawn_rect || !v.picture_rect || escape) {
    s.selecting = false;
    s.drag_start.reset();
    return false;
  }
  const Rect& p = *v.picture_rect;
  ImGui::SetNextWindowPos(ImVec2(p.x0, p.y0));
  ImGui::SetNextWindowSize(ImVec2(p.width(), p.height()));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // No frame of its own: the overlay lies exactly on the picture.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
  ImGui::Begin("##area_selection", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoNav);
  // ImGui refuses an invisible button with a zero side, hence the minimum of one point. The button
  // takes the presses over the picture for itself, the right one included, which cancels below.
  ImGui::InvisibleButton("##area", ImVec2(std::max(p.width(), 1.f), std::max(p.height(), 1.f)),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Arrow);
  ImVec2 mouse = ImGui::GetMousePos();
  // Either mouse button activates the item, so the left one is checked before a drag begins.
  if (ImGui::IsItemActivated() && ImGui::IsMouseDown(ImGuiMouseButton_Left)) s.drag_start = Point{mouse.x, mouse.y};
  auto* dl = ImGui::GetWindowDrawList();
  std::optional<Rect> sel;
  if (s.drag_start && ImGui::IsMousePosValid()) {
    // Smaller and larger coordinates are sorted, so a drag works in any direction: from (300, 200)
    // to (100, 250) it spans x 100 to 300 and y 200 to 250. The clamp keeps it on the visible
    // picture.
    sel = Rect{std::clamp(std::min(s.drag_start->x, mouse.x), p.x0, p.x1), std::clamp(std::min(s.drag_start->y, mouse.y), p.y0, p.y1),
               std::clamp(std::max(s.drag_start->x, mouse.x), p.x0, p.x1), std::clamp(std::max(s.drag_start->y, mouse.y), p.y0, p.y1)};
  } else if (s.preset) {
    const auto& f = *s.preset;
    // The preset holds left, top, right and bottom as fractions of the visible picture: 0.25 of a
    // width of 800 lies 200 points in.
    sel = Rect{p.x0 + f[0] * p.width(), p.y0 + f[1] * p.height(), p.x0 + f[2] * p.width(), p.y0 + f[3] * p.height()};
  }
  ImU32 shade = IM_COL32(0, 0, 0, 110);
  if (sel) {
    // Four strips around the selection are shaded rather than one sheet, so the chosen part stays
    // at full brightness.
    dl->AddRectFilled(ImVec2(p.x0, p.y0), ImVec2(p.x1, sel->y0), shade);
    dl->AddRectFilled(ImVec2(p.x0, sel->y1), ImVec2(p.x1, p.y1), shade);
    dl->AddRectFilled(ImVec2(p.x0, sel->y0), ImVec2(sel->x0, sel->y1), shade);
    dl->AddRectFilled(ImVec2(sel->x1, sel->y0), ImVec2(p.x1, sel->y1), shade);
    dl->AddRect(ImVec2(sel->x0, sel->y0), ImVec2(sel->x1, sel->y1), IM_COL32(255, 255, 255, 255), 0, 0, 1.5f);
  } else {
    dl->AddRectFilled(ImVec2(p.x0, p.y0), ImVec2(p.x1, p.y1), shade);
  }
  std::string hint(i18n::tr_literal("Bereich mit der Maus aufziehen - Esc bricht ab"));
  ImVec2 ts = ImGui::CalcTextSize(hint.c_str());
  ImVec2 at(p.x0 + (p.width() - ts.x) / 2, p.y0 + 14);
  dl->AddRectFilled(ImVec2(at.x - 10, at.y - 5), ImVec2(at.x + ts.x + 10, at.y + ts.y + 5), IM_COL32(0, 0, 0, 200), 6);
  dl->AddText(at, IM_COL32(255, 255, 255, 255), hint.c_str());
  // These questions refer to the last item, the invisible button, and must be asked before the
  // window ends. The answers are used after the style stacks are balanced again.
  bool right = ImGui::IsItemClicked(ImGuiMouseButton_Right);
  bool released = ImGui::IsItemDeactivated() && s.drag_start;
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  if (right) {
    s.selecting = false;
    s.drag_start.reset();
  } else if (released && ImGui::IsMousePosValid()) {
    // Copied first because the reset below empties drag_start; released is true only when it held
    // a value.
    Point start = *s.drag_start;
    s.drag_start.reset();
    auto pic = shot::latest_picture(*v.shared);
    uint32_t w = pic ? pic->width : 0, h = pic ? pic->height : 0;
    // If no region results, the selection stays open with the drag cleared and the user can draw
    // again. Without a picture, width and height go in as 0.
    if (auto r = shot::region_in_pixels(*v.drawn_rect, p, start, Point{mouse.x, mouse.y}, w, h)) {
      s.selecting = false;
      shot::take_screenshot(s, *v.shared, r);
    }
  }
  // Also true in the frame that takes or cancels the shot, so the closing click isn't forwarded to
  // the host.
  return true;
}

}  // namespace

// Within 28 points of an edge the step is 14 points that way: in a port from 0 to 1000, x = 20
// gives -14, 980 gives 14 and 500 gives 0. A corner moves both axes; in a port so narrow that the
// bands overlap, left and top win.
Point edge_scroll_step(const Rect& port, Point p) {
  constexpr float kBand = 28, kStep = 14;
  if (!port.contains(p)) return {};
  Point s;
  if (p.x - port.x0 <= kBand) s.x = -kStep;
  else if (port.x1 - p.x <= kBand) s.x = kStep;
  if (p.y - port.y0 <= kBand) s.y = -kStep;
  else if (port.y1 - p.y <= kBand) s.y = kStep;
  return s;
}

// Host positions are ten-thousandths of the picture: x = 2500 on a picture 800 wide starting at
// 100 puts the tip at 300. Values out of range stop at the border. The arrow's size is fixed in
// points and doesn't follow the zoom.
std::array<Point, 4> pointer_marker(const Rect& drawn, int32_t x, int32_t y) {
  float fx = std::clamp(float(x) / 10000.f, 0.f, 1.f), fy = std::clamp(float(y) / 10000.f, 0.f, 1.f);
  Point p{drawn.x0 + fx * drawn.width(), drawn.y0 + fy * drawn.height()};
  return {p, Point{p.x, p.y + 17}, Point{p.x + 4.5f, p.y + 12.5f}, Point{p.x + 10.5f, p.y + 12}};
}

void set_full_screen(SessionView& v, bool on) {
  v.full_screen = on;
  if (!v.window) return;
  if (on) {
    // Position and size are saved before the switch because GLFW needs them to restore the window.
    // Turning full screen on twice in a row would overwrite them with the full-screen geometry.
    glfwGetWindowPos(v.window, &v.windowed_x, &v.windowed_y);
    glfwGetWindowSize(v.window, &v.windowed_w, &v.windowed_h);
    GLFWmonitor* m = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = m ? glfwGetVideoMode(m) : nullptr;
    if (m && mode) glfwSetWindowMonitor(v.window, m, 0, 0, mode->width, mode->height, mode->refreshRate);
  } else {
    glfwSetWindowMonitor(v.window, nullptr, v.windowed_x, v.windowed_y, v.windowed_w, v.windowed_h, 0);
  }
}

bool window_focused(const SessionView& v) {
  // Without a window the view counts as focused, so input handling still runs.
  return !v.window || glfwGetWindowAttrib(v.window, GLFW_FOCUSED) == GLFW_TRUE;
}

void set_view(SessionView& v, uint16_t zoom) {
  v.zoom = zoom;
  // The old offset belongs to the old scale, and a running drag would carry on from it, so both
  // are dropped with each change of view.
  v.pan = {};
  v.input.drag.phase = 2;
  main::save_viewer_view(zoom);
}

// One set of counters for the whole process: upload_remote_picture adds to it, log_viewer_diag
// reads and clears it.
app_core::FrameStats& upload_stats() {
  static app_core::FrameStats stats;
  return stats;
}

uint16_t next_zoom(uint16_t zoom) {
  switch (zoom) {
    case 50: return 75;
    case 75: return 100;
    case 100: return 150;
    case 150: return 200;
    // Fit (0), one-to-one (1), 200 and any unlisted value start the cycle again at 50.
    default: return 50;
  }
}

// The tighter side decides: 1920 × 1080 in an area of 1200 × 900 gives the smaller of 0.625 and
// 0.833, so 1200 × 675 is shown. Small pictures are enlarged too, up to 64 times, and a result
// that isn't finite becomes 1.
float fit_scale(float aw, float ah, float pw, float ph) {
  float s = std::min(aw / std::max(pw, 1.0f), ah / std::max(ph, 1.0f));
  if (!std::isfinite(s)) return 1.0f;
  return std::clamp(s, 0.02f, 64.0f);
}

float pan_step(std::optional<float> extent, float fallback) {
  if (!extent) return fallback;
  // A quarter of the visible side, but at least 40 points: 1000 gives 250, while 100 would give 25
  // and is raised to 40.
  return std::max(40.0f, std::round(*extent / 4));
}

// Keeps the assistant matched to the connected partner. Before the session is live or without an
// account token nothing changes, and an assistant already made for this partner is kept.
void assistant_upkeep(SessionView& v) {
  if (!v.partner_id) {
    v.assistant.reset();
    return;
  }
  std::string token = v.shared->account_token.get();
  if (!v.shared->live.load() || token.empty()) return;
  if (v.assistant && v.assistant->partner_id() == *v.partner_id) return;
  // Taken out of the view before it is stopped, so v.assistant is empty rather than stale if no
  // factory is set.
  if (auto old = std::exchange(v.assistant, nullptr)) old->stop();
  if (auto& make = assist::assistant_factory()) v.assistant = make(*v.partner_id, token, v.shared);
  v.assistant_open = false;
  v.assistant_input.clear();
}

// task_done exists from connect until disconnect; the thread sets its flag when the session
// function returns, so a session that ended by itself counts as not running though its thread
// still has to be joined.
bool session_task_running(const SessionView& v) { return v.task_done && !v.task_done->load(); }

void connect_in_window(SessionView& v, std::string partner_id, viewer::Credential credential,
                       const std::string& token) {
  auto now = Clock::now();
  // A double click on a partner would otherwise tear down the session it just started. After
  // disconnect task_done is empty, so connecting again at once is allowed.
  if (v.last_start && v.last_start->first == partner_id && now - v.last_start->second < kRepeatGuard &&
      v.task_done)
    return;
  // The old thread must have ended first, because the new one works on the same shared state.
  if (v.task_done) disconnect(v);
  v.shared->account_token.set(token);
  v.texture.release();
  v.generation_seen = 0;
  v.last_start = {partner_id, now};
  v.note_deadline = now + kSessionHint;
  v.hint_deadline = now + kSessionHint;
  v.shared->session_mode.store(0);
  // Copied here and into last_start because the id is moved into the thread below.
  v.partner_id = partner_id;
  // Thread and view each own a share of this flag, so the thread can still set it after the view
  // has dropped its own.
  auto done = std::make_shared<std::atomic<bool>>(false);
  v.task_done = done;
  SessionStarter start = v.starter;
  if (!start) {
    start = [](std::string id, viewer::Credential c, std::shared_ptr<app_core::HostState> shared,
               std::stop_token st) { viewer::connect_loop(std::move(id), std::move(c), std::move(shared), {}, st); };
  }
  v.task = base::spawn_named("viewer-connect", [start, id = std::move(partner_id), c = std::move(credential),
                                                shared = v.shared, done](std::stop_token st) {
    start(id, c, shared, st);
    // Set as the thread's last step; joining remains the task of disconnect.
    done->store(true);
  });
}

void disconnect(SessionView& v) {
  // Input is released before the thread is stopped, while there is still a session to carry the
  // messages. The three modifiers are released whether or not they were down, so none stays
  // pressed at the host.
  kbhook::set_capture(*v.keys, false);
  v.input.held_buttons = 0;
  v.input.drag.phase = 2;
  for (uint32_t code : {20u, 21u, 22u}) v.shared->send_msg(proto::Key{code, true, false});
  v.input.sent_modifiers = {};
  if (v.task.joinable()) {
    // The session says goodbye to the host as it stops.
    v.task.request_stop();
    // Blocks the caller until the session function has returned. Only after that is the shared
    // state cleared, since a running thread could fill it again.
    v.task.join();
  }
  v.task_done.reset();
  v.shared->live.store(0);
  v.shared->loop_running.store(0);
  v.shared->outgoing.set(std::nullopt);
  v.shared->picture.set(std::nullopt);
  v.shared->set_status(std::string(i18n::tr_literal("Getrennt")));
  v.texture.release();
  v.generation_seen = 0;
  v.bar_mode = v.bar_capture_before = v.bar_escape = false;
  v.bar_rect.reset();
  v.partner_id.reset();
  if (auto old = std::exchange(v.assistant, nullptr)) old->stop();
}

void upload_remote_picture(SessionView& v) {
  auto& shared = *v.shared;
  auto start = Clock::now();
  bool uploaded = false;
  if (shared.picture_kind.load() == app_core::kPictureVideo) {
    auto vp = shared.video_picture.get();
    // The sequence number of the last picture handled keeps an unchanged one from being uploaded
    // every frame. It is noted before the upload, so a failed upload waits for the next picture
    // instead of being tried again.
    if (vp.picture && vp.seq != v.generation_seen) {
      v.generation_seen = vp.seq;
      uploaded = v.texture.upload(vp.picture->width, vp.picture->height, vp.picture->rgba, v.pixel_exact);
    }
  } else {
    shared.picture.with([&](const std::optional<app_core::Picture>& p) {
      if (!p || p->seq == v.generation_seen) return;
      v.generation_seen = p->seq;
      uploaded = v.texture.upload(p->width, p->height, p->rgba, v.pixel_exact);
    });
  }
  // Only successful uploads are counted; log_viewer_diag reports their number as displayed
  // pictures.
  if (!uploaded) return;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  upload_stats().add(uint64_t(std::max<int64_t>(us, 0)));
}

void view_command(SessionView& v, uint8_t command) {
  // A step is a quarter of the visible picture, or 200 and 150 points before one has been drawn.
  // Moving right or down has no limit here, as draw_picture clamps the pan to the real scroll
  // range.
  float sx = pan_step(v.picture_rect ? std::optional<float>(v.picture_rect->width()) : std::nullopt, 200);
  float sy = pan_step(v.picture_rect ? std::optional<float>(v.picture_rect->height()) : std::nullopt, 150);
  switch (command) {
    case 1: set_view(v, 0); break;
    case 2: set_view(v, 1); break;
    case 3: set_view(v, next_zoom(v.zoom)); break;
    case 4: v.pan.x = std::max(0.f, v.pan.x - sx); break;
    case 5: v.pan.x += sx; break;
    case 6: v.pan.y = std::max(0.f, v.pan.y - sy); break;
    case 7: v.pan.y += sy; break;
    default: break;
  }
}

// The mode is stored for this side and sent to the host. Entering game mode captures the input at
// once, without the click on the picture that remote support waits for; leaving it releases the
// capture.
void set_game_mode(SessionView& v, uint8_t mode) {
  v.shared->session_mode.store(mode);
  v.shared->send_msg(proto::SetMode{mode});
  auto now = Clock::now();
  if (mode == 1) {
    v.keys->capture.store(true);
    v.hint_text = i18n::tr_literal("Spielmodus: Maus + Tastatur werden komplett übertragen. Rechte Strg = freigeben.");
  } else {
    kbhook::set_capture(*v.keys, false);
    v.hint_text = i18n::tr_literal("Fernwartung: scharfes Bild, absolute Maus.");
  }
  v.hint_deadline = now + 4s;
}

void show_session(SessionView& v, const std::vector<InputEvent>& frame_events) {
  auto& shared = *v.shared;
  auto now = Clock::now();
  // A copy, because update_bar_mode removes events that the steps after it must not see.
  std::vector<InputEvent> events = frame_events;

  record_controls(&v.control_rects);
  // Bar mode first: Space leaves this frame's input while the bar has the keyboard.
  update_bar_mode(v, events);
  BarActions act;

  // What the keyboard hook reads this frame.
  const uint8_t mode_now = shared.session_mode.load();
  // These flags use what the last frame left behind, such as scrollable, since this frame's
  // picture isn't drawn yet.
  v.keys->local_keys.store(ImGui::GetIO().WantTextInput);
  v.keys->view_keys.store(mode_now != 1 && v.texture.exists());
  v.keys->pan_keys.store(mode_now != 1 && v.scrollable);
  // Commands caught by the hook run before drawing, so this frame already shows the new zoom or
  // offset.
  for (uint8_t c : kbhook::take_view_commands(*v.keys)) view_command(v, c);

  uint32_t clip = shared.clipboard_count.load();
  // The counter is compared, not the text, so receiving the same text twice is noticed too. A
  // counter that went back to 0 is remembered without a note.
  if (clip != v.clipboard_seen) {
    v.clipboard_seen = clip;
    if (clip != 0) v.status_note = i18n::tr_literal("Zwischenablage vom Gerät erhalten");
  }

  for (const InputEvent& e : events) {
    if (auto* k = std::get_if<in::Key>(&e); k && k->pressed && !k->repeat && k->key == GLFW_KEY_F11 &&
                                              !k->mods.ctrl && !k->mods.alt && !k->mods.shift && !k->mods.super)
      act.toggle_full_screen = true;
  }

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("##session", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
                   ImGuiWindowFlags_NoScrollWithMouse);
  // Begin has read these values already; popping them now keeps them from the child windows and
  // menus inside.
  ImGui::PopStyleVar(3);
  // Kept for floating_bar, which runs after this window has ended and draws its shadow beneath
  // itself.
  ImDrawList* view_list = ImGui::GetWindowDrawList();
  if (!v.full_screen) compact_bar(v, act);
  // The hint strip, below the compact bar; not in full screen.
  if (v.hint_deadline) {
    if (now >= *v.hint_deadline) {
      // An expired hint also loses its text, so the next deadline set without one shows the
      // general escape hint. Time runs on in full screen, where the strip is hidden.
      v.hint_deadline.reset();
      v.hint_text.clear();
    } else if (!v.full_screen) {
      ImGui::SetCursorPosX(6);
      std::string text = v.hint_text.empty() ? std::string(i18n::tr("sess.escape_long")) : v.hint_text;
      ImGui::TextColored(ImVec4(240 / 255.f, 220 / 255.f, 120 / 255.f, 1), "%s", text.c_str());
    }
  }
  // The assistant panel at the right edge takes its width from the picture area.
  v.assistant_uses_input = false;
  const bool panel = v.assistant_open && v.assistant && v.assistant->state().allowed;
  const float panel_w = panel ? assistant_panel_width(v.assistant_width, ImGui::GetContentRegionAvail().x) : 0;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(18 / 255.f, 18 / 255.f, 18 / 255.f, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  auto transfers = shared.file_list.get();
  float files_h = app_core::transfer_list_height(transfers);
  ImVec2 area_pos = ImGui::GetCursorPos();
  // Negative sizes in ImGui measure from the right and bottom edges, which leaves room for the
  // panel and the transfer list; 0 takes all that is left.
  ImGui::BeginChild("##picture_area", ImVec2(-panel_w, -files_h), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav);
  draw_picture(v);
  // Free: the pointer is over the picture area itself, not a bar, banner or overlay above it.
  bool picture_hovered =
      ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  if (panel) {
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowContentRegionMax().x - panel_w, area_pos.y));
    draw_assistant_panel(v, ImVec2(panel_w, ImGui::GetWindowContentRegionMax().y - area_pos.y - files_h), events);
  }
  if (!transfers.empty()) {
    ImGui::SetCursorPos(ImVec2(0, ImGui::GetWindowContentRegionMax().y - files_h));
    ImGui::BeginChild("##transfer_list", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    app_core::transfer_list_panel(shared, transfers);
    ImGui::EndChild();
  }
  ImGui::End();

  // These come after the main window because they lie above it, and area_selection needs the
  // rectangles draw_picture has just set.
  if (v.full_screen) floating_bar(v, act, view_list);
  draw_banner(v);
  bool selecting = area_selection(v, events);
  draw_shot_note(v);
  draw_remote_pointer(v);

  if (v.drawn_rect && (selecting || v.assistant_uses_input)) {
    // While the selection or the assistant takes the input, the capture is let go and
    // translate_input isn't called, so nothing from this frame reaches the host through it.
    kbhook::set_capture(*v.keys, false);
  } else if (v.drawn_rect) {
    bool focused = window_focused(v);
    v.keys->pointer_lock.store(shared.session_mode.load() == 1);
    if (!focused) {
      kbhook::set_capture(*v.keys, false);
    } else {
      int wx = 0, wy = 0;
      if (v.window) glfwGetWindowPos(v.window, &wx, &wy);
      float ppp = std::max(ImGui::GetIO().DisplayFramebufferScale.x, 0.1f);
      auto to_px = [](float f) {
        if (std::isnan(f)) return int32_t(0);
        // The upper bound is the largest float below 2^31. Clamping to 2^31 itself would make the
        // cast to int32 overflow.
        return int32_t(std::clamp(f, -2147483648.0f, 2147483520.0f));
      };
      // The lock point is the picture's centre on the desktop in pixels: a window at 100 with a
      // picture from 0 to 800 gives 500 at scale 1 and 1000 at scale 2.
      v.keys->lock_x.store(to_px((float(wx) + (v.drawn_rect->x0 + v.drawn_rect->x1) / 2) * ppp));
      v.keys->lock_y.store(to_px((float(wy) + (v.drawn_rect->y0 + v.drawn_rect->y1) / 2) * ppp));
      if (v.picture_clicked && !v.keys->capture.load()) v.keys->capture.store(true);
      if (shared.session_mode.load() == 1 && v.keys->capture.load()) ImGui::SetMouseCursor(ImGuiMouseCursor_None);
    }
    InputFrame f;
    f.drawn = *v.drawn_rect;
    f.picture = v.picture_rect.value_or(*v.drawn_rect);
    f.pan_mode = v.pan_mode;
    f.bar_mode = v.bar_mode;
    f.zoom = v.zoom;
    f.scrollable = v.scrollable;
    f.session_mode = shared.session_mode.load();
    // Read after the click above could set it, so a click that starts the capture already counts
    // as captured in this frame.
    f.grabbed = v.keys->capture.load();
    f.local_keys = ImGui::GetIO().WantTextInput;
    f.free_layer = picture_hovered;
    f.clipboard_sync = shared.clipboard_enabled.load() != 0;
    const ImGuiIO& io = ImGui::GetIO();
    f.mods = Mods{io.KeyCtrl, io.KeyShift, io.KeyAlt, io.KeySuper};
    if (ImGui::IsMousePosValid()) f.pointer = Point{io.MousePos.x, io.MousePos.y};
    InputEffects fx;
    fx.send = [&](proto::Msg m) { shared.send_msg(std::move(m)); };
    fx.view_command = [&](uint8_t c) { view_command(v, c); };
    fx.pan = v.pan;
    translate_input(f, events, v.input, fx);
    v.pan = fx.pan;
  }
  move_floating_bar(v, act);
  // Requests wait until here because some pull away what the frame was drawn from; disconnect, for
  // one, releases the texture and clears the partner.
  carry_out(v, act);
  if (auto chosen = draw_file_picker(v.file_picker, remember_control)) send_chosen_files(v, *chosen);
  // Ends the recording begun at the top of the frame, after the file picker has added its own
  // controls.
  record_controls(nullptr);
}

void log_viewer_diag(SessionView& v) {
  auto now = v.clock->now();
  // The first call only starts the interval, so the first line appears ten seconds later.
  if (!v.diag_at) v.diag_at = now;
  if (now - *v.diag_at < kDiagInterval) return;
  // The time really passed is used, as the call may come late: 300 pictures in 12 s are 25.0 per
  // second, not 30.
  double dt = std::max(std::chrono::duration<double>(now - *v.diag_at).count(), 0.001);
  v.diag_at = now;
  auto& s = *v.shared;
  auto& vf = s.video;
  // Sums are in microseconds and come out as milliseconds: 30000 over 10 samples is 3.0. Without
  // samples the average is 0 instead of a division by zero.
  auto avg = [](uint64_t sum, uint32_t count) { return count ? double(sum) / count / 1000.0 : 0.0; };
  // Reading and clearing in one atomic step loses no count that a session thread adds meanwhile.
  // Sum and count are still taken one after the other, so a sample in between can be split over
  // two lines.
  auto take32 = [](std::atomic<uint32_t>& a) { return a.exchange(0); };
  auto take64 = [](std::atomic<uint64_t>& a) { return a.exchange(0); };
  auto stats = s.stats.get();
  uint32_t pictures = take32(s.path_pictures);
  uint32_t decoded = take32(vf.decoded), shown = take32(vf.shown);
  uint64_t dsum = take64(vf.decode_us_sum), csum = take64(vf.convert_us_sum), wsum = take64(vf.wait_us_sum);
  uint32_t dcount = take32(vf.decode_count), ccount = take32(vf.convert_count), wcount = take32(vf.wait_count);
  uint32_t dmax = take32(vf.decode_us_max), cmax = take32(vf.convert_us_max), wmax = take32(vf.wait_us_max);
  auto& up = upload_stats();
  uint64_t usum = up.sum_us.exchange(0);
  uint32_t ucount = up.count.exchange(0), umax = up.max_us.exchange(0);
  uint64_t fsum = s.frame_stats.sum_us.exchange(0);
  uint32_t fcount = s.frame_stats.count.exchange(0), fmax = s.frame_stats.max_us.exchange(0);
  std::string decoder = s.decoder_info.get();
  char line[1024];
  // Output longer than the buffer is cut, not overrun. Rates are divided by the elapsed time,
  // while the udp loss counters are only read, never cleared here, and so don't cover just this
  // interval.
  std::snprintf(line, sizeof line,
                "viewer diag: path=%s rtt=%.0fms | fps in=%.1f (udp %.1f) decoded=%.1f shown=%.1f displayed=%.1f | "
                "decoder=%s in/out=%u/%u | ms decode %.1f/%.1f convert %.1f/%.1f upload %.1f/%.1f ui %.1f/%.1f "
                "queue-wait %.1f/%.1f (avg/max) | queued now=%llu max=%u stale-skip=%u queue-skip=%u resyncs=%u "
                "key-req=%u | udp lost=%llu recovered=%llu nacks=%llu frames-lost=%llu | input %.0f/s",
                s.direct_path.load() ? "direct" : "relay", double(stats.rtt_ms), pictures / dt,
                s.direct_path.load() ? pictures / dt : 0.0, decoded / dt, shown / dt, ucount / dt, decoder.c_str(),
                take32(vf.to_decoder), decoded, avg(dsum, dcount), dmax / 1000.0, avg(csum, ccount), cmax / 1000.0,
                avg(usum, ucount), umax / 1000.0, avg(fsum, fcount), fmax / 1000.0, avg(wsum, wcount),
                wmax / 1000.0, (unsigned long long)vf.queue_len.load(), take32(vf.queue_max), take32(vf.skipped),
                take32(vf.dropped), 0u, take32(s.pending_keyframes),
                (unsigned long long)s.p2p_counters.missing.load(), (unsigned long long)s.p2p_counters.recovered.load(),
                (unsigned long long)s.p2p_counters.requests.load(), (unsigned long long)s.p2p_counters.given_up.load(),
                take32(s.pending_input) / dt);
  main::capture_log(line);
}

}  // namespace app_session
