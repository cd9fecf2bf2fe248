// In-meeting control between two real processes on a loopback od-relay: the
// controlled `ondara --meetfernsteuer` on the test display executes what the
// controller `ondara --meetfernsteuern` sends; the test is an X client there that
// records the clicks and keys.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#undef Status

#include <array>
#include <cstdio>
#include <functional>
#include <thread>

#include "base/files.hpp"
#include "tests/meet/child.hpp"
#include "tests/meet_rtc/netns.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/headless_host.hpp"
#include "tests/support/x11_clipboard_owner.hpp"

namespace {

using namespace std::chrono_literals;
using meettest::Child;
using meettest::field;
namespace fs = std::filesystem;

struct Home {
  testsupport::TempDir dir{"od-ctl-home"};
  explicit Home(const std::string& token = "") {
    if (!token.empty()) {
      fs::create_directories(dir.path / ".config/vantora");
      (void)base::write_file_atomic(dir.path / ".config/vantora/account.json",
                                    "{\"user\":\"alice\",\"token\":\"" + token + "\",\"synced\":0}");
    }
  }
};

// A window over the whole screen, red on the left and blue on the right, that takes the
// keyboard focus and records what arrives.
struct Recorder {
  Display* d = nullptr;
  Window w = 0;
  Recorder() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !(d = XOpenDisplay(name))) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask;
    const int s = DefaultScreen(d);
    w = XCreateWindow(d, RootWindow(d, s), 0, 0, DisplayWidth(d, s), DisplayHeight(d, s), 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XSetWindowBackground(d, w, 0xFF0000);
    const Window right = XCreateSimpleWindow(d, w, DisplayWidth(d, s) / 2, 0, DisplayWidth(d, s) / 2,
                                             DisplayHeight(d, s), 0, 0, 0x0000FF);
    XMapWindow(d, right);
    XMapRaised(d, w);
    XSync(d, False);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  ~Recorder() {
    if (d) {
      if (w) XDestroyWindow(d, w);
      XCloseDisplay(d);
    }
  }
  bool wait(XEvent& out, const std::function<bool(XEvent&)>& want, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d) > 0) {
        XNextEvent(d, &out);
        if (want(out)) return true;
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return false;
  }
  // The CLIPBOARD text of the display; `pressed` is set when a ButtonPress goes by meanwhile.
  std::string clipboard(bool& pressed) {
    const Atom clip = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
               prop = XInternAtom(d, "OD_TEST_CLIP", False);
    XConvertSelection(d, clip, utf8, prop, w, CurrentTime);
    XFlush(d);
    XEvent e;
    auto notify = [&](XEvent& x) {
      if (x.type == ButtonPress) pressed = true;
      return x.type == SelectionNotify;
    };
    if (!wait(e, notify, 2s) || e.xselection.property == None) return "";
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
    std::string s = data ? std::string(reinterpret_cast<char*>(data), n) : std::string();
    if (data) XFree(data);
    return s;
  }
  std::string typed(size_t n) {
    std::string s;
    XEvent e;
    while (s.size() < n && wait(e, [](XEvent& x) { return x.type == KeyPress; })) {
      char buf[8];
      KeySym ks;
      int len = XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
      s.append(buf, static_cast<size_t>(std::max(len, 0)));
    }
    return s;
  }
};

struct PrivateNetwork {
  std::string why = rtctest::enter_private_network();
};

class ControlWorld : public ::testing::Test {
 protected:
  PrivateNetwork net;  // first: the relay and the programs run inside it
  testsupport::TempDir ca_dir{"od-ctl-ca"};
  testing_relay::TestCa ca{ca_dir.path};
  testing_relay::RelayProcess relay{{"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token",
                                     "alice:tok-alice", "--media", "10.77.0.1:0"}};
  std::string base = "https://127.0.0.1:" + std::to_string(relay.port());

  void SetUp() override { ASSERT_TRUE(net.why.empty()) << net.why; }

  std::vector<std::string> environment(const Home& h, bool display = true) const {
    std::vector<std::string> env{"HOME=" + h.dir.path.string(), "VN_CONFIG=" + (h.dir.path / "cfg").string(),
                                 "VN_MEET=" + base, "VN_RELAY=" + relay.ws_url(),
                                 "SSL_CERT_FILE=" + ca.ca_cert.string(), "PATH=/usr/bin:/bin",
                                 std::string("VN_RTC_PROBE=") + rtctest::kNetnsProbe};
    if (const char* d = std::getenv("DISPLAY"); d && display) env.push_back(std::string("DISPLAY=") + d);
    return env;
  }
  std::unique_ptr<Child> ondara(const Home& h, std::vector<std::string> args, bool display = true) const {
    args.insert(args.begin(), ONDARA_BUILD_DIR "/ondara");
    return std::make_unique<Child>(std::move(args), environment(h, display));
  }

