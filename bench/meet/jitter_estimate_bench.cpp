// The send estimate and the pictures of a meeting on a clean path against one that holds
// every datagram 40-80 ms at random in each direction (and so reorders about half of
// them), with no capacity limit on either: real od-relay and `ondara --meetton` /
// `--meetempfang` processes, the receiver reading the time stamps drawn into the pictures.
// Per path it prints the sender's estimate at the end, the receiver's picture delays after
// the first 3 s (median and largest per track), picture counts and sizes, side by side,
// against the targets: the estimate within a fifth of the clean path's, and medians within
// 100 ms of the clean path's beyond the 120 ms that the path itself adds on average (a
// datagram passes the 40-80 ms twice, on its way to the relay and from it).
// Runs: ONDARA_BENCH_RUNS (default 2). Needs root (the private network).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "tests/meet/voice_meeting.hpp"

namespace {

using namespace std::chrono_literals;
using namespace voicemeet;

constexpr int kPathMeanMs = 120;  // 40-80 ms on the way to the relay and again from it

int runs() {
  const char* v = std::getenv("ONDARA_BENCH_RUNS");
  int n = v ? std::atoi(v) : 2;
  return n > 0 ? n : 2;
}

struct Seen {
  double estimate_kbps = 0;
  std::map<std::string, int> median_ms, largest_ms, pictures;  // by track: camera, screen
  std::map<std::string, std::string> size;
};

class JitterEstimate : public VoiceMeeting {
 protected:
  std::vector<std::string> env(const rtctest::MeetHome& h) const {
    return {"HOME=" + h.dir.path.string(), "VN_CONFIG=" + (h.dir.path / "cfg").string(), "VN_MEET=" + base,
            "SSL_CERT_FILE=" + ca.ca_cert.string(), "PATH=/usr/bin:/bin",
            std::string("VN_RTC_PROBE=") + rtctest::kNetnsProbe};
  }

  // One 16-s meeting: the receiver creates it, the sender joins and sends for 20 s.
  Seen one_meeting() {
    Seen s;
    rtctest::MeetHome ha(true), hb(false);
    meettest::Child rx({ONDARA_BUILD_DIR "/ondara", "--meetempfang", "--create", "Bild", "--name", "Anna",
                        "--seconds", "16"},
                       env(ha));
    auto created = rx.wait_for("created ", 20s);
    if (!created) return s;
    meettest::Child tx({ONDARA_BUILD_DIR "/ondara", "--meetton", "--join", meettest::field(*created, "id"),
                        meettest::field(*created, "pass"), "--name", "Bert", "--seconds", "18"},
                       env(hb));
    while (auto l = rx.line(30s)) {
      const bool screen = l->find(" screen=1") != std::string::npos;
      const std::string track = screen ? "screen" : "camera";
      if (l->starts_with("delay ")) {
        s.median_ms[track] = std::stoi(meettest::field(*l, "median_after3s_ms"));
        s.largest_ms[track] = std::stoi(meettest::field(*l, "max_after3s_ms"));
      } else if (l->starts_with("pictures ")) {
        s.pictures[track] = std::stoi(meettest::field(*l, "count"));
        s.size[track] = meettest::field(*l, "size");
      }
      if (l->starts_with("result ")) break;
    }
    // The sender's statistics lines; the last one carries the estimate it ended with.
    while (auto l = tx.line(25s)) {
      if (l->starts_with("stats ")) s.estimate_kbps = std::stod(meettest::field(*l, "bandbreite")) / 1000;
      if (l->starts_with("result ")) break;
    }
    return s;
  }
};

TEST_F(JitterEstimate, ACleanPathBesideOneWith40To80MsOfJitterEachWay) {
  std::printf("send estimate and pictures, clean path | 40-80 ms each way, no capacity limit on either\n");
  int met = 0, total = runs();
  for (int run = 1; run <= total; ++run) {
    ASSERT_NO_FATAL_FAILURE(open_path(0us, 0us));
    const Seen clean = one_meeting();
    udp.reset();
    ASSERT_NO_FATAL_FAILURE(open_path(40ms, 80ms));
    const Seen jittery = one_meeting();
    udp.reset();
    ASSERT_GT(clean.estimate_kbps, 0) << "run " << run << ": the clean meeting's sender printed no estimate";
    ASSERT_GT(jittery.estimate_kbps, 0) << "run " << run << ": the jittery meeting's sender printed no estimate";
    const bool estimate_holds = jittery.estimate_kbps >= 0.8 * clean.estimate_kbps;
    bool delays_hold = true;
    std::printf("run %d estimate %6.0f | %6.0f kbit/s  (at least 80 %%: %s)\n", run, clean.estimate_kbps,
                jittery.estimate_kbps, estimate_holds ? "meets" : "misses");
    for (const char* track : {"camera", "screen"}) {
      auto get = [&](const std::map<std::string, int>& m) { return m.count(track) ? m.at(track) : -1; };
      const int a = get(clean.median_ms), b = get(jittery.median_ms);
      const bool holds = a >= 0 && b >= 0 && b - a - kPathMeanMs <= 100;
      delays_hold = delays_hold && holds;
      auto size = [&](const Seen& s) { return s.size.count(track) ? s.size.at(track) : std::string("-"); };
      std::printf("run %d %-6s median %4d | %4d ms (%+d beyond the path's own %d)  largest %4d | %4d ms  pictures "
                  "%3d | %3d  size %s | %s  (within 100 ms: %s)\n",
                  run, track, a, b, b - a - kPathMeanMs, kPathMeanMs, get(clean.largest_ms), get(jittery.largest_ms),
                  get(clean.pictures), get(jittery.pictures), size(clean).c_str(), size(jittery).c_str(),
                  holds ? "meets" : "misses");
    }
    met += estimate_holds && delays_hold;
  }
  std::printf("%d of %d runs within both targets: %s\n", met, total, met == total ? "meets" : "misses");
}

}  // namespace
