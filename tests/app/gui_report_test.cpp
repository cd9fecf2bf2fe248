// The failure report, the watchdog and the host without a window; no display needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/gui_start.hpp"
#include "base/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be read gives an empty text, so a missing log shows up as a failed
// comparison.
std::string read(const fs::path& p) {
  auto t = base::read_file(p);
  return t ? *t : std::string();
}

class GuiReport : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/od-gui-report.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("VN_CONFIG", (dir_ / "cfg").c_str(), 1);
    ::unsetenv("VN_FENSTER_FRIST_SEK");
    // Both flags are global to the process and would otherwise carry over from an earlier test.
    main::FRAME_DRAWN = false;
    main::UI_UNAVAILABLE = false;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  struct Box {
    int shown = 0;
    std::string caption, text;
  };
  // The returned function keeps a reference to the box, so the box must outlive it. The counter
  // shows how often a message appeared, while caption and text hold the last one.
  main::MessageBoxFn box_into(Box& b) {
    return [&b](const std::string& caption, const std::string& text) {
      ++b.shown;
      b.caption = caption;
      b.text = text;
    };
  }
  fs::path dir_;
};

TEST(GuiFailureText, ExplanationNamesGraphicsOnlyForGraphicsErrors) {
  const std::string graphics = "Dieser Rechner stellt keine brauchbare Grafikausgabe bereit.";
  const std::string refused = "Der Start wurde vom Betriebssystem abgewiesen.";
  struct Case {
    const char* error;
    bool graphics;
  };
  // A missing DISPLAY comes from the window layer but counts as a refused start, whereas GLX, EGL,
  // WGL and GLFW errors count as missing graphics output.
  for (Case c : {Case{"WGL: no pixel format", true}, Case{"GLX: Failed to create context", true},
                 Case{"EGL: Failed to initialize EGL", true}, Case{"NoAvailableAdapter: no available adapter", true},
                 Case{"OpenGL 3.3 not supported", true}, Case{"Surface lost", true}, Case{"GLFW error 65544", true},
                 Case{"Access is denied.", false}, Case{"X11: The DISPLAY environment variable is missing", false},
                 Case{"", false}}) {
    std::string e = main::ui_failure_explanation(c.error);
    // rfind with position 0 can match at the start only, so this checks the first sentence and
    // leaves the rest of the text open.
    EXPECT_EQ(e.rfind(c.graphics ? graphics : refused, 0), 0u) << c.error;
  }
}

