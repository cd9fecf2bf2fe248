// The RDP hand-off to the real xfreerdp against Debian's freerdp-shadow-cli sharing
// a second Xvfb with NLA and the server's own self-signed certificate, as a Windows
// host has it: the client trusts it on first use, logs in with the handed-over
// password and shows the shared screen on the test display; a wrong password is
// refused by the server, and so is a changed certificate by the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/files.hpp"
#include "contacts/partners/rdp.hpp"
#include "tests/contacts/partners_env.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_ports.hpp"
#include "tests/viewer/second_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the RDP hand-off with a real client and server on one machine. The fixture writes a
// password hash for the server, paints the shared second display magenta and puts a wrapper ahead
// of the client in PATH. The tests then call open_session and judge success by how much magenta
// the client's window shows, and refusals by the server's or the client's log. All folders lie
// under the fixture's temporary root, and the process ID written by the wrapper is how a client is
// ended.
bool on_path(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

uint16_t free_port() { return testsupport::free_loopback_port(SOCK_STREAM); }

// Probes with a complete connection that is closed at once; a refused one just means that the
// server is not listening yet.
bool accepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  return testsupport::eventually(done, limit, 100ms);
}

// The client's top-level window ("FreeRDP: host:port"); 0 while there is none.
Window client_window(Display* dpy) {
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr, found = 0;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &kids, &n)) return 0;
  // Looks only at direct children of the root window, so a window manager that wrapped the client
  // in a frame would hide it.
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, kids[i], &name) && name) {
      if (std::string_view(name).starts_with("FreeRDP:")) found = kids[i];
      XFree(name);
    }
  }
  if (kids) XFree(kids);
  return found;
}

