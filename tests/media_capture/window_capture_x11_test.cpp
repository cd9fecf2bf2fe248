/*
 * Checks window capture and the window list against a real X server. The capture tests change a
 * window through the fixture's connection, call XSync so that the server has carried out the
 * change, and only then ask the capturer for a frame. The list test needs windows of another
 * process, so it forks a child that makes them on its own connection. Two pipes keep the processes
 * in step: one reports that the windows exist, the other keeps the child alive until the parent
 * has finished looking.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "media/capture/window.hpp"
#include "x11_fixture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib macro; ours is base::Status

namespace capture::testing {
namespace {

using WindowCapture = X11Test;

// Xlib takes 32-bit property items as an array of long, even where long has 64 bits, hence the
// vector type. The new list replaces the old one. The connection is a parameter because the forked
// child uses its own.
void set_atom_list(Display* d, Window w, const char* prop, std::vector<const char*> values) {
  std::vector<long> atoms;
  for (auto v : values) atoms.push_back(long(XInternAtom(d, v, False)));
  XChangeProperty(d, w, XInternAtom(d, prop, False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
}

TEST_F(WindowCapture, CapturesATestWindowAndFollowsItUntilItCloses) {
  auto win = make_window(300, 200, 200, 150, 0x2040c0, "od capture target");
  // Paints the top left 50 by 40 pixels, so (10, 10) shows the patch and (150, 100) the
  // background. Two colours also show a shifted picture or swapped colour bytes.
  GC gc = XCreateGC(dpy(), Window(win), 0, nullptr);
  XSetForeground(dpy(), gc, 0xe0a000);
  XFillRectangle(dpy(), Window(win), gc, 0, 0, 50, 40);
  XFreeGC(dpy(), gc);
  XSync(dpy(), False);

  auto cap = window::capture_window(win);
  ASSERT_TRUE(cap) << cap.error().text();
  auto& c = **cap;
  EXPECT_EQ(c.name(), "window");
  EXPECT_EQ(c.size(), (std::pair<uint32_t, uint32_t>{200, 150}));
  ASSERT_EQ(c.next_frame(0), GrabOutcome::NewFrame);
  EXPECT_EQ(c.origin(), (std::pair<int32_t, int32_t>{300, 200}));
  EXPECT_EQ(rgb_at(c.frame(), 10, 10), 0xe0a000u);
  EXPECT_EQ(rgb_at(c.frame(), 150, 100), 0x2040c0u);

  // Moves and size changes show with the next grab.
  XMoveResizeWindow(dpy(), Window(win), 320, 210, 180, 120);
  XSync(dpy(), False);
  ASSERT_EQ(c.next_frame(0), GrabOutcome::NewFrame);
  EXPECT_EQ(c.origin(), (std::pair<int32_t, int32_t>{320, 210}));
  EXPECT_EQ(c.size(), (std::pair<uint32_t, uint32_t>{180, 120}));
  // Rows follow each other without padding, 86400 bytes in all.
  EXPECT_EQ(c.frame().pixels.size(), 180u * 120 * 4);

  // Minimised: the last picture stays.
  set_atom_list(dpy(), Window(win), "_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN"});
  XSync(dpy(), False);
  EXPECT_EQ(c.next_frame(0), GrabOutcome::Unchanged);
  // Takes the hidden mark off again, so that the loss checked next can come only from closing the
  // window.
  XDeleteProperty(dpy(), Window(win), XInternAtom(dpy(), "_NET_WM_STATE", False));

  XDestroyWindow(dpy(), Window(win));
  XSync(dpy(), False);
  EXPECT_EQ(c.next_frame(0), GrabOutcome::Lost);
  auto again = window::capture_window(win);
  // A window that is gone is refused when capture starts, while a capture already running reports
  // Lost from next_frame.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the window no longer exists");
  EXPECT_FALSE(window::capture_window(0));
  EXPECT_FALSE(window::window_bounds(win));
}

TEST_F(WindowCapture, CoveredPartsAreCapturedFromTheWindowItself) {
  auto win = make_window(600, 300, 120, 90, 0x10f010, "od covered");
  auto cap = window::capture_window(win);
  ASSERT_TRUE(cap);
  ASSERT_EQ((*cap)->next_frame(0), GrabOutcome::NewFrame);  // redirects the window off screen
  make_window(620, 320, 60, 40, 0xf01010, "od cover");
  ASSERT_EQ((*cap)->next_frame(0), GrabOutcome::NewFrame);
  // This is screen point (630, 330), under the cover, which spans 620 to 679 across and 320 to 359
  // down. A copy taken from the screen would give the cover's 0xf01010.
  EXPECT_EQ(rgb_at((*cap)->frame(), 30, 30), 0x10f010u);
}

TEST_F(WindowCapture, TinyWindowGetsATwoByTwoBitmap) {
  auto win = make_window(50, 50, 1, 1, 0xffffff, "od tiny");
  auto cap = window::capture_window(win);
  ASSERT_TRUE(cap);
  EXPECT_EQ((*cap)->size(), (std::pair<uint32_t, uint32_t>{2, 2}));
  ASSERT_EQ((*cap)->next_frame(0), GrabOutcome::NewFrame);
  EXPECT_EQ((*cap)->frame().pixels.size(), 16u);
  EXPECT_EQ(rgb_at((*cap)->frame(), 0, 0), 0xffffffu);
  // rgb_at answers 0xdeadbeef for a pixel outside the buffer, so 0 shows that the pixel exists and
  // is black.
  EXPECT_EQ(rgb_at((*cap)->frame(), 1, 1), 0u);  // beyond the window
}

// Another process makes windows of every kind; only the shareable ones are listed.
TEST_F(WindowCapture, ListOffersOnlyShareableWindowsOfOtherProcesses) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, so it never runs the fixture's TearDown or the rest of
  // the test program.
  if (child == 0) {
    close(ready[0]);
    close(done[1]);
    // The connection inherited from the parent must not be used here: both processes would write
    // to one socket and mix up their requests.
    Display* d = XOpenDisplay(nullptr);
    if (!d) _exit(2);
    long pid = getpid();
    // Leaves the window unmapped when map is false, so the caller can set type, owner or state
    // before it first appears.
    auto make = [&](const char* title, int w, int h, bool map) {
      Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 700, 400, unsigned(w), unsigned(h), 0, 0, 0x808080);
      if (title) XStoreName(d, win, title);
      XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
      if (map) XMapWindow(d, win);
      return win;
    };
    Window editor = make("Shared Editor", 300, 200, true);
    Window tool = make("Tool Palette", 300, 200, false);
    set_atom_list(d, tool, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_UTILITY"});
    XMapWindow(d, tool);
    Window owned = make("Owned Dialog", 300, 200, false);
    XSetTransientForHint(d, owned, editor);
    XMapWindow(d, owned);
    make("Tiny", 100, 50, true);
    make(nullptr, 300, 200, true);
    make("Hidden", 300, 200, false);
    Window above = make("Above", 300, 200, false);
    set_atom_list(d, above, "_NET_WM_STATE", {"_NET_WM_STATE_ABOVE"});
    XMapWindow(d, above);
    Window mini = make("Minimised", 300, 200, false);
    // WM_STATE holds the state and the icon window; 0 means there is no icon window.
    long state[2] = {IconicState, 0};
    Atom wm_state = XInternAtom(d, "WM_STATE", False);
    XChangeProperty(d, mini, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
    // The windows must exist on the server before the byte is sent, or the parent could list too
    // early.
    XSync(d, False);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(3);
    (void)!read(done[0], &byte, 1);  // until the parent is done
    XCloseDisplay(d);
    _exit(0);
  }
  // With its own copy of the write end closed, the parent's read returns 0 instead of hanging if
  // the child dies early.
  close(ready[1]);
  close(done[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  make_window(10, 10, 300, 200, 0x444444, "Own Window");

  std::vector<std::string> titles;
  std::vector<window::WindowHandle> mine;
  for (const auto& e : window::list_windows()) {
    EXPECT_NE(e.title, "Own Window");
    // The server may have windows from other programs, so only titles made here are collected. The
    // unwanted ones are named too, so that a wrongly listed one upsets the comparison.
    if (e.title == "Shared Editor" || e.title == "Above" || e.title == "Tool Palette" || e.title == "Owned Dialog" ||
        e.title == "Tiny" || e.title == "Hidden" || e.title == "Minimised") {
      titles.push_back(e.title);
      // The forked child keeps the name of the test program, so renaming that program breaks this
      // line.
      EXPECT_EQ(e.process, "media_capture_x11_tests");
      EXPECT_EQ(e.width, 300);
      EXPECT_EQ(e.height, 200);
    }
  }
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Above", "Shared Editor"}));

  auto found = window::find_process_window(uint32_t(child));
  ASSERT_TRUE(found);
  auto topmost = window::find_topmost_by_title(uint32_t(child), "Above");
  // The title has to match in full and the window has to be kept above others: "Abov" fails the
  // first condition, "Shared Editor" the second.
  EXPECT_EQ(topmost.size(), 1u);
  EXPECT_TRUE(window::find_topmost_by_title(uint32_t(child), "Shared Editor").empty());
  EXPECT_TRUE(window::find_topmost_by_title(uint32_t(child), "Abov").empty());
  EXPECT_EQ(window::own_windows().size(), 1u);
  EXPECT_FALSE(window::find_process_window(999999));

  // The topmost candidate of the child is the minimised window, though it is not shown.
  Display* d = dpy();
  char* name = nullptr;
  // X puts a new window on top of its siblings, and this one was created last.
  ASSERT_TRUE(XFetchName(d, Window(*found), &name));
  EXPECT_STREQ(name, "Minimised");
  XFree(name);

  // Must come before waitpid. Closing the last write end ends the child's read, and only then does
  // it exit.
  close(done[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
}

}  // namespace
}  // namespace capture::testing
