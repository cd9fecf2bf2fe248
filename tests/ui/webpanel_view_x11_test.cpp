// The web panel against the real WebKitGTK, inside a GLFW window on the suite's
// display, with the web app's pages from a local server: the bridge reaches only
// the top frame of the web app, texts arrive in order, other origins and new
// windows are refused, notices arrive cleaned, and the view is touched only on change.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/webpanel.hpp"
#include "app/webpanel_loader.hpp"
#include "platform/window_front.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/page_server.hpp"
#include "tests/ui/mainwin_harness.hpp"
#include "webview/od_webview.h"

// Last: Xlib's macros clash with the headers above.
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const od_webview_api* g_real = nullptr;
int g_bounds = 0, g_visible = 0;
int count_bounds(od_view* v, int32_t x, int32_t y, int32_t w, int32_t h) {
  ++g_bounds;
  return g_real->set_bounds(v, x, y, w, h);
}
int count_visible(od_view* v, int on) {
  ++g_visible;
  return g_real->set_visible(v, on);
}

const std::string kPage = std::string(testsupport::kWebAppHead) + R"js(window.ipc.postMessage('{"type":"open","url":"https://first.example/"}');
window.ipc.postMessage('second');
window.ipc.postMessage('{"type":"meetings"}');
function link(to) {
  var a = document.createElement('a');
  a.href = to;
  document.body.appendChild(a);
  a.click();
}
function form(to) {
  var f = document.createElement('form');
  f.action = to;
  f.method = 'get';
  document.body.appendChild(f);
  f.submit();
}
window.addEventListener('load', function () {
  link('{{OTHER}}/elsewhere.html');
  form('{{OTHER}}/form.html');
  window.open('{{OTHER}}/unasked.html');
  report('acted', '1');
});
// The first press asks for two windows, then follows a link and sends a form; the
// second starts with the link.
var presses = 0;
document.addEventListener('click', function (e) {
  if (!e.isTrusted) return;  // the handler's own link clicks
  if (++presses === 1) {
    window.open('{{OTHER}}/popup.html');
    window.open('{{OTHER}}/second.html');
    link('{{OTHER}}/after-popup.html');
    form('{{OTHER}}/after-popup-form.html');
  } else {
    link('{{OTHER}}/clicked-link.html');
    window.open('{{OTHER}}/after-link.html');
    form('{{OTHER}}/after-link-form.html');
  }
  report('pressed', String(presses));
});
</script>
<iframe src="{{OTHER}}/frame.html" width="40" height="40"></iframe>
<iframe src="{{OTHER}}/opener.html" width="40" height="40"></iframe>
</body></html>)js";

// A frame of another origin that keeps asking for windows, clicking links (its own and
// the top frame's) and sending forms by script.
const char* kOpenerFrame = R"js(<!doctype html><html><body><script>
var n = 0;
setInterval(function () {
  window.open('{{OTHER}}/from-frame.html');
  var a = document.createElement('a');
  a.href = 'https://from-frame-link.example/' + (++n);
  a.target = n % 2 ? '_self' : '_top';
  document.body.appendChild(a);
  a.click();
  var f = document.createElement('form');
  f.action = 'https://from-frame-form.example/' + n;
  f.target = n % 2 ? '_top' : '_self';
  document.body.appendChild(f);
  f.submit();
}, 20);
</script></body></html>)js";

// LOCALAPPDATA of every case in this process: the engine keeps the website-data folder
// of its first view for the whole process, so a folder of each case's own would be
// written to after that case removed it. Removed at exit; each case ends the engine's
// processes (EndsDescendants), so none writes there any more by then.
const fs::path& engine_local() {
  static testsupport::TempDir dir{"od-wvlocal"};
  return dir.path;
}

