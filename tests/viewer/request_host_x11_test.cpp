// An attended host asks in its main window when its own prompt process gives no
// answer: od-relay, an `ondara` main window as the host (asking, no VN_AUTOCONFIRM),
// `ondara --connect` as the viewer, and XTest clicks into the host's request window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/i18n.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/child_process.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_relay::make_temp_dir;
using testing_relay::RelayProcess;

const std::string kPassword = "frag mich 4";

template <class F>
bool wait_for(F f, std::chrono::milliseconds limit = 15000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(30ms);
  }
  return f();
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Rect&) const = default;
};

// One `ondara` process in a folder of its own; ended with the test, with what it started.
class Ondara {
 public:
  Ondara(const fs::path& dir, const std::string& relay, std::vector<std::string> args,
         std::vector<std::string> extra_env) : dir_(dir) {
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> env = {"VN_RELAY=" + relay,
                                    "VN_ALLOW_INSECURE_RELAY=1",
                                    "VN_CONFIG=" + dir.string(),
                                    "HOME=" + dir.string(),
                                    "VN_REGISTRY_ROOT=" + (dir / "registry").string(),
                                    "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                    "PATH=/usr/bin:/bin",
                                    "LIBGL_ALWAYS_SOFTWARE=1",
                                    std::string("DISPLAY=") + (display ? display : ":0")};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), ONDARA_BUILD_DIR "/ondara");
    pid_ = testsupport::exec_child(args, env, (dir / "out.txt").string(), (dir / "out.txt").string());
  }
  ~Ondara() { testsupport::end_child(pid_); }
  Ondara(const Ondara&) = delete;
  Ondara& operator=(const Ondara&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(dir_ / "out.txt"); }
  std::string log() const { return slurp(dir_ / "capture.log"); }
  std::optional<Rect> item(const std::string& name) const {
    std::istringstream in(slurp(dir_ / "items.txt"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::string n;
      Rect r;
      if (std::getline(l, n, '\t') && n == name && (l >> r.x0 >> r.y0 >> r.x1 >> r.y1)) return r;
    }
    return std::nullopt;
  }
  // The own ID the start page shows, as digits.
  std::optional<std::string> shown_id() const {
    std::istringstream in(slurp(dir_ / "items.txt"));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("own_id:")) continue;
      std::string digits;
      for (char c : line.substr(7, line.find('\t') - 7)) {
        if (c >= '0' && c <= '9') digits += c;
      }
      if (digits.size() >= 9) return digits;
    }
    return std::nullopt;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Pid of a live process whose parent is `parent` and whose second argument is `arg`.
std::optional<pid_t> child_with_arg(pid_t parent, const std::string& arg) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == "Z") continue;
    std::string cmd = slurp(e.path() / "cmdline");
    auto nul = cmd.find('\0');
    if (nul != std::string::npos && cmd.compare(nul + 1, arg.size() + 1, arg + '\0') == 0) return pid_t(std::stol(name));
  }
  return std::nullopt;
}

// How the prompt process fails, and what the person then answers in the main window.
struct Case {
  const char* name;
  bool request_unwritable;  // the request file cannot be written, so no prompt starts; else the prompt is killed
  bool hidden;              // the host runs in the tray, its main window not shown
  const char* button;       // the request window's item
  const char* host_line;    // what the host logs for the decision
  bool admitted;            // the viewer gets the picture, else it is told of the decline
};

