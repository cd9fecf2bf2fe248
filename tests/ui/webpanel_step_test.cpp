// The main window's web panel step, headless, with a recording stand-in for the
// web-view library's table: when a panel is opened, placed, hidden, re-created and
// fed notices, and how the page's texts become carried-out requests.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/webpanel.hpp"
#include "tests/ui/mainwin_harness.hpp"
#include "ui/webpanel_requests.hpp"
#include "ui/webpanel_step.hpp"
#include "webview/od_webview.h"

namespace {

// Runs the main window frame by frame against a fake web-view table that records each call's
// effect in the global g. The Step fixture resets g, routes open_web_panel to WebPanel::open_with
// with this table and sets a session token, so that drawing a frame is enough to open a panel. In
// the other direction, post and g.cb.navigate call the callbacks the panel handed over at
// creation. What they queue is carried out only in a later frame that wants the panel. g outlives
// the tests, so each one that uses the table has to reset it first.
struct Calls {
  int creates = 0, destroys = 0, bounds = 0, shows = 0, hides = 0;
  bool fail_create = false;
  std::vector<std::string> scripts;
  std::string start_url, user_script;
  uint64_t parent = 0;
  int32_t x = 0, y = 0, w = 0, h = 0;
  od_view_callbacks cb{};
};
// The table takes plain C functions, which cannot capture anything, so they share this one
// recorder.
Calls g;

int fake_create(const od_view_config* c, od_view** out, char* err, size_t size) {
  // Fails before anything is counted, so `creates` holds successful opens only. The text goes into
  // the caller's buffer and is cut to its size.
  if (g.fail_create) {
    std::snprintf(err, size, "no runtime");
    return 1;
  }
  ++g.creates;
  // Kept as std::string copies, so the tests can read them after the config is gone.
  g.start_url = c->start_url;
  g.user_script = c->user_script;
  g.parent = c->parent;
  // The tests call the panel through these. The handle set next is just g's address; no fake reads
  // it.
  g.cb = c->callbacks;
  *out = reinterpret_cast<od_view*>(&g);
  return 0;
}
void fake_destroy(od_view*) {
  ++g.destroys;
  // With the callbacks cleared, a post() after the destroy fails its assertion instead of calling
  // into a panel that is gone.
  g.cb = {};
}
int fake_bounds(od_view*, int32_t x, int32_t y, int32_t w, int32_t h) {
  ++g.bounds;
  g.x = x, g.y = y, g.w = w, g.h = h;
  return 0;
}
int fake_visible(od_view*, int v) {
  ++(v ? g.shows : g.hides);
  return 0;
}
int fake_script(od_view*, const char* s) {
  g.scripts.emplace_back(s);
  return 0;
}
void fake_pump() {}
// Filled by position, so the order has to follow the members of od_webview_api.
const od_webview_api kFake = {OD_WEBVIEW_ABI, fake_create, fake_destroy, fake_bounds,
                              fake_visible,   fake_script, fake_pump};

// A text as the top frame's bridge posts it.
void post(const std::string& text, const std::string& top = "https://app.test/devices.html") {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(g.cb.message);
  g.cb.message(g.cb.ctx, text.data(), text.size(), top.c_str());
}

struct Step : ::testing::Test {
  uitest::Harness h;
  // Even an empty value of this variable keeps the panel closed, so the tests need it out of the
  // environment.
  testsupport::EnvGuard env{"OD_NO_WEBPANEL"};
  std::vector<std::string> opened;
  // Each request for a panel, failed ones included, unlike g.creates.
  std::vector<app_web::PanelSpec> specs;
  int deletions = 0;
  app_core::App* app = nullptr;