// The share of sample points in a window (the whole screen by default) that show magenta.
double magenta_share(Display* dpy, Window w = 0) {
  // client_window gives 0 when there is no client, so the share then describes the whole test
  // display.
  if (!w) w = DefaultRootWindow(dpy);
  XWindowAttributes wa;
  // XGetImage on a window that is not viewable raises an X error, which ends the process by
  // default.
  if (!XGetWindowAttributes(dpy, w, &wa) || wa.map_state != IsViewable) return 0;
  XImage* img = XGetImage(dpy, w, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  int hits = 0, n = 0;
  // Steps of a tenth that leave out the edges: 800x600 gives 9 columns by 9 rows, 81 points.
  for (int y = wa.height / 10; y < wa.height; y += wa.height / 10)
    for (int x = wa.width / 10; x < wa.width; x += wa.width / 10, ++n) {
      unsigned long p = XGetPixel(img, x, y);
      unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      // Wide limits let a slightly altered magenta count, while white fails on green and black on
      // red.
      hits += r > 180 && g < 90 && b > 180;
    }
  XDestroyImage(img);
  return n ? double(hits) / n : 0;
}

// Each test gets its own folders, server and second display. A failed assertion in SetUp skips the
// test body but TearDown still runs, so it has to cope with displays that are null and a client
// that never started.
class RdpShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"xfreerdp", "freerdp-shadow-cli", "winpr-hash", "Xvfb"})
      ASSERT_TRUE(on_path(p)) << p << " is missing: scripts/install-deps.sh installs it";
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "no test display";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    fs::create_directories(bin);
    fs::create_directories(cfg);
    fs::create_directories(client_cfg);
    // The hash matches the password of the successful sessions; any other password is refused.
    ASSERT_EQ(std::system(("winpr-hash -u tester -p 'Geheim-1' -f sam > '" + sam.string() + "'").c_str()), 0);
    // The real client behind a wrapper that keeps its output and ends it with this test.
    ASSERT_TRUE(base::write_file_atomic(
        bin / "xfreerdp",
        "#!/bin/sh\n"
        "echo $$ > \"$OD_RDP_RECORD.pid\"\n"
        "exec 3<&0\n"
        "/usr/bin/xfreerdp \"$@\" <&3 3<&- > \"$OD_RDP_RECORD.log\" 2>&1 &\n"
        "child=$!\n"
        "while kill -0 \"$OD_TEST_PID\" 2>/dev/null && kill -0 $child 2>/dev/null; do sleep 0.2; done\n"
        "kill $child 2>/dev/null\n"
        "wait $child\n"
        "echo ended > \"$OD_RDP_RECORD.end\"\n"));
    // The wrapper saves its input as descriptor 3 because sh gives a background command /dev/null
    // as standard input, and the password arrives there. It calls the client by full path so as
    // not to find itself.
    fs::permissions(bin / "xfreerdp", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    // Where the client keeps the certificates it trusts; no CA knows the server's.
    setenv("XDG_CONFIG_HOME", client_cfg.c_str(), 1);
    unsetenv("SSL_CERT_FILE");
    setenv("OD_RDP_RECORD", rec.c_str(), 1);
    setenv("OD_TEST_PID", std::to_string(getpid()).c_str(), 1);

    port = free_port();
    ASSERT_NE(port, 0);
    start_shadow();
    // An assertion inside start_shadow returns only from that function, so its failure has to be
    // passed on here.
    ASSERT_FALSE(HasFatalFailure());

    // The shared screen is magenta; this connection stays open so the server keeps it.
    shared = XOpenDisplay(screen.name().c_str());
    ASSERT_NE(shared, nullptr);
    XSetWindowBackground(shared, DefaultRootWindow(shared), 0xff00ff);
    XClearWindow(shared, DefaultRootWindow(shared));
    // Xlib buffers requests; this makes sure that the paint has been processed.
    XSync(shared, False);
    local = XOpenDisplay(nullptr);
    ASSERT_NE(local, nullptr);
    // The baseline for later checks, which fall back to the whole display when there is no client
    // window.
    ASSERT_LT(magenta_share(local), 0.5) << "the test display is magenta already";
  }
  // The server makes its own self-signed certificate when its folder holds none.
  void start_shadow() {
    std::string port_arg = "/port:" + std::to_string(port), sam_arg = "/sam-file:" + sam.string();
    std::string log = (env.root.path / "shadow.log").string();
    shadow = testsupport::fork_child();
    // The child must end in exec or _exit; returning would run the rest of the test a second time.
    if (shadow == 0) {
      setenv("DISPLAY", screen.name().c_str(), 1);
      setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("freerdp-shadow-cli", "freerdp-shadow-cli", port_arg.c_str(), "/bind-address:127.0.0.1", "/sec:nla",
             sam_arg.c_str(), nullptr);
      _exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return accepts(port); }, 30s)) << "freerdp-shadow-cli did not listen: " << shadow_log();
    // The folder follows from XDG_CONFIG_HOME, which only the child points at cfg.
    ASSERT_TRUE(fs::exists(cfg / "freerdp" / "shadow" / "shadow.crt")) << "the server made no certificate";
  }
  void TearDown() override {
    end_client();
    testsupport::end_child(shadow, 5s);
    if (shared) XCloseDisplay(shared);
    if (local) XCloseDisplay(local);
  }
  void end_client() {
    auto pid = base::read_file(rec.string() + ".pid");
    if (!pid) return;
    // Text that is not a number gives 0, and signalling group 0 would hit the test itself, hence
    // the check below.
    pid_t p = std::atoi(pid->c_str());
    // The wrapper leads the client's own session: its group holds both.
    if (p > 0) kill(-p, SIGKILL);
    // Signal 0 only asks whether the process still exists.
    wait_until([&] { return kill(p, 0) != 0; }, 10s);
    // Makes a second call do nothing and keeps the next start from being confused with this one.
    fs::remove(rec.string() + ".pid");
  }
  std::string shadow_log() { return base::read_file(env.root.path / "shadow.log").value_or(""); }

  rdp::RdpJob job(const std::string& password) {
    rdp::RdpJob j;
    j.name = "Schatten";
    j.host = "127.0.0.1";
    j.port = port;
    j.username = "tester";
    j.password = password;
    return j;
  }
  // Keeps the real store and launcher. The delay is only noted, so a queued clean-up runs at once.
  rdp::Handoff handoff() {
    rdp::Handoff how;
    how.temp_dir = env.root.path;
    how.sleep = [this](std::chrono::seconds d) { slept = d; };
    how.run_later = [this](std::function<void()> f) { later.push_back(std::move(f)); };
    return how;
  }

  testsupport::PartnersEnv env;
  testsupport::EnvGuard more{"PATH", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "SSL_CERT_FILE", "OD_RDP_RECORD",
                             "OD_TEST_PID"};
  // Built from env.root, so env has to be declared before these paths.
  fs::path run = env.root.path / "run", bin = env.root.path / "bin", cfg = env.root.path / "shadow-config",
           client_cfg = env.root.path / "client-config", sam = env.root.path / "sam", rec = env.root.path / "client";
  testsupport::SecondDisplay screen{"800x600x24"};
  pid_t shadow = -1;
  uint16_t port = 0;
  Display* shared = nullptr;
  Display* local = nullptr;
  std::vector<std::function<void()>> later;
  std::chrono::seconds slept{0};
};