const Case kCases[] = {
    {"KilledPromptAllow", false, false, "request.allow", "auth: confirmed at the PC\n", true},
    {"KilledPromptDecline", false, false, "request.decline", "auth: declined at the PC\n", false},
    {"NoPromptAllow", true, false, "request.allow", "auth: confirmed at the PC\n", true},
    {"HiddenWindowComesUp", false, true, "request.allow", "auth: confirmed at the PC\n", true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AttendedHostX11 : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
    int ev, er, maj, min;
    ASSERT_TRUE(XTestQueryExtension(dpy_, &ev, &er, &maj, &min)) << "the X server has no XTEST";
    dir_ = make_temp_dir("attended");
    relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--insecure"});
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    relay_.reset();
    if (dpy_) XCloseDisplay(dpy_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start_host(bool request_unwritable, bool hidden) {
    fs::path cfg = dir_ / "host";
    fs::create_directories(cfg);
    // A folder where the request file goes: writing it fails.
    if (request_unwritable) fs::create_directories(cfg / "consent-request.json");
    std::ofstream(cfg / "consent.json")
        << R"({"consent":"ask","indicator":false,"source":"local","set_at":0,"set_by":"test"})";
    host_ = std::make_unique<Ondara>(cfg, relay_->ws_url(), hidden ? std::vector<std::string>{"--tray"} : std::vector<std::string>{},
                                     std::vector<std::string>{"VN_PASSWORD=" + kPassword, "VN_TESTHOST=1",
                                                              "VN_UI_ITEMS=" + (cfg / "items.txt").string()});
  }
  void start_viewer(const std::string& id) {
    viewer_ = std::make_unique<Ondara>(dir_ / "viewer", relay_->ws_url(),
                                       std::vector<std::string>{"--connect", id, kPassword}, std::vector<std::string>{});
  }

  // The host's main window (by _NET_WM_PID), 0 while there is none.
  Window main_window() {
    Atom pid_atom = XInternAtom(dpy_, "_NET_WM_PID", False);
    Window root = DefaultRootWindow(dpy_), parent, *kids = nullptr, found = 0;
    unsigned n = 0;
    if (!XQueryTree(dpy_, root, &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      Atom type;
      int format;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XWindowAttributes a;
      if (XGetWindowProperty(dpy_, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                             &data) == Success &&
          data && count == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == host_->pid() &&
          XGetWindowAttributes(dpy_, kids[i], &a) && a.map_state == IsViewable)
        found = kids[i];
      if (data) XFree(data);
    }
    if (kids) XFree(kids);
    return found;
  }

  // Clicks the item once its place has stayed the same over two rewrites of the list.
  bool click_item(Window w, const std::string& name) {
    std::optional<Rect> r;
    if (!wait_for([&] { return (r = host_->item(name)).has_value(); })) return false;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(700ms);
      auto again = host_->item(name);
      if (!again) return false;
      if (*again == *r) break;
      r = again;
    }
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), (r->x0 + r->x1) / 2, (r->y0 + r->y1) / 2, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy_, -1, rx, ry, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(150ms);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(80ms);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
    return true;
  }

  Display* dpy_ = nullptr;
  fs::path dir_;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<Ondara> host_, viewer_;
};

TEST_P(AttendedHostX11, APromptGivingNoAnswerLeavesTheRequestToTheMainWindow) {
  const Case& c = GetParam();
  start_host(c.request_unwritable, c.hidden);
  std::optional<std::string> id;
  ASSERT_TRUE(wait_for([&] { return (id = host_->shown_id()).has_value(); }, 20000ms))
      << "the host's main window shows no ID\n" << host_->out() << host_->log();
  Window w = 0;
  if (c.hidden) {
    std::this_thread::sleep_for(1000ms);
    ASSERT_EQ(main_window(), 0u) << "the tray start shows its main window";
  } else {
    ASSERT_TRUE(wait_for([&] { return (w = main_window()) != 0; })) << "the host's main window is not mapped";
  }
  start_viewer(*id);

  if (c.request_unwritable) {
    ASSERT_TRUE(wait_for([&] {
      return std::regex_search(host_->log(),
                               std::regex("auth: confirmation dialog not started \\(.+\\) - asking in the main window\n"));
    })) << host_->log();
    EXPECT_FALSE(child_with_arg(host_->pid(), "--consent-prompt"));
  } else {
    std::optional<pid_t> prompt;
    ASSERT_TRUE(wait_for([&] { return (prompt = child_with_arg(host_->pid(), "--consent-prompt")).has_value(); }))
        << "the host started no prompt process\n" << host_->log();
    // While the prompt process shows the request, the main window leaves it alone.
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(host_->item(c.button)) << "the request window is drawn while the prompt shows the request";
    ASSERT_EQ(kill(*prompt, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] {
      return host_->log().find("auth: confirmation dialog ended without answer (None) - asking in the main window\n") !=
             std::string::npos;
    })) << host_->log();
  }
  // The main window comes up for the request.
  ASSERT_TRUE(wait_for([&] { return (w = main_window()) != 0; })) << "the host's main window is not shown";
  ASSERT_TRUE(click_item(w, c.button)) << "the main window shows no request window\n" << host_->log();
  EXPECT_TRUE(wait_for([&] { return host_->log().find(c.host_line) != std::string::npos; })) << host_->log();
  const std::string viewer_text = c.admitted ? "Bild " : std::string(i18n::tr("viewer.err.declined"));
  EXPECT_TRUE(wait_for([&] { return viewer_->out().find(viewer_text) != std::string::npos; }))
      << "viewer:\n" << viewer_->out() << "\nhost:\n" << host_->log();
  // The answered request leaves the window.
  EXPECT_TRUE(wait_for([&] { return !host_->item(c.button); }, 5000ms));
}

INSTANTIATE_TEST_SUITE_P(Answers, AttendedHostX11, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
