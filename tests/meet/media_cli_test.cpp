// `ondara --meetschirm` and `--meetkamera` as the program itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>

#include "base/files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"

namespace {

// The code stays -1 unless the child exits by itself, so a crash by signal or a timeout can't pass
// for exit code 0 or 1.
struct Ran {
  int code = -1;
  std::string out;
};

// Runs the built program with its config and home inside a fresh temporary directory. Both output
// paths name the same file, so a test finds a message whichever stream it went to.
Ran run(const std::vector<std::string>& args, std::vector<std::string> env) {
  testsupport::TempDir dir{"od-meetcli"};
  const std::string out = (dir.path / "out.txt").string();
  env.push_back("VN_CONFIG=" + (dir.path / "cfg").string());
  env.push_back("HOME=" + dir.path.string());
  if (const char* d = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + d);
  std::vector<std::string> argv{ONDARA_BUILD_DIR "/ondara"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = testsupport::exec_child(argv, env, out, out);
  Ran r;
  int st = 0;
  // Polls with WNOHANG instead of blocking, so that a hung child meets the 60 s limit. On a
  // timeout the child is ended and whatever it wrote is still returned.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid = -1;
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      testsupport::end_child(pid);
      break;
    }
    usleep(20'000);
  }
  r.out = base::read_file(out).value_or("");
  return r;
}

TEST(MeetScreenCommand, SharesTheDisplayAndEncodesEvenPicturesWithinFullHd) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the test display";
  Ran r = run({"--meetschirm", "--seconds", "2"}, {});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Teile "), std::string::npos) << r.out;
  std::smatch m;
  // The byte count has no group of its own, so the size is m[4] and m[5]: "size=1280x720" gives w
  // 1280 and h 720.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(pictures=(\d+) encoded=(\d+) keyframes=(\d+) bytes=\d+ size=(\d+)x(\d+))")))
      << r.out;
  EXPECT_GE(std::stoi(m[2]), 1);
  EXPECT_GE(std::stoi(m[3]), 1);
  const int w = std::stoi(m[4]), h = std::stoi(m[5]);
  EXPECT_TRUE(w <= 1920 && h <= 1080 && w % 2 == 0 && h % 2 == 0) << w << "x" << h;
}

TEST(MeetScreenCommand, BadArgumentsPrintTheUsage) {
  // In turn: an option without its value, a monitor that is no number, an option value this
  // command refuses, and a zero duration.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--meetschirm", "--seconds"},
                                                                {"--meetschirm", "--monitor", "x"},
                                                                {"--meetschirm", "--quality", "1"},
                                                                {"--meetkamera", "--seconds", "0"}}) {
    Ran r = run(args, {});
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_NE(r.out.find("usage: ondara " + args[0]), std::string::npos) << r.out;
  }
}

TEST(MeetCameraCommand, TheSyntheticCameraThroughPipelineAndEncoder) {
  Ran r = run({"--meetkamera", "--quality", "0", "--seconds", "2"}, {"VN_TESTCAM=1"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Kamera: "), std::string::npos) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(packets=(\d+) keyframes=(\d+))"))) << r.out;
  EXPECT_GE(std::stoi(m[1]), 5);
  EXPECT_GE(std::stoi(m[2]), 1);
  // The synthetic camera is still switched on here, so the failure comes from the name that
  // matches no camera.
  Ran none = run({"--meetkamera", "--camera", "nirgends", "--seconds", "1"}, {"VN_TESTCAM=1"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.out.find("Keine Kamera: "), std::string::npos) << none.out;
}

}  // namespace
