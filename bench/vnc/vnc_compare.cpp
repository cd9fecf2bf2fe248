// The host against two VNC servers on the same screen. A private 1920x1080 Xvfb shows each
// workload (bench/vnc/workload.c) for 10 s; first `ondara --headless` shares it over od-relay
// to a viewer session in this process (relay only, as H.264 goes by default), then x11vnc and
// TigerVNC's x0vncserver each share it to a TigerVNC viewer on a second Xvfb. Per workload
// and round it prints host CPU seconds (the process's CPU clock), bytes the viewer's TCP
// socket received (ss), pictures a second the viewer got, and ours against each server and
// against the better of the two (the one that took less CPU); for ours also the mean
// absolute error per channel between the last decoded picture and the screen. At the end,
// per workload, the medians of its rounds against the target.
// CPU time rather than wall time, since other work may share the machine.
//
// usage: vnc_compare [SECONDS] [--rounds N] [WORKLOAD...]   (defaults: 10, 3, typing scroll video)
#include <errno.h>
#include <sched.h>
#include <time.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/host_state.hpp"
#include "platform/capture_exclusion.hpp"
#include "platform/x11_display.hpp"
#include "media/codec/layer.hpp"
#include "media/codec/video_sink_host.hpp"
#include "viewer/session/viewer_session.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/headless_host.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPassword = "bench pw 4711";

// CPU seconds of the whole process to the nanosecond (ended threads included): at the
// 10 ms ticks of /proc's utime and stime a typing run of 0.15 s was a few ticks either way.
double cpu_seconds(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds per thread name of `pid` (threads of one name summed), from the scheduler's
// nanosecond run times.
std::map<std::string, double> thread_cpu(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream sched(t.path() / "schedstat");
    unsigned long long ns = 0;
    if (sched >> ns) out[name] += double(ns) / 1e9;
  }
  return out;
}

// Bytes received on the TCP sockets of `pid`, as `ss` reports them.
uint64_t received_bytes(pid_t pid) {
  FILE* p = popen("ss -tinpH 2>/dev/null", "r");
  if (!p) return 0;
  std::string all;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
  pclose(p);
  uint64_t sum = 0;
  const std::string tag = "pid=" + std::to_string(pid) + ",";
  std::istringstream lines(all);
  std::string line;
  bool ours = false;
  while (std::getline(lines, line)) {
    if (line.find("users:(") != std::string::npos) {
      ours = line.find(tag) != std::string::npos;
      continue;
    }
    if (!ours) continue;
    auto at = line.find("bytes_received:");
    if (at != std::string::npos) sum += std::stoull(line.substr(at + 15));
    ours = false;
  }
  return sum;
}

// The pid in a display's lock file, 0 when there is none.
long lock_owner(int n) {
  std::ifstream f("/tmp/.X" + std::to_string(n) + "-lock");
  long pid = 0;
  if (f) f >> pid;
  return pid;
}

// A display whose lock names no live process is free: its server was killed before it
// could clean up, and a new one takes the stale lock over.
bool display_taken(int n) {
  const long pid = lock_owner(n);
  if (pid > 0) return kill(pid_t(pid), 0) == 0 || errno == EPERM;
  return fs::exists("/tmp/.X" + std::to_string(n) + "-lock");
}

bool answers(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d) XCloseDisplay(d);
  return d != nullptr;
}