TEST_F(RdpShadow, TheClientLogsInWithTheHandedOverPasswordAndTheCleanUpRemovesItsTraces) {
  fs::path file = env.root.path / ("brenvik-remote-Schatten-" + std::to_string(getpid()) + ".rdp");
  const std::string target = "TERMSRV/127.0.0.1";

  // A wrong password: the server refuses it, and nothing of its screen is shown.
  ASSERT_TRUE(rdp::open_session(job("falsch"), handoff()));
  EXPECT_TRUE(wait_until([&] { return shadow_log().find("authentication failure") != std::string::npos; }, 60s))
      << shadow_log();
  // Holds whether the client has already closed its window or still shows one without the picture.
  EXPECT_LT(magenta_share(local, client_window(local)), 0.5);
  // Both starts write to the same record files, so the first client has to be gone before the
  // second begins.
  end_client();
  ASSERT_EQ(later.size(), 1u);
  later[0]();
  // Leaves the second session's clean-up as the only entry.
  later.clear();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(rdp::read_session_credential(target));

  ASSERT_TRUE(rdp::open_session(job("Geheim-1"), handoff()));
  EXPECT_TRUE(fs::exists(file));
  auto cred = rdp::read_session_credential(target);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->user, "tester");
  bool shown = wait_until([&] { return magenta_share(local, client_window(local)) > 0.8; }, 90s);
  EXPECT_TRUE(shown) << "the shared screen never appeared\nclient:\n"
                     << base::read_file(rec.string() + ".log").value_or("") << "\nserver:\n"
                     << shadow_log();

  ASSERT_EQ(later.size(), 1u);
  // The client is still running here; the clean-up does not wait for the session to end.
  later[0]();
  EXPECT_EQ(slept, rdp::kCleanupDelay);
  EXPECT_FALSE(fs::exists(file)) << "the clean-up removes the .rdp file";
  EXPECT_FALSE(rdp::read_session_credential(target)) << "and the credential";
}

}  // namespace

namespace {

TEST_F(RdpShadow, ACertificateTrustedOnFirstUseIsCheckedOnTheNextStart) {
  const fs::path known = client_cfg / "freerdp" / "known_hosts2";
  ASSERT_TRUE(rdp::open_session(job("Geheim-1"), handoff()));
  bool shown = wait_until([&] { return magenta_share(local, client_window(local)) > 0.8; }, 90s);
  ASSERT_TRUE(shown) << "the first start did not get through\nclient:\n"
                     << base::read_file(rec.string() + ".log").value_or("") << "\nserver:\n"
                     << shadow_log();
  std::string trusted = base::read_file(known).value_or("");
  // An entry starts with host and port, so the restarted server must use the same port to be
  // compared with it.
  EXPECT_NE(trusted.find("127.0.0.1 " + std::to_string(port) + " "), std::string::npos) << trusted;
  // Otherwise the first client's magenta window would spoil the check after the second start.
  end_client();

  // The same host with another certificate: the client refuses it without asking.
  testsupport::end_child(shadow, 5s);
  // Certificate and key both go, which makes the restarted server create a new pair.
  fs::remove(cfg / "freerdp" / "shadow" / "shadow.crt");
  fs::remove(cfg / "freerdp" / "shadow" / "shadow.key");
  start_shadow();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(rdp::open_session(job("Geheim-1"), handoff()));
  // The wrapper empties this log at each start, so it describes the latest client.
  auto client_log = [&] { return base::read_file(rec.string() + ".log").value_or(""); };
  EXPECT_TRUE(wait_until([&] { return client_log().find("certificate not trusted") != std::string::npos; }, 60s))
      << client_log();
  EXPECT_LT(magenta_share(local, client_window(local)), 0.5);
  EXPECT_EQ(base::read_file(known).value_or(""), trusted) << "the first certificate stays the trusted one";
  // Clean-ups of both sessions are queued by now.
  for (auto& f : later) f();
}

}  // namespace