  // Anna creates a meeting as the controlled PC, Bert joins as controller and is granted.
  void start_pair(const Home& ha, const Home& hb, std::unique_ptr<Child>& a, std::unique_ptr<Child>& b,
                  std::optional<std::string>& created, std::optional<std::string>& granted) const {
    a = ondara(ha, {"--meetfernsteuer", "--create", "Demo", "--name", "Anna", "--number", "123456789"});
    created = a->wait_for("created ");
    ASSERT_TRUE(created) << "the controlled side did not create a meeting";
    ASSERT_TRUE(a->wait_for("welcome "));
    b = ondara(hb, {"--meetfernsteuern", "--join", field(*created, "id"), field(*created, "pass"), "--name",
                    "Bert"});
    granted = a->wait_for("granted ", 30s);
    ASSERT_TRUE(granted);
  }
};

TEST_F(ControlWorld, PointerTextAndRefusalsArriveThroughTheMeeting) {
  Recorder rec;
  ASSERT_TRUE(rec.d && rec.w) << "needs the test display";
  Home ha("tok-alice"), hb;
  std::unique_ptr<Child> a, b;
  std::optional<std::string> created, granted;
  ASSERT_NO_FATAL_FAILURE(start_pair(ha, hb, a, b, created, granted));
  EXPECT_EQ(field(*granted, "path"), "rtc");
  ASSERT_TRUE(b->wait_for("controlling ", 15s));
  auto ready = b->wait_for("ctl-event ", 15s);
  ASSERT_TRUE(ready);
  EXPECT_NE(ready->find("\"t\":\"ready\""), std::string::npos) << *ready;
  EXPECT_NE(ready->find("\"w\":1920"), std::string::npos) << *ready;

  // The screen track carries pictures of this display: red left, blue right, 1920 x 1080.
  std::optional<std::string> pic;
  for (int i = 0; i < 20 && (pic = b->wait_for("screen-picture ", 15s)); ++i) {
    auto rgb = [](const std::string& v) {
      std::array<int, 3> c{};
      std::sscanf(v.c_str(), "%d,%d,%d", &c[0], &c[1], &c[2]);
      return c;
    };
    const auto l = rgb(field(*pic, "left")), r = rgb(field(*pic, "right"));
    if (l[0] > 180 && l[1] < 80 && l[2] < 80 && r[2] > 180 && r[0] < 80 && r[1] < 80) break;
    pic.reset();
  }
  ASSERT_TRUE(pic) << "no picture of the display arrived";
  EXPECT_EQ(field(*pic, "size"), "1920x1080");

  // A text another X client puts on the clipboard there reaches the controller.
  {
    hosttest::TestOwner owner("vom Host kopiert");
    std::optional<std::string> clip;
    while ((clip = b->wait_for("ctl-event ", 15s)) && clip->find("\"Clipboard\"") == std::string::npos) {
    }
    ASSERT_TRUE(clip) << "no clipboard text arrived";
    EXPECT_NE(clip->find("\"text\":\"vom Host kopiert\""), std::string::npos) << *clip;
  }

  b->write_line("move 5000 5000");
  b->write_line("click");
  XEvent e;
  ASSERT_TRUE(rec.wait(e, [](XEvent& x) { return x.type == ButtonPress; }));
  EXPECT_EQ(e.xbutton.button, 1u);
  EXPECT_EQ(e.xbutton.x_root, 960);
  EXPECT_EQ(e.xbutton.y_root, 540);
  XSetInputFocus(rec.d, rec.w, RevertToParent, CurrentTime);
  XSync(rec.d, False);
  b->write_line("text abc");
  EXPECT_EQ(rec.typed(3), "abc");

  // Ctrl+Alt+Del is answered and nothing is injected.
  b->write_line("special 1");
  auto status = b->wait_for("ctl-event ", 15s);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Strg+Alt+Entf geht nur"), std::string::npos) << *status;
  EXPECT_FALSE(rec.wait(e, [](XEvent& x) { return x.type == KeyPress; }, 500ms));

  // The host bar's pause releases the held button and lets only the clipboard through.
  b->write_line("down 0");
  ASSERT_TRUE(rec.wait(e, [](XEvent& x) { return x.type == ButtonPress; }));
  a->write_line("pause on");
  ASSERT_TRUE(a->wait_for("pause on"));
  ASSERT_TRUE(rec.wait(e, [](XEvent& x) { return x.type == ButtonRelease; })) << "the held button stayed down";
  b->write_line("click");
  b->write_line("clip vom Controller");
  bool pressed = false;
  const auto clip_end = std::chrono::steady_clock::now() + 15s;
  while (rec.clipboard(pressed) != "vom Controller" && std::chrono::steady_clock::now() < clip_end)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.clipboard(pressed), "vom Controller") << "the clipboard did not pass the pause";
  EXPECT_FALSE(pressed) << "a click passed the pause";
  EXPECT_FALSE(rec.wait(e, [](XEvent& x) { return x.type == ButtonPress; }, 300ms));
  a->write_line("pause off");
  ASSERT_TRUE(a->wait_for("pause off"));
  b->write_line("click");
  ASSERT_TRUE(rec.wait(e, [](XEvent& x) { return x.type == ButtonPress; })) << "no input after the pause";

  // "bye" (with its revoke) ends the control on the controlled side.
  b->write_line("bye");
  auto ended = a->wait_for("control ended ", 15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(field(*ended, "peer"), field(*granted, "peer"));
  b->write_line("raw {\"t\":\"MouseButton\",\"button\":0,\"down\":true}");
  EXPECT_TRUE(b->wait_for("not controlling: ", 15s)) << "the controller stopped too";
}