struct ViewX11 : ::testing::Test {
  testsupport::TempDir tmp{"od-wvx11"};
  testsupport::EndsDescendants engine_processes;
  testsupport::EnvGuard env{"LOCALAPPDATA", "PATH"};
  testsupport::PageServer server{
      {{"/devices.html", kPage}, {"/frame.html", testsupport::kCrossOriginFrame}, {"/opener.html", kOpenerFrame}}};
  GLFWwindow* window = nullptr;
  uint64_t xid = 0;
  od_webview_api counting{};
  std::optional<app_web::WebPanel> panel;
  std::vector<std::string> texts;

  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "needs the suite's Xvfb (scripts/test-env.sh)";
    setenv("LOCALAPPDATA", engine_local().c_str(), 1);
    fs::create_directories(tmp.path / "bin");
    std::ofstream(tmp.path / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '"
                                                 << (tmp.path / "opened.txt").string() << "'\n";
    fs::permissions(tmp.path / "bin" / "xdg-open", fs::perms::owner_all);
    setenv("PATH", (tmp.path / "bin").string().append(":/usr/bin:/bin").c_str(), 1);

    g_real = webview2_loader::ensure_loaded();
    ASSERT_NE(g_real, nullptr) << "libod-webview does not load (is libwebkit2gtk-4.1-0 installed?)";
    counting = *g_real;
    counting.set_bounds = count_bounds;
    counting.set_visible = count_visible;
    g_bounds = g_visible = 0;

    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    window = glfwCreateWindow(900, 600, "webpanel", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    xid = platform::native_window_id(window);
    ASSERT_NE(xid, 0u);
  }
  void TearDown() override {
    panel.reset();
    for (int i = 0; i < 20; ++i) app_web::WebPanel::pump();
    if (window) glfwDestroyWindow(window);
    glfwTerminate();
  }

  void open_panel(const std::string& token) {
    auto p = app_web::WebPanel::open_with(&counting, {xid, server.base() + "///", token, "en", "0.42.60"});
    ASSERT_TRUE(p) << p.error();
    panel = std::move(*p);
  }
  // Runs both loops and collects the page's texts until `done` holds.
  template <class F>
  bool pump_until(F done, std::chrono::milliseconds limit = 90s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      glfwPollEvents();
      app_web::WebPanel::pump();
      for (auto& t : panel->take_texts()) texts.push_back(std::move(t));
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  std::string opened() const { return base::read_file(tmp.path / "opened.txt", 1 << 20).value_or(""); }
  bool has_text(const std::string& t) const { return std::find(texts.begin(), texts.end(), t) != texts.end(); }
};

TEST_F(ViewX11, TheBridgeServesOnlyTheWebAppsTopFrame) {
  open_panel("tok/+ ä");
  ASSERT_TRUE(panel->place(0, 0, 600, 400));
  ASSERT_TRUE(pump_until([&] { return !server.reports("start").empty(); })) << "the page never reported";
  EXPECT_EQ(server.reports("start")[0],
            "{\"url\":\"" + server.base() + "/devices.html?embed=win&lang=en#od_session=tok%2F%2B%20%C3%A4\","
            "\"native\":\"{\\\"platform\\\":\\\"win\\\",\\\"version\\\":\\\"0.42.60\\\",\\\"caps\\\":"
            "[\\\"connect\\\",\\\"teamviewer\\\",\\\"meeting\\\",\\\"open\\\",\\\"rdp\\\"]}\","
            "\"embedded\":true,\"token\":\"tok/+ \xc3\xa4\"}");

  auto open_texts = [&] {
    std::vector<std::string> out;
    for (const auto& t : texts)
      if (t.starts_with("{\"type\":\"open\"") && t != "{\"type\":\"open\",\"url\":\"https://first.example/\"}")
        out.push_back(t);
    return out;
  };
  ASSERT_TRUE(pump_until([&] {
    return texts.size() >= 3 && !server.reports("frame").empty() && !server.reports("acted").empty() &&
           server.seen_path("/opener.html");
  })) << testing::PrintToString(texts) << "\nframe: " << testing::PrintToString(server.reports("frame"));
  // Windows, links and forms that scripts start without a press in the top frame, the
  // page's own or the looping frame's: none reaches the browser.
  pump_until([] { return false; }, 1500ms);
  EXPECT_EQ(opened(), "");
  EXPECT_EQ(open_texts(), std::vector<std::string>{});
  // A press on the top frame opens one window, the first its handler asks for, whatever
  // else the handler starts.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  testsupport::xtest_click(dpy, Window(xid), 300, 300);
  ASSERT_TRUE(pump_until([&] { return !opened().empty(); }, 30s)) << "the press opened nothing";
  pump_until([] { return false; }, 1500ms);
  EXPECT_EQ(open_texts(), std::vector<std::string>{});
  // A second press that follows a link first: the link goes to the browser as a request,
  // the window and the form after it do not.
  testsupport::xtest_click(dpy, Window(xid), 300, 300);
  ASSERT_TRUE(pump_until([&] { return server.reports("pressed").size() >= 2; }, 30s));
  pump_until([] { return false; }, 1500ms);
  XCloseDisplay(dpy);
  EXPECT_EQ(open_texts(), std::vector<std::string>{"{\"type\":\"open\",\"url\":\"" + server.other_origin() +
                                                   "/clicked-link.html\"}"});
  // The page's own texts in the order posted.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "{\"type\":\"open\",\"url\":\"https://first.example/\"}");
  EXPECT_EQ(texts[1], "second");
  EXPECT_EQ(texts[2], "{\"type\":\"meetings\"}");
  // Another origin is refused in the view before it is asked for.
  for (const char* path : {"/elsewhere.html", "/form.html", "/after-popup.html", "/clicked-link.html"})
    EXPECT_FALSE(server.seen_path(path)) << path;
  // One window, its checked address reaching the browser as one argument.
  EXPECT_EQ(opened(), "1|" + server.other_origin() + "/popup.html\n");
  EXPECT_FALSE(server.seen_path("/popup.html"));

  // The frame of another origin found no way to post.
  EXPECT_EQ(server.reports("frame")[0], "done:");
  pump_until([] { return false; }, 1500ms);
  for (const auto& t : texts) EXPECT_EQ(t.find("from-frame"), std::string::npos) << t;

  // A notice arrives cleaned: no control characters, 400 code points, U+2028 intact.
  std::string notice = "Zeile\x01\n\xe2\x80\xa8";
  for (int i = 0; i < 500; ++i) notice += "\xc3\xbc";  // ü
  ASSERT_TRUE(panel->post_notice(notice));
  ASSERT_TRUE(pump_until([&] { return !server.reports("notice").empty(); }));
  std::string want = "Zeile\xe2\x80\xa8";
  for (int i = 0; i < 394; ++i) want += "\xc3\xbc";
  EXPECT_EQ(server.reports("notice")[0], want);
}

TEST_F(ViewX11, ShownAtItsBoundsAndTouchedOnlyOnChange) {
  open_panel("t");
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  // The window draws nothing itself: a black background shows where the view is not.
  XSetWindowBackground(dpy, Window(xid), BlackPixel(dpy, DefaultScreen(dpy)));
  XClearWindow(dpy, Window(xid));
  XFlush(dpy);
  auto pixel = [&](int x, int y) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy, Window(xid), DefaultRootWindow(dpy), x, y, &rx, &ry, &child);
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), rx, ry, 1, 1, AllPlanes, ZPixmap);
    unsigned long p = img ? XGetPixel(img, 0, 0) : 0;
    if (img) XDestroyImage(img);
    return p & 0xffffff;
  };
  auto green = [](unsigned long p) {
    int r = int(p >> 16 & 255), g = int(p >> 8 & 255), b = int(p & 255);
    return std::abs(r - 18) <= 3 && std::abs(g - 171) <= 3 && std::abs(b - 52) <= 3;
  };
  ASSERT_TRUE(panel->place(200, 100, 400, 300));
  ASSERT_TRUE(panel->place(200, 100, 400, 300));
  EXPECT_EQ(g_bounds, 1);
  EXPECT_EQ(g_visible, 1);
  ASSERT_TRUE(pump_until([&] { return green(pixel(400, 250)); })) << std::hex << pixel(400, 250);
  EXPECT_FALSE(green(pixel(150, 250))) << "left of the bounds";
  EXPECT_FALSE(green(pixel(400, 450))) << "below the bounds";

  // Hidden: the window's own picture shows again; shown: the page is back where it was.
  ASSERT_TRUE(panel->hide());
  ASSERT_TRUE(panel->hide());
  EXPECT_EQ(g_visible, 2);
  ASSERT_TRUE(pump_until([&] { return !green(pixel(400, 250)); }));
  ASSERT_TRUE(panel->place(200, 100, 400, 300));
  EXPECT_EQ(g_bounds, 1);
  EXPECT_EQ(g_visible, 3);
  ASSERT_TRUE(pump_until([&] { return green(pixel(400, 250)); }));

  // No width: one pixel wide, still the page's.
  ASSERT_TRUE(panel->place(300, 100, 0, 300));
  EXPECT_EQ(g_bounds, 2);
  ASSERT_TRUE(pump_until([&] { return green(pixel(300, 250)) && !green(pixel(302, 250)); }))
      << std::hex << pixel(300, 250) << " " << pixel(302, 250);
  XCloseDisplay(dpy);
}

