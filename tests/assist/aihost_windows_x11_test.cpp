// The command host's "windows" answer over real client windows of the test X server.
#include <gtest/gtest.h>
#include <unistd.h>

#include "assist/aihost.hpp"
#include "assist/aihost_windows.hpp"
#include "base/json.hpp"
#include "tests/media_capture/x11_fixture.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

class AihostWindows : public capture::testing::X11Test {};

TEST_F(AihostWindows, FrontToBackWithTheMinimisedOneAndWithoutHiddenOnes) {
  if (HasFatalFailure()) return;
  make_window(10, 10, 80, 60, 0x336699, "Corvo-Test unten");
  make_window(40, 40, 80, 60, 0x993366, "Corvo-Test oben");
  // Minimised as a window manager leaves it: unmapped, WM_STATE Iconic.
  Window small = Window(make_window(70, 70, 80, 60, 0x669933, "Corvo-Test klein"));
  XUnmapWindow(dpy(), small);
  long state[2] = {IconicState, None};
  Atom wm_state = XInternAtom(dpy(), "WM_STATE", False);
  XChangeProperty(dpy(), small, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
  // Hidden without being minimised: not listed.
  XUnmapWindow(dpy(), Window(make_window(100, 100, 80, 60, 0x999999, "Corvo-Test versteckt")));
  XSync(dpy(), False);

  auto a = aihost::windows();
  ASSERT_TRUE(a.ok) << a.text;
  std::string me = "  [assist_x11_tests pid " + std::to_string(getpid()) + "]";
  std::vector<std::string> ours;
  for (size_t at = 0; at < a.text.size();) {
    size_t lf = std::min(a.text.find('\n', at), a.text.size());
    std::string line = a.text.substr(at, lf - at);
    if (line.rfind("Corvo-Test", 0) == 0) ours.push_back(line);
    at = lf + 1;
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Corvo-Test klein  (minimised)" + me, "Corvo-Test oben" + me,
                                            "Corvo-Test unten" + me}))
      << a.text;
  EXPECT_NE(a.text.find(" open windows (front to back):\n"), std::string::npos) << a.text;
}

}  // namespace
