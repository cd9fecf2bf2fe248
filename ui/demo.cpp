/*
 * Fills the program with demo content so that screenshots can show a session or a dialog.
 * demo_picture turns an image file into RGBA pixels and falls back to a computed gradient, so a
 * bad path or a failed decode still yields a picture. demo_picture_path publishes that picture
 * once into the shared session state and then draws on each call, through the session view if one
 * is installed. demo_scene_path offers the frame to a scene hook first and draws its own dialog
 * otherwise. Both end with the screenshot step.
 */
#include "ui/demo.hpp"

#include <imgui.h>
#include <turbojpeg.h>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "ui/app.hpp"
#include "ui/shot.hpp"
#include "gui/style.hpp"
#include "gui/toolkit.hpp"

namespace app_demo {

main::WindowIcon gradient() {
  main::WindowIcon p;
  p.width = 1920;
  p.height = 1080;
  p.rgba.resize(size_t(p.width) * p.height * 4);
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      uint8_t* o = &p.rgba[(size_t(y) * p.width + x) * 4];
      // Integer scaling keeps both ramps within a byte: x = 960 gives 960 * 255 / 1920 = 127, and
      // the last column, 1919, gives 254.
      o[0] = uint8_t(x * 255 / 1920);
      o[1] = uint8_t(y * 255 / 1080);
      o[2] = 140;
      o[3] = 255;
    }
  }
  return p;
}

namespace {
// Gives none when the header or the pixel data cannot be decoded. Once the handle exists, every
// path must reach tjDestroy, so failures leave `out` empty instead of returning early.
std::optional<main::WindowIcon> decode_jpeg(const std::string& data) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return std::nullopt;
  int w = 0, h = 0, sub = 0, cs = 0;
  std::optional<main::WindowIcon> out;
  // The header comes first because it gives the buffer size. The limit of 16384 per side caps the
  // allocation at 16384 * 16384 * 4 bytes, which is 1 GiB.
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &w, &h, &sub, &cs) == 0 &&
      w > 0 && h > 0 && w <= 16384 && h <= 16384) {
    main::WindowIcon p;
    p.width = uint32_t(w);
    p.height = uint32_t(h);
    p.rgba.resize(size_t(w) * size_t(h) * 4);
    // Pitch 0 means tightly packed rows of w * 4 bytes, which matches the buffer size above.
    if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(data.data()), data.size(), p.rgba.data(), w, 0, h,
                      TJPF_RGBA, 0) == 0) {
      out = std::move(p);
    }
  }
  tjDestroy(tj);
  return out;
}
}  // namespace

main::WindowIcon demo_picture(std::optional<std::string_view> path) {
  if (path && !path->empty()) {
    if (auto data = base::read_file(std::string(*path), 256u << 20)) {
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data->data()), data->size());
      // The file's first bytes pick the decoder, not its name; anything else is tried as JPEG.
      if (data->size() > 8 && data->starts_with("\x89PNG")) {
        main::WindowIcon p = widgets::decode_png_icon(bytes);
        // A 1 x 1 result counts as a failed decode and falls through to the gradient.
        if (p.width > 1 || p.height > 1) return p;
      } else if (auto j = decode_jpeg(*data)) {
        return std::move(*j);
      }
    }
  }
  return gradient();
}

// At most three characters remain after the sign, so v stays below 1000 and cannot overflow:
// "+255" gives 255, while "256", "+" and "0255" give none.
std::optional<uint8_t> parse_nopic(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 255) return std::nullopt;
  return uint8_t(v);
}

}  // namespace app_demo

