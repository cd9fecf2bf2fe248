// The diagnostic modes on a display of their own (Xvfb split into two RandR monitors):
// the real program's lines, report files and exit codes; --status against an agent
// registered with od-relay; --inputtest against a headless host, its events heard on
// the host's display through XInput2.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "app/instance_guard.hpp"
#include "host/published.hpp"
#include "tests/diag/ondara_run.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/headless_host.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace {

using namespace diagtest;

// Width and height from a PNG's header; none when it is not a PNG.
std::optional<std::pair<uint32_t, uint32_t>> png_size(const fs::path& p) {
  // The 24 bytes are the 8 of the signature, 4 of chunk length, 4 of chunk type and 4 each for
  // width and height. The compare gets its length of 8 explicitly, and shorter or foreign files,
  // an empty one included, give none.
  std::string s = ondara_child::slurp(p);
  if (s.size() < 24 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  // PNG stores numbers with the high byte first. Each char goes through uint8_t before it is
  // widened, since a signed char of 0x80 or more would otherwise fill the upper bits with ones.
  // The bytes 00 00 07 80 give 7 * 256 + 128 = 1920.
  auto be = [&](size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
  };
  return std::pair{be(16), be(20)};
}

// gtest builds this fixture anew for each test, so each has its own Xvfb and its own folder. If
// Xvfb or xrandr cannot be run, the display's constructor throws and the test fails before its
// body starts.
class DiagModesX11 : public ::testing::Test {
 protected:
  TwoMonitorDisplay display_;
  ondara_child::Home home_;
  fs::path cfg() const { return home_.dir / "cfg"; }
};

TEST_F(DiagModesX11, MonitorsListsEachRandrMonitorWithItsSize) {
  Ran r = run(home_, {"--monitors"}, display_.name());
  ASSERT_EQ(r.code, 0) << r.err;
  // RandR's primary, on the right, comes first and is the only one marked, as the host's
  // Monitors message has it.
  EXPECT_TRUE(r.out.starts_with("0: od-rechts 960x1080 primaer\n")) << r.out;
  // The number before od-links is left open, and the line end right after the size shows that this
  // monitor carries no mark.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)[0-9]+: od-links 960x1080\n"))) << r.out;
  // The first and the last place of the word are the same, so it occurs once. That it occurs at
  // all is settled by the check of the first line.
  EXPECT_EQ(r.out.find("primaer"), r.out.rfind("primaer")) << r.out;
}

TEST_F(DiagModesX11, ScreenshotOfTheScreenOrOfANamedMonitorAndItsBadArguments) {
  Ran whole = run(home_, {"--schirmshot"}, display_.name(), "ws://127.0.0.1:9/vn/ws", 60s, "whole");
  ASSERT_EQ(whole.code, 0) << whole.err;
  // Without arguments the whole screen is taken, both monitors side by side (960 + 960 = 1920),
  // into a fixed name in the configuration folder.
  EXPECT_EQ(whole.out, (cfg() / "schirmshot.png").string() + " 1920x1080\n");
  EXPECT_EQ(png_size(cfg() / "schirmshot.png"), (std::pair<uint32_t, uint32_t>{1920, 1080}));

  fs::path file = home_.dir / "rechts.png";
  Ran right = run(home_, {"--schirmshot", "od-rechts", file.string()}, display_.name(), "ws://127.0.0.1:9/vn/ws", 60s,
                  "right");
  ASSERT_EQ(right.code, 0) << right.err;
  EXPECT_EQ(right.out, file.string() + " 960x1080\n");
  EXPECT_EQ(png_size(file), (std::pair<uint32_t, uint32_t>{960, 1080}));

  // By its number from --monitors, too.
  Ran list = run(home_, {"--monitors"}, display_.name(), "ws://127.0.0.1:9/vn/ws", 60s, "list");
  std::smatch m;
  // The number is read from the listing instead of being written down here. Group 2 holds it,
  // group 1 being the line start; the match points into list.out, which has to stay alive and
  // unchanged while m is used.
  ASSERT_TRUE(std::regex_search(list.out, m, std::regex("(^|\n)([0-9]+): od-rechts "))) << list.out;
  fs::path by_number = home_.dir / "nummer.png";
  Ran numbered = run(home_, {"--schirmshot", m[2].str(), by_number.string()}, display_.name(),
                     "ws://127.0.0.1:9/vn/ws", 60s, "numbered");
  ASSERT_EQ(numbered.code, 0) << numbered.err;
  // Nothing draws on this display between the two runs, so the same monitor has to give the same
  // bytes.
  EXPECT_EQ(ondara_child::slurp(by_number), ondara_child::slurp(file)) << "not the same monitor as by name";

  // The folder fehlt is never made, so saving has to fail; the last check of the test makes sure
  // the program did not create it on the way.
  fs::path nowhere = home_.dir / "fehlt" / "x.png";
  struct Bad {
    std::vector<std::string> args;
    std::string err_start;
  };
  for (const Bad& b : {Bad{{"--schirmshot", "od-mitte"}, "Monitor nicht gefunden: od-mitte"},
                       Bad{{"--schirmshot", "7"}, "Monitor nicht gefunden: 7"},
                       Bad{{"--schirmshot", "od-links", nowhere.string()}, "nicht gespeichert: " + nowhere.string()}}) {
    Ran r = run(home_, b.args, display_.name(), "ws://127.0.0.1:9/vn/ws", 60s, "bad");
    EXPECT_EQ(r.code, 1) << b.args[1];
    // Compares the beginning alone, so the program may add a reason or a list after it.
    EXPECT_TRUE(r.err.starts_with(b.err_start)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

TEST_F(DiagModesX11, CaptureTestRunsEveryBackendAndFindsItsDrawnChange) {
  Ran r = run(home_, {"--captest"}, display_.name());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Each backend needs two lines: its statistics with at least one new frame (the count may not
  // start with 0), and the change it found. A dot in these patterns does not match a newline, so
  // the second text has to stand on one line with the backend's name.
  for (const char* backend : {"dxgi", "screenshot", "gdi"}) {
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(std::string("(^|\n)") + backend +
                          R"(: [0-9]+x[0-9]+, [0-9]+ Bilder in [0-9.]+ s \([1-9][0-9]* neu, [0-9]+ unveraendert\), [0-9.]+ ms pro Bild\n)")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\n") + backend + ": Aenderung .* gefunden nach")))
        << r.out;
  }
  EXPECT_TRUE(r.out.ends_with("captest: ok\n"));
  EXPECT_EQ(ondara_child::slurp(cfg() / "captest.txt"), r.out);
}

TEST_F(DiagModesX11, DeltaTestFindsTheDrawnAndTheSyntheticChanges) {
  Ran r = run(home_, {"--deltatest"}, display_.name());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FEHLER"), std::string::npos) << r.out;
  // One of the three drawn changes is enough for this pattern; the search for FEHLER above covers
  // the whole output.
  EXPECT_EQ(std::regex_search(r.out, std::regex("gezeichnet [123]: .* gefunden nach")), true) << r.out;
  EXPECT_TRUE(r.out.ends_with("deltatest: ok\n")) << r.out;
  EXPECT_EQ(ondara_child::slurp(cfg() / "deltatest.txt"), r.out);
}

TEST_F(DiagModesX11, VideoTestCarriesTheScreenThroughEncoderQueueAndDecoder) {
  Ran r = run(home_, {"--videotest"}, display_.name());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The last number may not start with 0, so at least one frame came out at the far end. The
  // earlier counters may have any value.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(videotest: [0-9.]+ s, [0-9]+ aufgenommen, [0-9]+ geaendert, [0-9]+ kodiert, [1-9][0-9]* gezeigt)")))
      << r.out;
  EXPECT_TRUE(r.out.find("gezeichnete Farbe angekommen") != std::string::npos) << r.out;
  EXPECT_EQ(ondara_child::slurp(cfg() / "videotest.txt"), r.out);
}

TEST_F(DiagModesX11, UiTestDrawsEveryPageAndMeetingSceneWithDemoDataAndSyntheticInput) {
  Ran r = run(home_, {"--uitest"}, display_.name());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::string want =
      "Seite Start: 12 Bilder\nSeite Geraete: 12 Bilder\nSeite Freunde: 12 Bilder\nSeite Meetings: 12 Bilder\n"
      "Seite Einstellungen: 12 Bilder\n";
  // Scenes 0 to 14 make 15 lines after the five pages. The output is compared as a whole, so a
  // page or scene added to the program, or another order, needs this text changed too.
  for (int n = 0; n <= 14; ++n) want += "Szene " + std::to_string(n) + ": 12 Bilder\n";
  EXPECT_EQ(r.out, want + "uitest: ok\n");
  // Without a display there is no window, and the test says so.
  ondara_child::Home other;
  // Runs in a second folder, away from what the run with a display left in the first.
  Ran none = run(other, {"--uitest"}, std::nullopt);
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.out.starts_with("uitest: kein Fenster")) << none.out;
}

TEST_F(DiagModesX11, StatusShowsTheAgentsIdAndNeverThePassword) {
  testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  testing_relay::RelayProcess relay({"--insecure"});
  const std::string password = "status pw 31";
  // The agent runs with the device password of its folder; set one we know.
  std::ofstream(home_.dir / "pw.txt") << password;
  // The stream above is a temporary and is closed at the end of its statement, so the password is
  // on disk before this run is given the file.
  Ran set = run(home_, {"--new-password", (home_.dir / "pw.txt").string()}, std::nullopt);
  ASSERT_EQ(set.code, 0) << set.err;

  // The counterpart to the later run: with no agent started yet, the ID is shown as a dash.
  Ran before = run(home_, {"--status"}, std::nullopt, relay.ws_url(), 60s, "before");
  ASSERT_EQ(before.code, 0);
  EXPECT_TRUE(before.out.find("\nID: - ") != std::string::npos) << before.out;

  ondara_child::Options o;
  o.args = {"--tray", "--agent"};
  o.display = display_.name();
  o.relay_url = relay.ws_url();
  o.out_name = "agent";
  // Declared after the relay and therefore ended before it when the test leaves, also when an
  // ASSERT returns early.
  ondara_child::Child agent(home_, o);
  // Published::load() below runs in the test process itself and takes no path, so these variables
  // point this process at the agent's folders.
  testing_relay::ScopedEnv config("VN_CONFIG", cfg().c_str());
  testing_relay::ScopedEnv home("HOME", home_.dir.c_str());
  testing_relay::ScopedEnv appdata("APPDATA", (home_.dir / "appdata").c_str());
  testing_relay::ScopedEnv programdata("ProgramData", (home_.dir / "programdata").c_str());
  std::optional<hostside::Published> got;
  // Waits for an ID and not just for the state, because a state without an ID can be loaded before
  // the relay has given the agent one.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    got = hostside::Published::load();
    if (got && !got->id.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(got && !got->id.empty()) << "no state.json from the agent: " << agent.err();
  // Shows that the agent really runs with the password set above. Without this, the searches for
  // it at the end would pass just as well for an agent that used another one.
  EXPECT_EQ(got->password, password);

  Ran r = run(home_, {"--status"}, std::nullopt, relay.ws_url(), 60s, "status");
  ASSERT_EQ(r.code, 0) << r.err;
  // Anchored at both ends, so an added, missing or reordered line fails. The age in seconds is
  // open but has to be marked aktuell, and the ID has to be the one the agent published.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^Ondara [0-9.]+\nKonfiguration: " + cfg().string() + "\nID: " + got->id +
                        "\nStand: vor [0-9]+ s \\(aktuell\\)\nSitzung: keine\nVerbindungen: [a-z]+\n"
                        "Dienst: nicht installiert\nAutostart: (an|aus)\nOrganisation: keine\n$")))
      << r.out;
  EXPECT_EQ(r.out.find(password), std::string::npos);
  EXPECT_EQ(r.err.find(password), std::string::npos);
}

// Events of the whole display as XInput2 raw events, with the pointer position after each motion.
class InputListener {
 public:
  // Opens a connection of its own and selects the events before the thread starts. From then on
  // the thread alone uses dpy_ until the destructor has joined it, so no two threads are in Xlib
  // on this connection at once.
  explicit InputListener(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("cannot open " + display);
    int op = 0, ev = 0, err = 0, major = 2, minor = 0;
    // The XInput2 version has to be agreed before other requests of that extension. The major
    // opcode is kept because the loop needs it to tell this extension's generic events from those
    // of others.
    if (!XQueryExtension(dpy_, "XInputExtension", &op, &ev, &err) || XIQueryVersion(dpy_, &major, &minor) != Success)
      throw std::runtime_error("no XInput2 on " + display);
    opcode_ = op;
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawMotion);
    XISetMask(mask, XI_RawButtonPress);
    XISetMask(mask, XI_RawButtonRelease);
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    // Listens to the master devices; with XIAllDevices the same input would be reported for the
    // slave device and again for its master. Raw events are selected on the root window, which is
    // where the server delivers them.
    XIEventMask m{XIAllMasterDevices, sizeof mask, mask};
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &m, 1);
    // Waits until the server has handled the selection, so input made after the constructor
    // returns is not missed.
    XSync(dpy_, False);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  // The order matters: the loop uses the connection, so it has to be over before the display is
  // closed. Left to itself, the jthread would stop only after this body, on a closed display.
  ~InputListener() {
    thread_.request_stop();
    thread_.join();
    XCloseDisplay(dpy_);
  }
  // Hands out a copy, since the thread may append to the list while the caller reads.
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  // Drops an event equal to the one just before it, so several motions reported at one position
  // become a single entry. A click keeps both entries, as "B1+" and "B1-" differ.
  void add(std::string e) {
    std::lock_guard lk(mu_);
    if (events_.empty() || events_.back() != e) events_.push_back(std::move(e));
  }
  // Empties the queue, then sleeps briefly instead of blocking in XNextEvent; a blocked call would
  // not notice the stop request, and the destructor would hang in join.
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        // XGetEventData comes last in the condition, so continue is taken when no data was fetched
        // and there is nothing to free. Past this point XFreeEventData has to be reached.
        if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode_ || !XGetEventData(dpy_, &e.xcookie))
          continue;
        auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
        switch (e.xcookie.evtype) {
          case XI_RawMotion: {
            // A raw motion carries the device's values and not a place on the screen, so the
            // pointer is asked for. The answer holds for the moment of the question, which may be
            // slightly later than the event.
            Window r, c;
            int rx = 0, ry = 0, wx, wy;
            unsigned mask;
            XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &c, &rx, &ry, &wx, &wy, &mask);
            add("M " + std::to_string(rx) + "," + std::to_string(ry));
            break;
          }
          case XI_RawButtonPress: add("B" + std::to_string(raw->detail) + "+"); break;
          case XI_RawButtonRelease: add("B" + std::to_string(raw->detail) + "-"); break;
          case XI_RawKeyPress:
          case XI_RawKeyRelease: {
            // Group 0 and level 0 give the name of the key without modifiers, such as "o" or
            // "Return". A keycode with no symbol has no name and is noted as "?".
            KeySym ks = XkbKeycodeToKeysym(dpy_, KeyCode(raw->detail), 0, 0);
            const char* name = XKeysymToString(ks);
            add(std::string("K ") + (name ? name : "?") + (e.xcookie.evtype == XI_RawKeyPress ? "+" : "-"));
            break;
          }
        }
        XFreeEventData(dpy_, &e.xcookie);
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  Display* dpy_ = nullptr;
  int opcode_ = 0;
  // Guards events_, which the thread fills and the test reads.
  std::mutex mu_;
  std::vector<std::string> events_;
  std::jthread thread_;
};