// The main window's panel step with the real engine: a new token makes a new panel in
// the same frame, and what the old page had queued is never carried out.
TEST(WebPanelStepX11, ANewTokenReopensThePageAndDropsTheOldPagesRequests) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "needs the suite's Xvfb (scripts/test-env.sh)";
  testsupport::EndsDescendants engine_processes;
  testsupport::EnvGuard env{"LOCALAPPDATA"};
  setenv("LOCALAPPDATA", engine_local().c_str(), 1);
  const std::string page = std::string(testsupport::kWebAppHead) + R"js(
var token = h.indexOf(key) === 0 ? decodeURIComponent(h.slice(key.length)) : '';
window.ipc.postMessage(JSON.stringify({type: 'open', url: 'https://first.example/' + token}));
report('posted', token);
</script></body></html>)js";
  testsupport::PageServer server{{{"/devices.html", page}}};
  ASSERT_TRUE(glfwInit());
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  GLFWwindow* window = glfwCreateWindow(1100, 720, "webpanel-step", nullptr, nullptr);
  ASSERT_NE(window, nullptr);

  std::vector<std::string> opened;
  {
    uitest::Harness h;
    h.svc.open_web_panel = [](const app_web::PanelSpec& s) { return app_web::WebPanel::open(s); };
    h.svc.meeting_web_base = [&] { return server.base(); };
    h.svc.open_in_browser = [&](const std::string& u) { opened.push_back(u); };
    auto& app = h.build();
    app.window.native_window = platform::native_window_id(window);
    app.account.session_token = "tok-1";
    h.frame();
    ASSERT_TRUE(app.web.panel) << base::read_file(h.cfg.cfg / "capture.log", 1 << 20).value_or("");
    // Only the toolkit runs, no frame takes the page's texts.
    auto pump_until = [&](auto done) {
      for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
        glfwPollEvents();
        app_web::WebPanel::pump();
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
      }
      return done();
    };
    ASSERT_TRUE(pump_until([&] { return !server.reports("posted").empty(); }));
    // The text travels apart from the report: give it a moment to be queued.
    for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;) {
      glfwPollEvents();
      app_web::WebPanel::pump();
      std::this_thread::sleep_for(10ms);
    }
    app.account.session_token = "tok-2";
    h.frame();
    ASSERT_TRUE(app.web.panel);
    EXPECT_EQ(app.web.panel->token(), "tok-2");
    EXPECT_TRUE(opened.empty()) << opened.front();
    ASSERT_TRUE(pump_until([&] { return server.reports("posted").size() >= 2; }));
    for (auto end = std::chrono::steady_clock::now() + 30s; opened.empty() && std::chrono::steady_clock::now() < end;) {
      glfwPollEvents();
      h.frame();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(opened, std::vector<std::string>{"https://first.example/tok-2"});
    EXPECT_EQ(server.reports("posted"), (std::vector<std::string>{"tok-1", "tok-2"}));
  }
  for (int i = 0; i < 20; ++i) app_web::WebPanel::pump();
  glfwDestroyWindow(window);
  glfwTerminate();
}

}  // namespace