namespace app_core {

void App::demo_picture_path(ImGuiContext* ctx, main::Frame& f) {
  // The flag makes this setup run in the first frame only; later frames reuse the texture and the
  // published state.
  if (!demo.picture) {
    auto env = base::env("VN_DEMO_IMG");
    main::WindowIcon pic = app_demo::demo_picture(env ? std::optional<std::string_view>(*env) : std::nullopt);
    ui::put_named_texture("demo", pic.rgba, pic.width, pic.height);
    demo.picture = true;
    shared->remote_screen.set(ScreenSize{pic.width, pic.height});
    std::vector<proto::MonitorInfo> monitors(2);
    monitors[0].name = "DISPLAY1";
    monitors[0].w = pic.width;
    monitors[0].h = pic.height;
    monitors[0].primary = true;
    monitors[1].name = "DISPLAY2";
    monitors[1].w = 1280;
    monitors[1].h = 1024;
    monitors[1].primary = false;
    shared->monitors.set(std::move(monitors));
    shared->compare_code.set("4821");
    shared->stats.set(SessionStats{30.0f, 2400.0f, 24.0f});
    // The two state fields the session view shows: the picture kind (2, H.264) and the
    // refinement count (3); the no-picture value stays as it is unless VN_DEMO_NOPIC sets it.
    shared->picture_kind.store(2);
    shared->refine_count.store(3);
    shared->indicator.store(base::env("VN_DEMO_INDICATOR").has_value() ? 1 : 0);
    Picture p;
    // Copied, not moved, because pic itself goes to demo.picture_data at the end of this block.
    p.rgba = pic.rgba;
    p.width = pic.width;
    p.height = pic.height;
    p.seq = 1;  // a generation the session view has not shown yet
    // Kind 2 is the video path: the session view takes its picture from there.
    shared->video_picture.set(VideoPicture{1, std::make_shared<const Picture>(p)});
    // p may be moved only here, after the video picture has taken its own copy.
    shared->picture.set(std::move(p));
    if (*demo.name == "bereich") session.region_view = "0.2,0.22,0.62,0.68";
    demo.picture_data = std::move(pic);
  }
  // This sits outside the one-time block, so a valid value is stored again each frame, before the
  // view draws.
  if (auto v = base::env("VN_DEMO_NOPIC")) {
    if (auto n = app_demo::parse_nopic(*v)) shared->picture_state.store(*n);
  }
  if (auto& show = session_steps().show_session) {
    show(*this, ctx, f);
  } else {
    // Without the session window's view: the picture fitted into the window.
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    auto tex = ui::named_texture("demo");
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(vp->WorkSize);
    // Begin reads the padding, so it is pushed before Begin and popped after End.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##demo_session", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    if (tex && tex->width && tex->height) {
      float sx = vp->WorkSize.x / float(tex->width), sy = vp->WorkSize.y / float(tex->height);
      // The smaller factor keeps the whole picture visible: 1920 x 1080 in a 1280 x 800 area gives
      // k = 0.667, a size of 1280 x 720 and 40 pixels free above and below.
      float k = std::min(sx, sy);
      ImVec2 size(float(tex->width) * k, float(tex->height) * k);
      ImGui::SetCursorPos(ImVec2((vp->WorkSize.x - size.x) / 2, (vp->WorkSize.y - size.y) / 2));
      ImGui::Image(tex->id, size);
    }
    ImGui::End();
    ImGui::PopStyleVar();
  }
  app_friends::shot_step(*this, f);
}

void App::demo_scene_path(ImGuiContext* ctx, main::Frame& f) {
  auto& scene = meeting_steps().demo_scene;
  // A scene hook that returns false has declined the scene, and the built-in dialog is drawn
  // instead. demo.scene must hold a value here.
  if (!scene || !scene(*this, ctx, f, *demo.scene)) {
    // The demo dialog.
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(vp->WorkSize);
    ImGui::Begin("##demo_scene", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ui::label("Wochenbesprechung", 20, main::theme_palette().text, ui::Family::Head);
    ui::note_item("demo:dialog");
    ui::label(i18n::tr_literal("Der Gastgeber wurde benachrichtigt."), 14, main::theme_palette().text_muted);
    ImGui::End();
  }
  app_friends::shot_step(*this, f);
}

}  // namespace app_core