TEST_F(DiagModesX11, InputTestEventsArriveOnTheHostDisplayInOrder) {
  testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  testing_relay::RelayProcess relay({"--insecure"});
  const std::string password = "eingabe 55";
  // The host gets a folder apart from home_, so the two programs share no configuration and meet
  // through the relay.
  ondara_child::Home host_home;
  fs::create_directories(host_home.dir / "cfg");
  testsupport::HeadlessHost host(ONDARA_BUILD_DIR "/ondara",
                                 {"VN_RELAY=" + relay.ws_url(), "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=" + password,
                                  "VN_AUTOCONFIRM=1", "VN_CONFIG=" + (host_home.dir / "cfg").string(),
                                  "HOME=" + host_home.dir.string(), "XDG_RUNTIME_DIR=" + (host_home.dir / "run").string(),
                                  "VN_REGISTRY_ROOT=" + (host_home.dir / "registry").string(), "PATH=/usr/bin:/bin",
                                  "DISPLAY=" + display_.name()});
  auto id = host.id(30s);
  ASSERT_TRUE(id) << "no ID line from the headless host";
  // Created when the host is already up, but before the script is sent, so the first step cannot
  // slip past.
  InputListener listener(display_.name());

  // Gets no display of its own: what the listener hears comes from the host's side.
  Ran r = run(home_, {"--inputtest", *id, password}, std::nullopt, relay.ws_url(), 90s);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The steps use a scale where 10000 is the full width or height. 2000,2000 is a fifth of each:
  // 960 + 0.2 * 960 = 1152 and 0.2 * 1080 = 216, the first motion expected below.
  EXPECT_TRUE(r.out.find("Schritt 1: Maus nach 2000,2000\n") != std::string::npos) << r.out;
  EXPECT_TRUE(r.out.find("Schritt 17: Eingabetaste losgelassen\n") != std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Eingabetest: 17 Schritte gesendet\n")) << r.out;

  // The script's events, in order, among whatever else the display saw. The host shares its
  // first monitor, the primary (od-rechts, 960x1080 at 960,0), so the pointer lands in its coordinates.
  const std::vector<std::string> want = {"M 1152,216", "M 1728,324", "M 1440,540", "B1+", "B1-", "B3+", "B3-",
                                         "B2+", "B2-", "B4+", "B4-", "B5+", "B5-", "K o+", "K o-", "K d+", "K d-",
                                         "K Return+", "K Return-"};
  // Positions may be off by up to 2 in each direction, so "M 1151,217" passes for "M 1152,216".
  // sscanf returns 2 for motions alone; buttons and keys, and a motion against something else,
  // have to be equal as text.
  auto matches = [](const std::string& seen, const std::string& wanted) {
    int sx, sy, wx, wy;
    if (std::sscanf(seen.c_str(), "M %d,%d", &sx, &sy) == 2 && std::sscanf(wanted.c_str(), "M %d,%d", &wx, &wy) == 2)
      return std::abs(sx - wx) <= 2 && std::abs(sy - wy) <= 2;  // rounding of the scaled position
    return seen == wanted;
  };
  std::vector<std::string> seen;
  // Counts how many of the wanted events have been found in order, and is the index of the next
  // one as well.
  size_t at = 0;
  // Keeps looking for up to 10 s, because the client can be done before the last events have
  // reached the listener.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && at < want.size();) {
    seen = listener.events();
    // Starts over on each pass, as seen is the whole list again. An event that does not fit is
    // passed over: after "M 1152,216" a stray "M 5,5" leaves at on 1, still waiting for "M
    // 1728,324".
    at = 0;
    for (const auto& e : seen)
      if (at < want.size() && matches(e, want[at])) ++at;
    std::this_thread::sleep_for(50ms);
  }
  std::string all;
  for (auto& e : seen) all += e + " | ";
  EXPECT_EQ(at, want.size()) << "stopped before " << (at < want.size() ? want[at] : "") << " in " << all;
}