TEST_F(GuiReport, FailureGoesToStartLogStandardErrorAndTheBox) {
  // The second argument fixes the wall time, which makes the stamp in the log predictable:
  // 1'765'000'000 s becomes "[unix 1765000000]".
  base::ManualClock clock({}, std::chrono::system_clock::time_point(1'765'000'000s));
  Box b;
  ::testing::internal::CaptureStderr();
  main::report_ui_failure("GLX: no context", box_into(b), clock);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Reported after the capture has ended, so err holds the first message alone, while the log must
  // show both lines: the file is appended to, not replaced.
  main::report_ui_failure("second", box_into(b), clock);

  fs::path log = dir_ / "cfg" / "start.log";
  EXPECT_EQ(read(log),
            "[unix 1765000000] Start fehlgeschlagen (Ondara 0.1.0): GLX: no context\n"
            "[unix 1765000000] Start fehlgeschlagen (Ondara 0.1.0): second\n");
  EXPECT_EQ(b.shown, 2);
  EXPECT_EQ(b.caption, "Brenvik Remote - Start fehlgeschlagen");
  std::string first_message = main::ui_failure_message("GLX: no context", log.string());
  EXPECT_EQ(err, first_message + "\n");
  EXPECT_EQ(first_message.rfind("Brenvik Remote konnte kein Fenster oeffnen.\n\nDieser Rechner", 0), 0u);
  EXPECT_NE(first_message.find("    ondara.exe --install-service\n\nTechnische Meldung:\nGLX: no context\n\n"
                               "Alle Einzelheiten stehen in:\n" + log.string()),
            std::string::npos);
  // A time before the epoch is written as 0.
  EXPECT_EQ(main::start_log_line(-5, "x"), "[unix 0] Start fehlgeschlagen (Ondara 0.1.0): x\n");
}

TEST_F(GuiReport, WatchdogFiresOnlyWithoutAFrame) {
  struct Case {
    const char* env;
    unsigned want;
  };
  // Unset, empty, negative or partly numeric values fall back to 25 seconds. A plain 0 is a valid
  // setting and is kept, and a leading plus is allowed.
  for (Case c : {Case{nullptr, 25}, Case{"0", 0}, Case{"+7", 7}, Case{"7s", 25}, Case{"-1", 25}, Case{"", 25}}) {
    c.env ? ::setenv("VN_FENSTER_FRIST_SEK", c.env, 1) : ::unsetenv("VN_FENSTER_FRIST_SEK");
    EXPECT_EQ(main::watchdog_seconds(), c.want) << (c.env ? c.env : "-");
  }
  ::unsetenv("VN_FENSTER_FRIST_SEK");
  EXPECT_EQ(main::watchdog_verdict(25), "The window did not come up even after 25 seconds (no frame drawn)");
  // Either flag alone silences the verdict, so FRAME_DRAWN is put back before UI_UNAVAILABLE is
  // tried by itself.
  main::FRAME_DRAWN = true;
  EXPECT_FALSE(main::watchdog_verdict(25));
  main::FRAME_DRAWN = false;
  main::UI_UNAVAILABLE = true;
  EXPECT_FALSE(main::watchdog_verdict(25)) << "the window start reports that case itself";
}

TEST_F(GuiReport, WatchdogReportsThenRunsHeadless) {
  base::ManualClock clock;
  auto t0 = clock.now();
  Box b;
  std::stop_source stop;
  int calls = 0;
  // The first two ids are equal on purpose: the second status line repeats the first and must not
  // be written again.
  std::vector<std::string> ids = {"123 456 789", "123 456 789", "987 654 321"};
  main::HostStatusView status{
      [&] {
        // The index is clamped to the last id, so a further call would not run past the list. The
        // third call requests the stop, which ends the headless loop after its three passes.
        std::string id = ids[std::min<size_t>(calls, ids.size() - 1)];
        if (++calls == int(ids.size())) stop.request_stop();
        return id;
      },
      [] { return std::string("Bereit"); }};
  ::testing::internal::CaptureStdout();
  main::window_watchdog(status, clock, box_into(b), stop.get_token());
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(b.shown, 1);
  EXPECT_NE(read(dir_ / "cfg" / "start.log").find("): The window did not come up even after 25 seconds (no frame drawn)\n"),
            std::string::npos);
  // Only changed lines are written.
  EXPECT_EQ(read(dir_ / "cfg" / "capture.log"),
            "UI does not work - continuing as a host without a window\n"
            "ohne Fenster: ID 123 456 789 | Bereit\n"
            "ohne Fenster: ID 987 654 321 | Bereit\n");
  EXPECT_EQ(out, "ohne Fenster: ID 123 456 789 | Bereit\nohne Fenster: ID 987 654 321 | Bereit\n");
  // 25 s until the verdict plus three headless passes of 5 s make 40 s of manual time.
  EXPECT_EQ(clock.now() - t0, 25s + 3 * 5s);
}

TEST_F(GuiReport, WatchdogStaysQuietWhenTheWindowDrew) {
  base::ManualClock clock;
  main::FRAME_DRAWN = true;
  Box b;
  // The status view is empty and no stop token is given, so the call has to return after seeing
  // the drawn frame instead of entering the headless loop.
  main::window_watchdog({}, clock, box_into(b));
  EXPECT_EQ(b.shown, 0);
  EXPECT_FALSE(fs::exists(dir_ / "cfg" / "start.log"));
}

}  // namespace