  void SetUp() override {
    g = Calls{};
    // The notice slot is reached through a free function, not through the App, so one left by an
    // earlier test would show up in this one.
    app_web::pending_notice().set(std::nullopt);
    h.svc.open_web_panel = [this](const app_web::PanelSpec& s) {
      specs.push_back(s);
      app_web::PanelSpec with = s;
      with.version = "0.42.60";
      return app_web::WebPanel::open_with(&kFake, with);
    };
    // The doubled slash is deliberate input: the start address must still come out with a single
    // one before devices.html.
    h.svc.meeting_web_base = [] { return std::string("https://app.test//"); };
    h.svc.open_in_browser = [this](const std::string& u) { opened.push_back(u); };
    h.svc.delete_session_file = [this] { ++deletions; };
    app = &h.build();
    app->window.native_window = 0x4400001;
    app->account.session_token = "tok-1";
  }
};

TEST_F(Step, OpensOnceAndTouchesTheViewOnlyOnChange) {
  h.frame();
  ASSERT_EQ(g.creates, 1);
  EXPECT_EQ(g.parent, 0x4400001u);
  // The token travels in the fragment, which a browser does not send to the server.
  EXPECT_EQ(g.start_url, "https://app.test/devices.html?embed=win&lang=de#od_session=tok-1");
  EXPECT_NE(g.user_script.find("window.OD_EMBEDDED=true;"), std::string::npos);
  ASSERT_TRUE(app->web.panel);
  const auto& r = app->web.rect;
  EXPECT_GT(r.x0, 56);  // right of the rail
  EXPECT_GT(r.y0, 48);  // below the header
  EXPECT_EQ(g.x, int32_t(std::lround(r.x0)));
  EXPECT_EQ(g.w, int32_t(std::lround(r.x1 - r.x0)));
  EXPECT_EQ(g.bounds, 1);
  EXPECT_EQ(g.shows, 1);
  // The page's texts are only picked up while a frame is drawn, so the window must not wait for
  // input here.
  EXPECT_TRUE(h.last.repaint_at) << "frames keep coming while the page shows";
  h.frames(5);
  EXPECT_EQ(g.creates, 1);
  EXPECT_EQ(g.bounds, 1);
  EXPECT_EQ(g.shows, 1);
  EXPECT_EQ(g.hides, 0);

  // Another page in view: hidden, not destroyed; back: shown at the same bounds.
  app->page = app_core::kPageSettings;
  h.frames(3);
  EXPECT_EQ(g.hides, 1);
  EXPECT_EQ(g.destroys, 0);
  app->page = app_core::kPageHome;
  h.frames(3);
  EXPECT_EQ(g.shows, 2);
  // The place has not changed, so showing the panel again needs no second bounds call.
  EXPECT_EQ(g.bounds, 1);
}

TEST_F(Step, ADialogHidesThePanelAndANoticeStillReachesThePage) {
  h.frame();
  app->partners.add_device = app_core::AddDeviceForm{};
  app_web::pending_notice().set(std::string("Verbindung\x01 getrennt"));
  h.frames(2);
  EXPECT_EQ(g.hides, 1);
  // The notice reaches the page although the dialog hides the panel. Its control character is
  // removed, and the script does nothing on a page without odAppNotice.
  ASSERT_EQ(g.scripts.size(), 1u);
  EXPECT_EQ(g.scripts[0], "window.odAppNotice && window.odAppNotice(\"Verbindung getrennt\", false)");
  EXPECT_FALSE(app_web::pending_notice().get());
  app->partners.add_device.reset();
  h.frames(2);
  EXPECT_EQ(g.shows, 2);
  EXPECT_EQ(g.bounds, 1);

  // A notice while the panel is not wanted is taken and dropped.
  app->page = app_core::kPageFriends;
  app_web::pending_notice().set(std::string("weg"));
  h.frame();
  EXPECT_FALSE(app_web::pending_notice().get());
  app->page = app_core::kPageHome;
  h.frames(2);
  EXPECT_EQ(g.scripts.size(), 1u);
}

TEST_F(Step, ANewTokenMakesANewPanelInTheSameFrame) {
  h.frame();
  // Queued in the old panel and not yet carried out when the token changes.
  post(R"({"type":"open","url":"https://queued.example/"})");
  app->account.session_token = "tok-2";
  // One frame sees that the token differs from the panel's, destroys the old panel and opens the
  // next, so no frame is left without one.
  h.frame();
  EXPECT_EQ(g.destroys, 1);
  EXPECT_EQ(g.creates, 2);
  EXPECT_EQ(g.start_url, "https://app.test/devices.html?embed=win&lang=de#od_session=tok-2");
  EXPECT_TRUE(opened.empty()) << "texts queued for the old panel go with it";
  EXPECT_EQ(app->web.panel->token(), "tok-2");
}

TEST_F(Step, TextsBecomeRequestsInOrder) {
  h.frame();
  post(R"({"type":"open","url":"https://a.example/"})");
  post("junk");
  post(R"({"type":"open","url":"https://b.example/"})", "https://other.test/");  // not the web app
  // For a text's sender, the base followed by "?" still counts as the web app. The navigation
  // filter below is stricter.
  post(R"({"type":"open","url":"https://c.example/"})", "https://app.test?x");
  // The navigation filter: the base and below it stay, another place goes to the browser
  // when the user's press started it, and nowhere when not.
  EXPECT_EQ(g.cb.navigate(g.cb.ctx, "https://app.test/x.html", 0), 1);
  EXPECT_EQ(g.cb.navigate(g.cb.ctx, "https://app.test", 1), 1);
  EXPECT_EQ(g.cb.navigate(g.cb.ctx, "about:blank", 0), 1);
  // 1 lets the view go there, 0 keeps it where it is. This address is neither the base itself nor
  // below its slash, so it leaves for the browser.
  EXPECT_EQ(g.cb.navigate(g.cb.ctx, "https://app.test?q", 1), 0);
  EXPECT_EQ(g.cb.navigate(g.cb.ctx, "https://unclicked.example/", 0), 0);
  EXPECT_EQ(g.cb.navigate(g.cb.ctx, "https://d.example/", 1), 0);
  // Stopped and not passed on either, although the user pressed: the file address is absent from
  // `opened` below.
  EXPECT_EQ(g.cb.navigate(g.cb.ctx, "file:///etc/passwd", 1), 0);
  h.frame();
  // Links from texts and from the filter come out in the order they arrived, and the junk text
  // does not stop those after it.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://a.example/", "https://c.example/", "https://app.test?q",
                                              "https://d.example/"}));

  // Not wanted: the texts wait for the next frame that wants the panel.
  opened.clear();
  app->page = app_core::kPageSettings;
  h.frame();
  post(R"({"type":"open","url":"https://e.example/"})");
  h.frame();
  EXPECT_TRUE(opened.empty());
  app->page = app_core::kPageHome;
  h.frame();
  EXPECT_EQ(opened, std::vector<std::string>{"https://e.example/"});

  // The channel is bounded: the 257th text and any text over 64 KiB are dropped.
  opened.clear();
  // Dropped before it takes a place in the queue: all 256 places go to the numbered links below.
  post(R"({"type":"open","url":"https://)" + std::string(70000, 'x') + "/\"}");
  // With 300 posts and room for 256, numbers 0 to 255 stay and the newest 44 are lost.
  for (int i = 0; i < 300; ++i) post(R"({"type":"open","url":"https://n.example/)" + std::to_string(i) + "\"}");
  h.frame();
  ASSERT_EQ(opened.size(), 256u);
  EXPECT_EQ(opened.back(), "https://n.example/255");
}

TEST_F(Step, SignedOutDestroysThePanelAndTheStartPageReturns) {
  h.frame();
  post(R"({"type":"signed_out"})");
  // Queued behind the sign-out, so it must be thrown away with the panel and not opened.
  post(R"({"type":"open","url":"https://after.example/"})");
  h.frame();
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(g.destroys, 1);
  EXPECT_FALSE(app->web.panel);
  EXPECT_FALSE(app->account.session_token);
  EXPECT_TRUE(opened.empty());
  // Without a token the panel is no longer wanted, so further frames must not open a new one.
  h.frames(2);
  EXPECT_FALSE(app->web.wanted);
  EXPECT_FALSE(h.has_item_prefix("webpanel:area"));
  EXPECT_EQ(g.creates, 1);
}

TEST_F(Step, AFailedOpenIsNotRetriedInThisRun) {
  g.fail_create = true;
  h.frame();
  EXPECT_TRUE(app->web.failed);
  EXPECT_NE(base::read_file(h.cfg.cfg / "capture.log", 1 << 20).value_or("").find(
                "webpanel: WebView2: no runtime - using the built-in screens"),
            std::string::npos);
  // Opening would work from here on, and a new token would normally ask for a panel. The single
  // entry in `specs` shows that it is not even tried.
  g.fail_create = false;
  app->account.session_token.reset();
  h.frame();
  app->account.session_token = "tok-3";
  h.frames(3);
  EXPECT_EQ(specs.size(), 1u);
  EXPECT_FALSE(h.has_item_prefix("webpanel:area"));
}

TEST(WebAppAnswer, OnlyAnHtmlPageWithStatus200IsTheApp) {
  const struct {
    uint16_t status;
    const char* body;
    bool app;
  } cases[] = {
      {200, "<!doctype html><html><body></body></html>", true},
      {200, "\xef\xbb\xbf\n  <HTML lang=de>", true},
      {200, "{\"error\":\"not found\"}", false},
      {404, "<!doctype html><html>Not Found</html>", false},
      {500, "", false},
      {200, "", false},
      {200, "just text <html>", false},
  };
  // The page may start with a byte order mark and white space, and its tag may be in capitals, but
  // text before the tag or a status other than 200 rules it out.
  for (const auto& c : cases) EXPECT_EQ(app_web::web_app_answer(c.status, c.body).has_value(), c.app) << c.body;
}

// A start page that the check finds without the web app keeps the built-in screens, as
// a failed open does; while the check runs, the built-in page shows too.
TEST_F(Step, WithoutTheWebAppTheBuiltInScreensStay) {
  std::vector<std::string> checked;
  // Captured by reference, so changing it later changes what the next check returns.
  base::Status answer = base::fail("the web app is not there (HTTP 404)");
  h.svc.check_web_app = [&](const std::string& base, const std::string& lang) {
    checked.push_back(base + "|" + lang);
    return answer;
  };
  // The harness records workers instead of running them. This runs the check by hand and removes
  // it, so a second call does not run it again.
  auto run_check = [&] {
    for (auto& [name, body] : h.rec.workers)
      if (name == "web-app-check") body();
    std::erase_if(h.rec.workers, [](const auto& w) { return w.first == "web-app-check"; });
  };
  // Built again so that the App has the check from its start; the new App needs its token set
  // again.
  app = &h.build();
  app->account.session_token = "tok-1";
  h.frames(3);
  EXPECT_FALSE(h.has_item_prefix("webpanel:area"));
  EXPECT_EQ(g.creates, 0);
  run_check();
  h.frames(3);
  EXPECT_TRUE(app->web.failed);
  // One check for all the frames so far, with the base passed on as configured, both slashes
  // included.
  EXPECT_EQ(checked, std::vector<std::string>{"https://app.test//|de"});
  EXPECT_EQ(g.creates, 0);
  EXPECT_FALSE(h.has_item_prefix("webpanel:area"));
  EXPECT_NE(base::read_file(h.cfg.cfg / "capture.log", 1 << 20).value_or("").find(
                "webpanel: the web app is not there (HTTP 404) - using the built-in screens"),
            std::string::npos);

  // Found: the panel opens in the frames after the answer.
  answer = base::ok();
  // The failure belongs to the App that met it; a new one asks again.
  app = &h.build();
  app->account.session_token = "tok-1";
  h.frame();
  EXPECT_EQ(g.creates, 0);
  run_check();
  h.frames(3);
  EXPECT_EQ(g.creates, 1);
  EXPECT_TRUE(h.has_item_prefix("webpanel:area"));
}

// The web engine loads on the check's worker, never in a frame: until it has loaded the
// built-in page shows. Without an engine nothing is asked of the web app's server.
TEST_F(Step, TheWebEngineLoadsOnTheWorkerAndWithoutItNothingIsChecked) {
  // The order matters because g is not reset between the passes: without the engine `creates` must
  // still be 0, and the second pass raises it to 1.
  for (const bool engine : {false, true}) {
    SCOPED_TRACE(engine ? "with the engine" : "without the engine");
    int loads = 0, checks = 0;
    h.svc.web_engine_ready = [&] {
      ++loads;
      return engine;
    };
    h.svc.check_web_app = [&](const std::string&, const std::string&) {
      ++checks;
      return base::ok();
    };
    app = &h.build();
    app->account.session_token = "tok-1";
    h.frames(3);
    // The check's worker is waiting at this point; the frames must not have loaded the engine
    // themselves.
    EXPECT_EQ(loads, 0) << "a frame loaded the engine";
    EXPECT_FALSE(h.has_item_prefix("webpanel:area"));
    EXPECT_FALSE(app->web.failed);
    for (auto& [name, body] : h.rec.workers)
      if (name == "web-app-check") body();
    std::erase_if(h.rec.workers, [](const auto& w) { return w.first == "web-app-check"; });
    h.frames(3);
    EXPECT_EQ(loads, 1);
    // Without an engine the server is never asked, and the App goes straight to failed.
    EXPECT_EQ(checks, engine ? 1 : 0);
    EXPECT_EQ(app->web.failed, !engine);
    EXPECT_EQ(g.creates, engine ? 1 : 0);
    EXPECT_EQ(h.has_item_prefix("webpanel:area"), engine);
  }
  // The line comes from the first pass, the one without the engine.
  EXPECT_NE(base::read_file(h.cfg.cfg / "capture.log", 1 << 20).value_or("").find(
                "webpanel: WebView2 loader not available - using the built-in screens"),
            std::string::npos);
}

TEST_F(Step, SwitchedOffByAnEmptyValue) {
  setenv("OD_NO_WEBPANEL", "", 1);
  h.frames(3);
  EXPECT_TRUE(specs.empty());
  EXPECT_FALSE(h.has_item_prefix("webpanel:area"));
}

TEST(WebPanelPlace, BoundsAndVisibility) {
  g = Calls{};
  auto p = app_web::WebPanel::open_with(&kFake, {1, "https://app.test", "t", "en", "1"});
  ASSERT_TRUE(p);
  EXPECT_EQ(g.start_url, "https://app.test/devices.html?embed=win&lang=en#od_session=t");
  EXPECT_TRUE(p->hide());
  EXPECT_EQ(g.hides, 0) << "hiding a hidden panel touches nothing";
  // Sizes below 1 are raised to 1. The next place, with 0 by 1, comes to the same 1 by 1 at the
  // same spot, so the view is not touched again.
  EXPECT_TRUE(p->place(10, 20, 0, -5));
  EXPECT_EQ(g.w, 1);
  EXPECT_EQ(g.h, 1);
  EXPECT_TRUE(p->place(10, 20, 0, 1));
  EXPECT_EQ(g.bounds, 1);
  EXPECT_TRUE(p->place(11, 20, 1, 1));
  EXPECT_EQ(g.bounds, 2);
  EXPECT_EQ(g.shows, 1);
  EXPECT_TRUE(p->hide());
  EXPECT_TRUE(p->hide());
  EXPECT_EQ(g.hides, 1);

  // Halves go up: 10.5 gives 11, and 10.25 at scale 2 is 20.5 and gives 21. NaN becomes 0, and
  // values beyond the int32 range stop at its ends, since converting them directly would be
  // undefined.
  EXPECT_EQ(app_web::to_pixels(10.5f, 1.0f), 11);
  EXPECT_EQ(app_web::to_pixels(10.25f, 2.0f), 21);
  EXPECT_EQ(app_web::to_pixels(std::nanf(""), 1.0f), 0);
  EXPECT_EQ(app_web::to_pixels(3e10f, 1.0f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(app_web::to_pixels(-3e10f, 1.0f), std::numeric_limits<int32_t>::min());

  // No table means the loader is not there: an error value comes back, with the same text the log
  // line above carries.
  auto missing = app_web::WebPanel::open_with(nullptr, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "WebView2 loader not available");
}

}  // namespace