struct Xvfb {
  pid_t pid = -1;
  std::string name;
  explicit Xvfb(int from) {
    for (int n = from; n < from + 60; ++n) {
      if (display_taken(n)) continue;
      name = ":" + std::to_string(n);
      pid = testsupport::fork_child();
      if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset",
               "+extension", "XTEST", "+extension", "RANDR", nullptr);
        _exit(127);
      }
      // Ours once the lock carries our pid and the server answers (a stale socket may lie there).
      for (int i = 0; i < 100; ++i) {
        if (lock_owner(n) == pid && answers(name)) return;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;  // it gave up (the display is taken after all)
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      testsupport::end_child(pid, 2s);
    }
    throw std::runtime_error("no Xvfb display could be started");
  }
  // SIGTERM first, so that the server removes its lock and socket.
  ~Xvfb() { testsupport::end_child(pid, 2s); }
};

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log) {
  pid_t pid = testsupport::fork_child();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    for (auto& e : env) putenv(e.data());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// Counts update bursts drawn on a display (damage events more than 4 ms apart).
class DamageCounter {
 public:
  explicit DamageCounter(const std::string& display) {
    thread_ = std::jthread([this, display](std::stop_token st) {
      Display* d = XOpenDisplay(display.c_str());
      if (!d) return;
      int ev = 0, err = 0;
      if (!XDamageQueryExtension(d, &ev, &err)) return;
      Damage dmg = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
      auto last = std::chrono::steady_clock::now() - 1s;
      while (!st.stop_requested()) {
        while (XPending(d)) {
          XEvent e;
          XNextEvent(d, &e);
          if (e.type == ev + XDamageNotify) {
            auto now = std::chrono::steady_clock::now();
            if (now - last > 4ms) count_.fetch_add(1);
            last = now;
            XDamageSubtract(d, dmg, None, None);
          }
        }
        std::this_thread::sleep_for(1ms);
      }
      XDamageDestroy(d, dmg);
      XCloseDisplay(d);
    });
  }
  uint64_t count() const { return count_.load(); }

 private:
  std::atomic<uint64_t> count_{0};
  std::jthread thread_;
};

// The host encoder's byte counts by kind (VN_H264_STATS lines of its log).
struct CodecBytes {
  uint32_t serial = 0;
  double x264 = 0, keys = 0, ours = 0;  // MB; keyframes are among x264's
  uint64_t x264_pictures = 0, key_pictures = 0, own_pictures = 0;
};

// The last stats line within the first `upto` bytes of the log.
CodecBytes codec_bytes(const fs::path& log, uint64_t upto) {
  std::ifstream f(log);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  all.resize(std::min<size_t>(all.size(), upto));
  CodecBytes out;
  const auto at = all.rfind("h264 stats #");
  if (at == std::string::npos) return out;
  unsigned long long xp = 0, xb = 0, kp = 0, kb = 0, op = 0, ob = 0;
  unsigned serial = 0;
  if (std::sscanf(all.c_str() + at,
                  "h264 stats #%u: x264 %llu pictures %llu bytes, keyframes %llu pictures %llu bytes, ours %llu "
                  "pictures %llu bytes",
                  &serial, &xp, &xb, &kp, &kb, &op, &ob) != 7)
    return out;
  out.serial = serial;
  out.x264 = double(xb) / 1e6;
  out.keys = double(kb) / 1e6;
  out.ours = double(ob) / 1e6;
  out.x264_pictures = xp;
  out.key_pictures = kp;
  out.own_pictures = op;
  return out;
}

uint64_t log_size(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

struct Figures {
  double cpu = 0, mb = 0, pps = 0, seconds = 0;
  CodecBytes codec;  // ours: within the measured span
  std::map<std::string, double> threads;  // ours: CPU seconds per thread name
  bool measured = false;
  double mae[3] = {-1, -1, -1};
};

// Measuring starts this long after the workload started: its window is up, and the whole
// new window has been sent and, on our side, refined once (a tile is refined after 250 ms
// of stillness), which is the window's arrival rather than the workload.
constexpr auto kSteady = 1500ms;

// The workload for `seconds`, stopped (its last picture left on screen) at the end.
struct Workload {
  pid_t pid = -1;
  Workload(const std::string& display, const std::string& name, int seconds) {
    pid = testsupport::fork_child();
    if (pid == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      std::string secs = std::to_string(seconds + 5);
      execl(ONDARA_BUILD_DIR "/bench/bench_workload", "bench_workload", name.c_str(), secs.c_str(), nullptr);
      _exit(127);
    }
  }
  void freeze() { kill(pid, SIGSTOP); }
  ~Workload() { testsupport::end_child(pid); }
};

// Mean absolute error per channel between the picture and the screen, outside the
// windows the host keeps out of its own pictures (its bar and frame).
void screen_error(const std::string& display, const app_core::Picture& p, double out[3]) {
  auto conn = platform::x11::Connection::open(display.c_str());
  if (!conn) return;
  const auto excluded = platform::x11::excluded_rects(**conn);
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  const int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
  if (uint32_t(w) != p.width || uint32_t(h) != p.height) {
    XCloseDisplay(d);
    return;
  }
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  double sum[3] = {0, 0, 0};
  double counted = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (std::any_of(excluded.begin(), excluded.end(), [&](const platform::x11::Rect& r) {
            return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
          }))
        continue;
      ++counted;
      unsigned long px = XGetPixel(img, x, y);
      const uint8_t* q = p.rgba.data() + (size_t(y) * w + x) * 4;
      sum[0] += std::abs(int((px >> 16) & 255) - q[0]);
      sum[1] += std::abs(int((px >> 8) & 255) - q[1]);
      sum[2] += std::abs(int(px & 255) - q[2]);
    }
  for (int c = 0; c < 3; ++c) out[c] = counted > 0 ? sum[c] / counted : 0;
  XDestroyImage(img);
  XCloseDisplay(d);
}

std::shared_ptr<const app_core::Picture> latest_picture(app_core::HostState& s) {
  std::shared_ptr<const app_core::Picture> best;
  uint64_t seq = 0;
  if (auto p = s.picture.get()) {
    seq = p->seq;
    best = std::make_shared<app_core::Picture>(std::move(*p));
  }
  auto v = s.video_picture.get();
  if (v.picture && v.seq > seq) {
    // What the window shows: the sharp patches of a still screen lie over the video.
    auto shown = std::make_shared<app_core::Picture>(*v.picture);
    s.overlay_layer.with([&](const std::shared_ptr<layer::Layer>& l) {
      if (l) videoq::compose_layer(*l, shown->rgba, shown->width, shown->height);
    });
    best = shown;
  }
  return best;
}

Figures run_ours(const std::string& display, const testing_relay::RelayProcess& relay, testsupport::HeadlessHost& host,
                 pid_t host_pid, const std::string& id, const std::string& workload, int seconds,
                 const fs::path& host_log) {
  Figures f;
  app_core::HostStateInit init;
  init.relay_url = relay.ws_url();
  auto shared = std::make_shared<app_core::HostState>(init);
  std::atomic<bool> admitted{false};
  viewer::ViewerContext ctx{shared, relay.ws_url(), {}};
  ctx.options.on_admitted = [&] { admitted = true; };
  std::jthread v([ctx, id](std::stop_token st) {
    (void)viewer::run_session(id, ctx, viewer::Credential{viewer::Credential::Kind::Password, kPassword}, st);
  });
  // Generous: on a loaded machine the host's first answer can take a while.
  for (int i = 0; i < 600 && !admitted; ++i) std::this_thread::sleep_for(50ms);
  if (!admitted) {
    std::fprintf(stderr, "vnc_compare: our viewer was not admitted\n");
    return f;
  }
  std::this_thread::sleep_for(3s);
  (void)host;
  Workload w(display, workload, seconds);
  std::this_thread::sleep_for(kSteady);
  const double c0 = cpu_seconds(host_pid);
  const auto t0 = thread_cpu(host_pid);
  const uint64_t b0 = received_bytes(getpid()), s0 = shared->picture_seq.load(), l0 = log_size(host_log);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  w.freeze();
  const double c1 = cpu_seconds(host_pid);
  for (const auto& [name, c] : thread_cpu(host_pid)) {
    auto at = t0.find(name);
    f.threads[name] = c - (at == t0.end() ? 0 : at->second);
  }
  const uint64_t b1 = received_bytes(getpid()), s1 = shared->picture_seq.load(), l1 = log_size(host_log);
  // The counts are per encoder: one opened within the span counts from zero.
  const CodecBytes k0 = codec_bytes(host_log, l0), k1 = codec_bytes(host_log, l1);
  f.codec = k1;
  if (k0.serial == k1.serial) {
    f.codec.x264 -= k0.x264, f.codec.keys -= k0.keys, f.codec.ours -= k0.ours;
    f.codec.x264_pictures -= k0.x264_pictures, f.codec.key_pictures -= k0.key_pictures;
    f.codec.own_pictures -= k0.own_pictures;
  }
  f.cpu = c1 - c0;
  f.mb = double(b1 - b0) / 1e6;
  f.pps = double(s1 - s0) / seconds;
  f.seconds = seconds;
  f.measured = true;
  std::this_thread::sleep_for(2s);  // the still screen settles
  if (auto p = latest_picture(*shared)) screen_error(display, *p, f.mae);
  v.request_stop();
  return f;
}

// The two reference servers, each sharing the screen to a TigerVNC viewer with its defaults.
enum class Reference { X11vnc, X0vncserver };
constexpr Reference kReferences[] = {Reference::X11vnc, Reference::X0vncserver};

const char* reference_name(Reference r) { return r == Reference::X11vnc ? "x11vnc" : "x0vncserver"; }

std::vector<std::string> reference_argv(Reference r, const std::string& display, const std::string& port) {
  if (r == Reference::X11vnc)
    return {"x11vnc", "-display", display, "-rfbport", port, "-localhost", "-nopw", "-shared", "-forever", "-quiet"};
  // The server itself: Debian's x0vncserver is a script that starts it in the background.
  return {"X0tigervnc", "-display", display, "-rfbport", port, "-localhost", "-SecurityTypes", "None"};
}

Figures run_reference(Reference ref, const std::string& display, const std::string& viewer_display,
                      const fs::path& dir, const std::string& workload, int seconds) {
  Figures f;
  const std::string port = std::to_string(5900 + 60 + (getpid() % 30));
  const std::string name = reference_name(ref);
  pid_t server = spawn(reference_argv(ref, display, port), {}, dir / (name + "-" + workload + ".log"));
  std::this_thread::sleep_for(2s);
  DamageCounter damage(viewer_display);
  pid_t client = spawn({"vncviewer", "127.0.0.1::" + port}, {"DISPLAY=" + viewer_display},
                       dir / ("vncviewer-" + name + "-" + workload + ".log"));
  std::this_thread::sleep_for(4s);
  {
    Workload w(display, workload, seconds);
    std::this_thread::sleep_for(kSteady);
    const double c0 = cpu_seconds(server);
    const uint64_t b0 = received_bytes(client), d0 = damage.count();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    w.freeze();
    const double c1 = cpu_seconds(server);
    const uint64_t b1 = received_bytes(client), d1 = damage.count();
    f.cpu = c1 - c0;
    f.mb = b1 >= b0 ? double(b1 - b0) / 1e6 : 0;
    f.pps = double(d1 - d0) / seconds;
    f.seconds = seconds;
    // A server that took no CPU over the span, or a viewer whose byte count went back (its
    // connection was made anew), was not measured: a ratio against it would say nothing.
    f.measured = c1 > 0 && c1 > c0 && b1 >= b0;
  }
  // SIGTERM first: killed outright, x11vnc leaves its shared-memory segments behind, and
  // after a few dozen runs the system has none left for any X client.
  testsupport::end_child(client, 2s);
  testsupport::end_child(server, 3s);
  return f;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The host CPU a workload may take, as a share of the better reference's (the one that
// took less): typing pays for keyframes and a steady picture rate the references do not send.
double cpu_target(const std::string& workload) { return workload == "typing" ? 0.8 : 0.5; }
constexpr double kMinPictures = 25;

struct Round {
  Figures o;
  std::map<Reference, Figures> refs;
  double load = 0;  // the one-minute load average when the round's workload ended
  bool mae_zero() const { return o.mae[0] == 0 && o.mae[1] == 0 && o.mae[2] == 0; }
  // The measured reference that took the least CPU; none when neither was measured.
  std::optional<Reference> better() const {
    std::optional<Reference> best;
    for (const auto& [r, f] : refs)
      if (f.measured && (!best || f.cpu < refs.at(*best).cpu)) best = r;
    return best;
  }
  double against(Reference r) const {
    auto at = refs.find(r);
    return at == refs.end() || !at->second.measured ? 0 : ratio(o.cpu, at->second.cpu);
  }
  double against_better() const { return better() ? against(*better()) : 0; }
};

double load_average() {
  std::ifstream f("/proc/loadavg");
  double l = 0;
  f >> l;
  return l;
}

bool meets(const std::string& w, double cpu_ratio, double pps, bool mae_zero) {
  return cpu_ratio > 0 && cpu_ratio <= cpu_target(w) && pps >= kMinPictures && mae_zero;
}

void print_round(const std::string& w, int round, const Round& r) {
  const Figures& o = r.o;
  // CPU per picture as well: the references send fewer pictures when busy.
  auto per_picture = [](const Figures& f) { return f.pps > 0 ? 1000 * f.cpu / (f.pps * f.seconds) : 0; };
  std::printf("%-7s %2d | ours %.3f s (%.2f ms a picture) %.2f MB %.1f/s", w.c_str(), round, o.cpu,
              per_picture(o), o.mb, o.pps);
  for (Reference ref : kReferences) {
    auto at = r.refs.find(ref);
    if (at == r.refs.end() || !at->second.measured) {
      std::printf(" | %s not measured", reference_name(ref));
      continue;
    }
    const Figures& x = at->second;
    std::printf(" | %s %.3f s (%.2f ms) %.2f MB %.1f/s = %.2fx", reference_name(ref), x.cpu, per_picture(x), x.mb,
                x.pps, r.against(ref));
  }
  const double better = r.against_better();
  std::printf(" | MAE %.2f/%.2f/%.2f | load %.1f | %.2fx the better: %s\n", o.mae[0], o.mae[1], o.mae[2], r.load,
              better, meets(w, better, o.pps, r.mae_zero()) ? "meets" : "misses");
  // Where our time went: the busiest threads (a session's threads end with it, so
  // only those alive at both ends are shown).
  std::vector<std::pair<double, std::string>> busy;
  for (const auto& [name, c] : o.threads) busy.push_back({c, name});
  std::sort(busy.rbegin(), busy.rend());
  std::printf("%-10s   ours by thread:", "");
  for (size_t i = 0; i < busy.size() && i < 6; ++i) std::printf(" %s %.3f s", busy[i].second.c_str(), busy[i].first);
  std::printf("\n");
  // Where our bytes went (H.264 by kind, to within a second; the rest is refine
  // patches, damage messages and the transport's framing).
  const auto& k = o.codec;
  const double video = k.x264 + k.ours;
  std::printf("%-10s   ours by kind: keyframes %.3f MB (%llu), x264 P %.3f MB (%llu), ours %.3f MB (%llu), "
              "other %.3f MB\n",
              "", k.keys, (unsigned long long)k.key_pictures, k.x264 - k.keys,
              (unsigned long long)(k.x264_pictures - k.key_pictures), k.ours, (unsigned long long)k.own_pictures,
              std::max(0.0, o.mb - video));
  std::fflush(stdout);
}

// One line per workload: the medians of its rounds (each round's ratios are ours against
// the reference runs right after it), judged against the target.
void print_summary(const std::vector<std::string>& workloads, const std::map<std::string, std::vector<Round>>& all) {
  std::printf("\n%-7s | %-11s | %-11s | %-30s | %-20s | %-5s | %s\n", "", "vs x11vnc", "vs x0vnc",
              "vs the better (rounds)", "pictures/s ours", "MAE", "target");
  for (const auto& w : workloads) {
    auto at = all.find(w);
    if (at == all.end() || at->second.empty()) {
      std::printf("%-7s | not measured\n", w.c_str());
      continue;
    }
    std::vector<double> x11, x0, better, pps;
    bool mae_zero = true;
    std::string each;
    for (const auto& r : at->second) {
      x11.push_back(r.against(Reference::X11vnc));
      x0.push_back(r.against(Reference::X0vncserver));
      better.push_back(r.against_better());
      pps.push_back(r.o.pps);
      mae_zero = mae_zero && r.mae_zero();
      char one[16];
      std::snprintf(one, sizeof one, "%s%.2f", each.empty() ? "" : " ", better.back());
      each += one;
    }
    const double c = median(better), p = median(pps);
    char better_text[64];
    std::snprintf(better_text, sizeof better_text, "%.2fx (%s)", c, each.c_str());
    std::printf("%-7s | %10.2fx | %10.2fx | %-30s | %20.1f | %-5s | CPU <= %.1fx the better, >= %.0f pictures/s, "
                "MAE 0: %s\n",
                w.c_str(), median(x11), median(x0), better_text, p, mae_zero ? "0" : "not 0", cpu_target(w),
                kMinPictures, meets(w, c, p, mae_zero) ? "meets" : "misses");
  }
  std::fflush(stdout);
}

}  // namespace

int vnc_compare_main(int argc, char** argv) {
  int seconds = 0, rounds = 3;
  std::vector<std::string> workloads;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (seconds == 0 && !a.empty() && std::isdigit(static_cast<unsigned char>(a[0]))) {
      seconds = std::atoi(a.c_str());
    } else if (a == "typing" || a == "scroll" || a == "video") {
      workloads.push_back(a);
    } else {
      std::fprintf(stderr, "usage: vnc_compare [SECONDS] [--rounds N] [typing|scroll|video ...]\n");
      return 2;
    }
  }
  if (seconds <= 0) seconds = 10;
  if (rounds <= 0) rounds = 3;
  if (workloads.empty()) workloads = {"typing", "scroll", "video"};

  try {
    fs::path dir = testing_relay::make_temp_dir("vnc-compare");
    Xvfb screen(200), viewer_screen(230);
    setenv("DISPLAY", screen.name.c_str(), 1);
    setenv("VN_ALLOW_INSECURE_RELAY", "1", 1);
    setenv("VN_NOP2P", "1", 1);
    setenv("VN_CONFIG", (dir / "viewer").c_str(), 1);
    // The host keeps the machine's identity in the machine folder: the run's own, not the PC's.
    setenv("ProgramData", (dir / "programdata").c_str(), 1);
    fs::create_directories(dir / "viewer");
    fs::create_directories(dir / "programdata");
    testing_relay::RelayProcess relay({"--insecure"});
    fs::create_directories(dir / "host");
    const char* program = std::getenv("VNC_COMPARE_ONDARA");  // another build of the host
    std::vector<std::string> host_env = {"VN_RELAY=" + relay.ws_url(), "VN_ALLOW_INSECURE_RELAY=1", "VN_NOP2P=1",
                                    "VN_PASSWORD=" + kPassword, "VN_AUTOCONFIRM=1",
                                    "VN_CONFIG=" + (dir / "host").string(), "HOME=" + (dir / "host").string(),
                                    "PATH=/usr/bin:/bin", "DISPLAY=" + screen.name,
                                    "ProgramData=" + (dir / "programdata").string(),
                                    "VN_H264_STATS=1"};
    testsupport::HeadlessHost host(program ? program : ONDARA_BUILD_DIR "/ondara", host_env);
    auto id = host.id();
    if (!id) throw std::runtime_error("the headless host shows no ID");
    const pid_t host_pid = host.pid();
    if (host_pid <= 0) throw std::runtime_error("cannot find the host process");

    cpu_set_t allowed;
    const int usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
    std::printf("%u cores, %d of them usable here; per round: host CPU s, MB the viewer received, pictures/s\n",
                std::thread::hardware_concurrency(), usable);
    // Rounds interleave the workloads and each pairs ours with the reference runs right
    // after it, so that a drift of the machine's load or of a reference's own rate shows as
    // spread between rounds rather than as one workload's verdict.
    std::map<std::string, std::vector<Round>> all;
    for (int round = 1; round <= rounds; ++round)
      for (const auto& w : workloads) {
        Round r;
        r.o = run_ours(screen.name, relay, host, host_pid, *id, w, seconds, dir / "host" / "capture.log");
        if (!r.o.measured) {
          std::printf("%-7s %2d | ours not measured (see above)\n", w.c_str(), round);
          std::fflush(stdout);
          continue;
        }
        for (Reference ref : kReferences)
          r.refs[ref] = run_reference(ref, screen.name, viewer_screen.name, dir, w, seconds);
        r.load = load_average();
        print_round(w, round, r);
        all[w].push_back(r);
      }
    print_summary(workloads, all);
    std::error_code ec;
    fs::remove_all(dir, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vnc_compare: %s\n", e.what());
    return 1;
  }
  return 0;
}
