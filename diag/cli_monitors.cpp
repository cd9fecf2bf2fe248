// --monitors and --schirmshot.
#include <charconv>
#include <climits>
#include <cstdio>
#include <optional>

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "diag/cli_monitors.hpp"
#include "diag/frames.hpp"
#include "diag/report.hpp"
#include "host/session_limits.hpp"
#include "media/capture/gdi_capturer.hpp"
#include "media/capture/monitors.hpp"
#include "media/codec/image_codec.hpp"

namespace cli_tools {
namespace {

constexpr const char* kShotUsage = "--schirmshot [MONITOR] [DATEI.png]";

struct ShotArgs {
  std::string monitor;  // empty: the whole screen
  std::filesystem::path file;
};

// A slash anywhere marks a path. Otherwise something must precede a lower-case ".png": "a.png" is
// a file, while ".png" and "a.PNG" are taken as monitor names.
bool looks_like_file(const std::string& s) {
  return s.find('/') != std::string::npos || (s.size() > 4 && s.ends_with(".png"));
}

// Reads up to the next argument starting with "--", with monitor and file in either order. A
// second file-like argument becomes the monitor if none is set yet; an empty or surplus argument
// yields nullopt, and the caller prints the usage.
std::optional<ShotArgs> parse_shot(const Args& args, size_t position) {
  ShotArgs a;
  bool have_monitor = false, have_file = false;
  for (size_t i = position + 1; i < args.size() && !args[i].starts_with("--"); ++i) {
    if (looks_like_file(args[i]) && !have_file) {
      a.file = args[i];
      have_file = true;
    } else if (!have_monitor && !args[i].empty()) {
      a.monitor = args[i];
      have_monitor = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_file) a.file = app_settings::config_dir() / "schirmshot.png";
  return a;
}

// Index into the screenshot list of the monitor named by its name or its number from --monitors.
std::optional<unsigned> find_monitor(const std::vector<capture::MonitorEntry>& list, const std::string& name) {
  // An exact name wins over a number, so a monitor actually called "1" is found here first.
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name) return unsigned(i);
  unsigned n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  // The whole text must be a number: "1x" stops early, and "-1" or an empty text does not parse as
  // unsigned.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  // The numbers of --monitors count the duplication list; map through the monitor's place.
  auto dxgi = capture::list_monitors(true);
  if (n >= dxgi.size()) return std::nullopt;
  // The two lists need not share an order, so the entry is matched by position and size. A number
  // naming a 1920x1080 monitor at (1920, 0) gives the index of the entry with those four values;
  // with identical geometry the first one wins.
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].x == dxgi[n].x && list[i].y == dxgi[n].y && list[i].width == dxgi[n].width &&
        list[i].height == dxgi[n].height)
      return unsigned(i);
  return std::nullopt;
}

}  // namespace

int list_monitors() {
  std::vector<hostside::CapturedMonitor> found;
  for (const auto& m : capture::list_monitors(true)) found.push_back({m.name, m.width, m.height, m.primary});
  auto choices = hostside::monitor_choices(found);
  if (choices.empty()) {
    std::printf("keine Monitore gefunden\n");
    // An empty list is reported but is not an error, so the exit status stays 0.
    return 0;
  }
  for (size_t i = 0; i < choices.size(); ++i) {
    const auto& m = choices[i];
    std::printf("%zu: %s %ux%u%s\n", i, m.name.c_str(), m.w, m.h, m.primary ? " primaer" : "");
  }
  return 0;
}

int screenshot_test(const Args& args, size_t position) {
  auto a = parse_shot(args, position);
  if (!a) {
    std::fprintf(stderr, "%s\n", kShotUsage);
    return 1;
  }
  unsigned index = UINT_MAX;  // past the list: the whole screen
  if (!a->monitor.empty()) {
    // This list, unlike the one --monitors prints, supplies the index passed to GdiCapturer::open.
    auto list = capture::list_monitors(false);
    auto found = find_monitor(list, a->monitor);
    if (!found) {
      std::fprintf(stderr, "Monitor nicht gefunden: %s\n", a->monitor.c_str());
      return 1;
    }
    index = *found;
  }
  auto cap = capture::GdiCapturer::open(index);
  if (!cap) {
    std::fprintf(stderr, "Bildschirm nicht lesbar: %s\n", cap.error().text().c_str());
    return 1;
  }
  // Any outcome but a new frame ends the command, so no file is written without a picture.
  if ((*cap)->next_frame(1000) != capture::GrabOutcome::NewFrame) {
    std::fprintf(stderr, "Bildschirm nicht lesbar: kein Bild\n");
    return 1;
  }
  auto f = (*cap)->frame();
  auto png = imagecodec::encode_png_rgb(packed_rgb(f), f.width, f.height, imagecodec::PngContent::Screen);
  if (!png) {
    std::fprintf(stderr, "PNG nicht erzeugt\n");
    return 1;
  }
  // The view carries an explicit length, so zero bytes inside the PNG do not cut it short.
  auto st = base::write_file_atomic(a->file, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  if (!st) {
    std::fprintf(stderr, "nicht gespeichert: %s: %s\n", a->file.c_str(), st.error().text().c_str());
    return 1;
  }
  std::printf("%s %ux%u\n", a->file.c_str(), f.width, f.height);
  return 0;
}

}  // namespace cli_tools