// The refusal lines the controlled side wrote to its capture log.
std::vector<std::string> refusals(const Home& h) {
  std::vector<std::string> out;
  auto text = base::read_file(h.dir.path / "cfg" / "capture.log");
  if (!text) return out;
  const std::string& all = *text;
  for (size_t at = 0, nl; at < all.size(); at = nl + 1) {
    nl = all.find('\n', at);
    if (nl == std::string::npos) nl = all.size();
    auto line = all.substr(at, nl - at);
    if (line.find("meeting control: event from participant") != std::string::npos) out.push_back(line);
  }
  return out;
}

// A second controller takes over; the first one's events are then refused, logged
// only a few times, and only the new holder's input arrives.
TEST_F(ControlWorld, ThirdParticipantIsRefusedAfterTheGrantMovesOn) {
  Recorder rec;
  ASSERT_TRUE(rec.d && rec.w) << "needs the test display";
  Home ha("tok-alice"), hb, hc;
  std::unique_ptr<Child> a, b;
  std::optional<std::string> created, first;
  ASSERT_NO_FATAL_FAILURE(start_pair(ha, hb, a, b, created, first));
  auto controlling = b->wait_for("controlling ", 15s);
  ASSERT_TRUE(controlling);
  const std::string host = field(*controlling, "peer"), bert = field(*first, "peer");

  auto c = ondara(hc, {"--meetfernsteuern", "--join", field(*created, "id"), field(*created, "pass"), "--name",
                       "Carl", "--peer", host});
  auto second = a->wait_for("granted ", 30s);
  ASSERT_TRUE(second);
  const std::string carl = field(*second, "peer");
  ASSERT_NE(carl, bert);
  EXPECT_EQ(field(*second, "path"), "rtc");
  ASSERT_TRUE(c->wait_for("controlling ", 15s));

  // Bert, no longer the holder, keeps sending: a move to the top right corner and clicks.
  b->write_line("to " + host + " {\"t\":\"MouseMove\",\"x\":10000,\"y\":0}");
  for (int i = 0; i < 4; ++i) {
    b->write_line("to " + host + " {\"t\":\"MouseButton\",\"button\":0,\"down\":true}");
    b->write_line("to " + host + " {\"t\":\"MouseButton\",\"button\":0,\"down\":false}");
  }
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (refusals(ha).size() < 5 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  auto lines = refusals(ha);
  ASSERT_EQ(lines.size(), 5u) << "the refusals were not logged";
  EXPECT_NE(lines[0].find("participant " + bert + " refused (allowed: " + carl + ")"), std::string::npos)
      << lines[0];

  c->write_line("move 2500 2500");
  c->write_line("click");
  XEvent e;
  ASSERT_TRUE(rec.wait(e, [](XEvent& x) { return x.type == ButtonPress; }));
  EXPECT_EQ(e.xbutton.x_root, 480) << "a refused click arrived";
  EXPECT_EQ(e.xbutton.y_root, 270);
  EXPECT_EQ(refusals(ha).size(), 5u) << "more refusals logged than allowed";
}

// The viewer path between real processes: Anna's meeting process has no display, so her
// screen share cannot start and her grant hands Bert the number of her PC's host and a
// one-time ticket. Bert's remote session to that host is admitted although the host asks
// before every password session, and Anna ending the grant in the meeting process ends the
// session in the host process through control_end.json.
TEST_F(ControlWorld, TheViewerPathOpensARemoteSessionWithoutAPromptAndEndingTheGrantEndsIt) {
  Home ha("tok-alice"), hb;
  fs::create_directories(ha.dir.path / "cfg");
  ASSERT_TRUE(base::write_file_atomic(ha.dir.path / "cfg" / "consent.json",
                                      R"({"consent":"ask","indicator":true,"source":"local","set_at":0,"set_by":"test"})"));
  auto host_env = environment(ha);
  host_env.push_back("VN_PASSWORD=nicht-bekannt");
  testsupport::HeadlessHost host(ONDARA_BUILD_DIR "/ondara", host_env);
  auto number = host.id(30s);
  ASSERT_TRUE(number) << "the host did not register";

  auto a = ondara(ha, {"--meetfernsteuer", "--create", "Demo", "--name", "Anna", "--number", *number}, false);
  auto created = a->wait_for("created ");
  ASSERT_TRUE(created);
  ASSERT_TRUE(a->wait_for("welcome "));
  auto b = ondara(hb, {"--meetfernsteuern", "--join", field(*created, "id"), field(*created, "pass"), "--name", "Bert"});
  auto granted = a->wait_for("granted ", 30s);
  ASSERT_TRUE(granted);
  EXPECT_EQ(field(*granted, "path"), "viewer");
  auto viewer = b->wait_for("viewer ", 15s);
  ASSERT_TRUE(viewer);
  EXPECT_EQ(field(*viewer, "vnid"), *number);
  EXPECT_EQ(field(*viewer, "ticket"), "ok");
  ASSERT_TRUE(b->wait_for("session admitted", 30s)) << "the host did not admit the ticket's session";
  auto log = base::read_file(ha.dir.path / "cfg" / "capture.log").value_or("");
  EXPECT_NE(log.find("auth: one-time code from a meeting accepted"), std::string::npos) << log;

  // Anna's meeting process ends her grants: the session runs in the host process, so the
  // meeting process writes control_end.json and the host ends the session.
  a->close_input();
  std::string a_out;
  while (auto l = a->line(5s)) a_out += *l + "\n";
  ASSERT_TRUE(b->wait_for("session ended", 30s)) << "Anna: " << a_out
      << "the remote session went on after the grant ended; control_end.json: "
      << base::read_file(ha.dir.path / "cfg" / "control_end.json").value_or("(none)") << "; Anna's PC log:\n"
      << base::read_file(ha.dir.path / "cfg" / "capture.log").value_or("");
  log = base::read_file(ha.dir.path / "cfg" / "capture.log").value_or("");
  EXPECT_NE(log.find("session ended from the meeting window (grant taken back)"), std::string::npos) << log;
}

// Without a display and without an own PC number nothing can be granted: the status line
// the meeting window would show comes as a line of its own, and Bert hears a refusal.
TEST_F(ControlWorld, WithoutAnOwnNumberTheStatusLineIsPrinted) {
  Home ha("tok-alice"), hb;
  auto a = ondara(ha, {"--meetfernsteuer", "--create", "Demo", "--name", "Anna"}, false);
  auto created = a->wait_for("created ");
  ASSERT_TRUE(created);
  auto welcome = a->wait_for("welcome ");
  ASSERT_TRUE(welcome);
  auto b = ondara(hb, {"--meetfernsteuern", "--join", field(*created, "id"), field(*created, "pass"), "--name", "Bert",
                       "--peer", field(*welcome, "you")});
  std::string seen;
  bool status = false;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!status && std::chrono::steady_clock::now() < until)
    if (auto l = a->line(1s)) {
      seen += *l + "\n";
      // The text as the window shows it, with the product name put in.
      status = *l == "status Keine Brenvik Remote-Nummer - Steuerung nicht freigebbar";
    }
  EXPECT_TRUE(status) << seen;
  // The controlled side's own line says what it answered.
  EXPECT_NE(seen.find("refused peer="), std::string::npos) << seen;
  EXPECT_EQ(seen.find("granted peer="), std::string::npos) << seen;
  EXPECT_TRUE(b->wait_for("refused by=", 15s));
}

}  // namespace