// A stand-in relay address that only notes the request line of every connection and
// closes it: a process with a relay task of its own keeps knocking on /vn/ws.
class KnockCounter {
 public:
  // Binds to port 0, left so by the zeroed address, and asks the kernel afterwards which free port
  // it chose. The socket listens before the thread starts, so an early connection waits in the
  // backlog.
  KnockCounter() {
    // Close-on-exec, so the programs the test starts do not inherit the listening socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        // Waits at most 50 ms at a time, so a stop request is noticed soon even when nobody
        // connects.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string line;
        char ch;
        // Reads byte by byte up to the carriage return that ends the request line. 200 characters,
        // 2 s of silence or a closed connection end it too, so a silent client cannot hold the
        // thread for good.
        pollfd q{c, POLLIN, 0};
        while (line.size() < 200 && ::poll(&q, 1, 2000) > 0 && ::read(c, &ch, 1) == 1 && ch != '\r') line += ch;
        ::close(c);
        std::lock_guard lk(mu_);
        lines_.push_back(line);
      }
    });
  }
  // Joins before closing, so the thread never polls or accepts on a descriptor that is already
  // closed and may have been given out again.
  ~KnockCounter() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/vn/ws"; }
  // Counts by the start of the request line, so a connection that sent nothing, or asked for
  // another path, is in the list but not in the number.
  size_t relay_knocks() {
    std::lock_guard lk(mu_);
    return size_t(std::count_if(lines_.begin(), lines_.end(), [](const std::string& l) { return l.starts_with("GET /vn/ws"); }));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

TEST_F(DiagModesX11, AskStartsTheWindowWithoutInstanceGuardsAndWithoutARelayTask) {
  KnockCounter relay;
  auto options = [&](std::vector<std::string> args, const char* name) {
    ondara_child::Options o;
    o.args = std::move(args);
    o.display = display_.name();
    o.relay_url = relay.url();
    o.out_name = name;
    return o;
  };
  {
    // The inner block ends this process before the window starts, so knocks counted further down
    // are not its own.
    ondara_child::Child ask(home_, options({"--ask"}, "ask1"));
    // That something does not happen can only be shown by waiting; the 8 s give a relay task time
    // to knock if there were one.
    std::this_thread::sleep_for(8s);
    // A wait of 0 ms merely asks: no status means the process is still running.
    EXPECT_FALSE(ask.wait_for(0ms)) << "--ask ended: " << ask.out() << ask.err();
    EXPECT_EQ(relay.relay_knocks(), 0u) << "--ask talked to the relay";
  }
  // The plain window start has the relay task and holds the instance guard ...
  ondara_child::Child gui(home_, options({}, "gui"));
  bool knocked = false;
  // Proves the counter as well: a plain start does reach this address, so the zero counted for
  // --ask means something.
  for (auto end = std::chrono::steady_clock::now() + 30s; !knocked && std::chrono::steady_clock::now() < end;) {
    knocked = relay.relay_knocks() > 0;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(knocked) << "the plain window start never reached the relay: " << gui.err();
  // ... which sends a second plain start home ...
  ondara_child::Child second(home_, options({}, "second"));
  // This start has to end by itself within the limit, and its output has to say why.
  auto st = second.wait_for(30s);
  ASSERT_TRUE(st) << "a second plain start kept running";
  EXPECT_TRUE(second.out().find(std::string(main::kAlreadyRunningText)) != std::string::npos) << second.out();
  // ... but not --ask.
  ondara_child::Child ask(home_, options({"--ask"}, "ask2"));
  // Again a stretch of waiting, this time beside the running window, which stays alive until the
  // test leaves.
  std::this_thread::sleep_for(6s);
  EXPECT_FALSE(ask.wait_for(0ms)) << "--ask ended beside a running window: " << ask.out() << ask.err();
  EXPECT_EQ(ask.out().find(std::string(main::kAlreadyRunningText)), std::string::npos);
}

}  // namespace
