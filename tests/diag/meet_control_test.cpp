// --meetsteuer in a meeting through a loopback od-relay with its media side, in a
// private network namespace: the mode's two participants control this display.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/meet_rtc/media_world.hpp"

#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using meettest::Child;
using meettest::field;

using Home = rtctest::MeetHome;

class MeetControlMode : public rtctest::MediaWorld {
 protected:
  // DISPLAY is passed on explicitly, and leaving it out is how a test gets a child without a
  // screen. The runtime directory lies in the participant's own home, so two children do not share
  // one.
  std::unique_ptr<Child> ondara(const Home& h, std::vector<std::string> args, bool display = true) const {
    std::vector<std::string> extra{"XDG_RUNTIME_DIR=" + h.dir.path.string()};
    if (const char* d = std::getenv("DISPLAY"); d && display) extra.push_back(std::string("DISPLAY=") + d);
    return MediaWorld::ondara(h, std::move(args), std::move(extra));
  }
  // All the lines until the end of output.
  static std::vector<std::string> lines(Child& c) {
    // Call this before wait_exit(): it returns when no further line comes, or none within 60 s.
    std::vector<std::string> out;
    while (auto l = c.line(60s)) out.push_back(*l);
    return out;
  }
  static std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (auto& l : v) s += l + "\n";
    return s;
  }
};

TEST_F(MeetControlMode, ThePointerOfThisDisplayFollowsTheMovesSentThroughTheMeeting) {
  const char* name = std::getenv("DISPLAY");
  ASSERT_NE(name, nullptr) << "needs the test display";
  Display* d = XOpenDisplay(name);
  ASSERT_NE(d, nullptr);
  // Parks the pointer away from both targets, so the position found at the end can only come from
  // the moves. XSync makes sure the server has handled the warp before the child starts.
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 5, 5);
  XSync(d, False);

  Home h(true);
  auto run = ondara(h, {"--meetsteuer", "--create", "Steuertest", "--name", "Anna", "--seconds", "60"});
  auto out = lines(*run);
  EXPECT_EQ(run->wait_exit(30s), 0) << joined(out);
  // Other lines of the output are left out, so the indexes below count only steps and the result.
  std::vector<std::string> steps;
  for (auto& l : out)
    if (l.starts_with("step ") || l.starts_with("result ")) steps.push_back(l);
  // Has to be an ASSERT, since the checks below index up to steps[6].
  ASSERT_EQ(steps.size(), 7u) << joined(out);
  EXPECT_TRUE(steps[0].starts_with("step join ok pc=")) << steps[0];
  EXPECT_EQ(field(steps[1], "path"), "rtc") << steps[1];
  EXPECT_NE(field(steps[1], "peer"), field(steps[0], "pc")) << "the controller is the other participant";
  // The pixel values expected below hold only for this screen size.
  EXPECT_EQ(steps[2], "step ready ok size=1920x1080");
  // Ten-thousandths of the 1920 x 1080 screen, a pixel either way for the rounding.
  auto at = [](const std::string& l) {
    // Stays at -1,-1 if the field is missing or unreadable, which is too far from the expected
    // points to pass.
    std::pair<int, int> p{-1, -1};
    std::sscanf(field(l, "at").c_str(), "%d,%d", &p.first, &p.second);
    return p;
  };
  EXPECT_TRUE(steps[3].starts_with("step move 2500 2500 ok ")) << steps[3];
  // 2500 of 10000 is a quarter: 1920 / 4 = 480 across and 1080 / 4 = 270 down.
  EXPECT_NEAR(at(steps[3]).first, 480, 1);
  EXPECT_NEAR(at(steps[3]).second, 270, 1);
  EXPECT_TRUE(steps[4].starts_with("step move 7500 6000 ok ")) << steps[4];
  // 1920 * 0.75 = 1440 across and 1080 * 0.6 = 648 down.
  EXPECT_NEAR(at(steps[4]).first, 1440, 1);
  EXPECT_NEAR(at(steps[4]).second, 648, 1);
  EXPECT_EQ(steps[5], "step bye ok");
  EXPECT_EQ(steps[6], "result ok");

  // Seen from another client of the display, the pointer is where the last move put it.
  Window r, c;
  int x = 0, y = 0, wx, wy;
  unsigned m;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &x, &y, &wx, &wy, &m);
  // No tolerance here: the mode reported whole pixels after its last move, and the X server must
  // give the same ones.
  EXPECT_EQ(std::pair(x, y), at(steps[4]));
  XCloseDisplay(d);
}

TEST_F(MeetControlMode, JoinsAMeetingOthersAreInAndControlsOnlyItsOwnPc) {
  Home host(true), guest(false);
  // Olga keeps the meeting open and is a second possible target, which is what makes the check on
  // the controlled peer meaningful. She runs without a display.
  auto other = ondara(host, {"--meettest", "--create", "Runde", "--name", "Olga", "--seconds", "60"}, false);
  auto created = other->wait_for("created ", 20s);
  ASSERT_TRUE(created);
  auto run = ondara(guest, {"--meetsteuer", "--join", field(*created, "id"), field(*created, "pass"), "--name",
                            "Gast", "--seconds", "60"});
  auto out = lines(*run);
  EXPECT_EQ(run->wait_exit(30s), 0) << joined(out);
  // Taken from the run's own join step, because the id is not known beforehand. If it stays empty,
  // the ASSERT stops the test before out.back() could meet an empty list.
  std::string pc;
  for (auto& l : out)
    if (l.starts_with("step join ok ")) pc = field(l, "pc");
  ASSERT_FALSE(pc.empty()) << joined(out);
  EXPECT_NE(std::find(out.begin(), out.end(), "steuer: controlling peer=" + pc), out.end()) << joined(out);
  EXPECT_EQ(out.back(), "result ok") << joined(out);
}

TEST_F(MeetControlMode, BadArgumentsNoDisplayNoAccountOrNoMeetingFail) {
  Home signed_in(true), guest(false);
  struct Case {
    const char* what;
    // A reference, so the homes must outlive the cases; they are declared before them. Several
    // cases share one home and run one after another.
    const Home& home;
    std::vector<std::string> args;
    bool display;
    std::string says;  // in stderr's usage or in the result line
  };
  // An empty text marks the two argument errors, which are checked only by their exit code and the
  // lack of steps. The other cases must also name their reason.
  const std::vector<Case> cases = {
      {"no meeting named", signed_in, {"--meetsteuer", "--seconds", "5"}, true, ""},
      {"waiting room", signed_in, {"--meetsteuer", "--create", "X", "--waiting-room"}, true, ""},
      {"no display", signed_in, {"--meetsteuer", "--create", "X", "--seconds", "10"}, false, "result failed: no display"},
      {"no account to create with", guest, {"--meetsteuer", "--create", "X", "--seconds", "10"}, true,
       "result failed: no meeting created"},
      {"a meeting that does not exist", guest, {"--meetsteuer", "--join", "123-456-789", "falsch", "--seconds", "10"},
       true, "result failed: the controlled PC did not join"},
  };
  for (const auto& k : cases) {
    auto run = ondara(k.home, k.args, k.display);
    auto out = joined(lines(*run));
    EXPECT_EQ(run->wait_exit(30s), 1) << k.what << "\n" << out;
    if (!k.says.empty()) {
      EXPECT_NE(out.find(k.says), std::string::npos) << k.what << "\n" << out;
    }
    // Each of these runs has to fail before its first step is reported, so not even a join may
    // show up in the output.
    EXPECT_EQ(out.find("step "), std::string::npos) << k.what << "\n" << out;
  }
}

}  // namespace
