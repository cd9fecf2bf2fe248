/*
 * Runs the meeting's screen share and camera code on a local MeetRuntime from the command line and
 * prints counts of what comes out. Both tests parse their options, start the media, poll it every
 * 20 ms until the time is up, stop it and turn the count into an exit code. The screen test
 * encodes the pictures itself, while the camera test receives packets its pipeline has already
 * encoded.
 */
#include "meet/media/cli_media.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "app/json_access.hpp"
#include "media/codec/meet_video.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "meet/media/camera.hpp"
#include "meet/media/share.hpp"

namespace cli_meet {
namespace {

using namespace std::chrono_literals;

std::optional<uint64_t> number(const std::string& s) { return main::parse_u64(s); }

// Holds the options of both tests; kind and target matter to the screen test, quality and camera
// to the camera test.
struct Options {
  meetschirm::SourceKind kind = meetschirm::SourceKind::Monitor;
  uint64_t target = 0;
  uint64_t seconds = 3;
  uint8_t quality = 1;
  std::optional<std::string> camera;
};

// Reads "--NAME VALUE" pairs; false with a text for anything else.
bool parse(size_t pos, const std::vector<std::string>& a, bool camera, Options& o, std::string& err) {
  // pos is the index of the test's own option, so reading starts behind it. The loop advances i
  // once more for the value, which makes each turn consume one pair.
  for (size_t i = pos + 1; i < a.size(); ++i) {
    const std::string& s = a[i];
    // The comma expression stores the text in err and returns false.
    if (i + 1 >= a.size()) return err = s + " needs a value", false;
    const std::string& v = a[++i];
    // Handled before the number check because a camera id is free text.
    if (s == "--camera" && camera) {
      o.camera = v;
      continue;
    }
    auto n = number(v);
    if (!n) return err = s + " needs a number", false;
    // A known option with a bad value fails its condition and falls through to the last branch, so
    // 0 or 3601 seconds is reported as out of range.
    if (s == "--seconds" && *n >= 1 && *n <= 3600) {
      o.seconds = *n;
    } else if (s == "--monitor" && !camera) {
      o.kind = meetschirm::SourceKind::Monitor;
      o.target = *n;
    } else if (s == "--window" && !camera) {
      o.kind = meetschirm::SourceKind::Window;
      o.target = *n;
    } else if (s == "--quality" && camera && *n <= 2) {
      o.quality = static_cast<uint8_t>(*n);
    } else {
      return err = "unknown or out of range: " + s + " " + v, false;
    }
  }
  return true;
}

}  // namespace

const char* screen_test_usage() {
  return "usage: ondara --meetschirm [--monitor N | --window ID] [--seconds S]\n"
         "  shares a monitor (default 0) or a window for S seconds (default 3, at most 3600) as a\n"
         "  meeting would, encodes the pictures and prints what it got\n";
}

const char* camera_test_usage() {
  return "usage: ondara --meetkamera [--camera ID] [--quality 0|1|2] [--seconds S]\n"
         "  runs the meeting camera (the default camera, or ID) with its pipeline and encoder for\n"
         "  S seconds (default 3) at quality 0 low, 1 medium (default) or 2 high and prints the packets\n";
}

int screen_test(size_t position, const std::vector<std::string>& args) {
  Options o;
  std::string err;
  if (!parse(position, args, false, o, err)) {
    std::fprintf(stderr, "ondara --meetschirm: %s\n\n%s", err.c_str(), screen_test_usage());
    return 1;
  }
  // Line buffering lets each line appear at once even when the output goes into a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (const auto& s : meetschirm::screen_list())
    std::printf("screen name=%s size=%ux%u primary=%d\n", s.name.c_str(), s.w, s.h, s.primary ? 1 : 0);
  meetui::MeetRuntime rt;
  meetschirm::start_share(rt, true, o.kind, o.target);
  // start_share returns nothing; sharing tells whether it worked and share_status holds the
  // reason.
  if (!rt.sharing) {
    std::fprintf(stderr, "ondara --meetschirm: %s\n", rt.share_status.c_str());
    return 1;
  }
  std::printf("%s\n", rt.share_status.c_str());
  uint64_t encoded = 0, bytes = 0, keyframes = 0;
  std::string status;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  while (std::chrono::steady_clock::now() < until) {
    // Only the newest picture is kept between polls. One that is replaced before it is taken still
    // counts in pictures but is not encoded, so pictures can exceed encoded.
    if (auto pic = rt.share->shared->take_picture()) {
      auto units = rt.share_encoder->encode_nv12(pic->data);
      if (!units) {
        std::fprintf(stderr, "ondara --meetschirm: %s\n", units.error().text().c_str());
        break;
      }
      for (const auto& u : *units) {
        ++encoded;
        bytes += u.data.size();
        keyframes += u.key;
      }
    }
    // Prints a status only when it changes; the comparison starts from an empty text, so an empty
    // status prints nothing.
    if (auto s = rt.share->shared->get_status(); s != status) std::printf("status %s\n", (status = s).c_str());
    std::this_thread::sleep_for(20ms);
  }
  // Counter and size are read before the stop, because stopping empties rt.share.
  const uint64_t pictures = rt.share->shared->pictures.load();
  const uint32_t w = rt.share->width, h = rt.share->height;
  meetschirm::start_share(rt, false, o.kind, o.target);
  std::printf("pictures=%llu encoded=%llu keyframes=%llu bytes=%llu size=%ux%u\n",
              static_cast<unsigned long long>(pictures), static_cast<unsigned long long>(encoded),
              static_cast<unsigned long long>(keyframes), static_cast<unsigned long long>(bytes), w, h);
  return encoded > 0 ? 0 : 1;
}

int camera_test(size_t position, const std::vector<std::string>& args) {
  Options o;
  std::string err;
  if (!parse(position, args, true, o, err)) {
    std::fprintf(stderr, "ondara --meetkamera: %s\n\n%s", err.c_str(), camera_test_usage());
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  meetui::MeetRuntime rt;
  rt.camera_id = o.camera;
  rt.video_quality = o.quality;
  auto [tx, rx] = base::channel<h264::H264Packet>();
  // Must be in place before start_camera, which hands this sender to the pipeline.
  rt.camera_packets = std::move(tx);
  meetui::start_camera(rt, true, false);
  // The notice is filled on success and failure alike, so it is printed before the result is
  // checked.
  std::printf("%s\n", rt.camera_notice.c_str());
  if (!rt.camera_on) return 1;
  std::printf("camera size=%ux%u\n", rt.camera->width, rt.camera->height);
  uint64_t packets = 0, bytes = 0, keyframes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  while (std::chrono::steady_clock::now() < until) {
    // Empties the whole queue on each poll, as several packets can arrive within 20 ms.
    while (auto p = rx.try_recv()) {
      ++packets;
      bytes += p->data.size();
      keyframes += p->key;
    }
    std::this_thread::sleep_for(20ms);
  }
  meetui::start_camera(rt, false, false);
  std::printf("packets=%llu keyframes=%llu bytes=%llu\n", static_cast<unsigned long long>(packets),
              static_cast<unsigned long long>(keyframes), static_cast<unsigned long long>(bytes));
  // A camera that opened but delivered no packet counts as a failure.
  return packets > 0 ? 0 : 1;
}

}  // namespace cli_meet
