// `ondara --session-window` as a black box: what it does with its standard input.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/child_process.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace std::chrono_literals;

// Holds what one run of the real program leaves behind: its standard output, its exit code and its
// log. run_child() starts it with pipes in a temporary configuration directory, writes the input
// pieces, waits for the end and fills this in. The tests then search the output for event lines
// and the log for the accepted job and the reason for ending. An exit code of -1 means that the
// child did not start, was killed or did not exit normally.
struct Outcome {
  std::string out;
  int exit_code = -1;
  std::string log;
};

// Runs the child with the given input pieces (each written after `gap`); closes
// its input at the end when `close_input`, and waits at most 20 s for it.
Outcome run_child(const std::vector<std::string>& pieces, bool close_input, std::chrono::milliseconds gap = 0ms) {
  testsupport::TempDir dir{"od-sw-child"};
  const char* display = std::getenv("DISPLAY");
  std::vector<std::string> env = {"VN_CONFIG=" + dir.path.string(), "HOME=" + dir.path.string(),
                                  "VN_RELAY=ws://127.0.0.1:9/vn/ws", "VN_ALLOW_INSECURE_RELAY=1",
                                  std::string("DISPLAY=") + (display ? display : ":0"), "PATH=/usr/bin:/bin"};
  auto p = platform::spawn_piped(ONDARA_BUILD_DIR "/ondara", {"--session-window"}, &env);
  EXPECT_TRUE(p) << (p ? "" : p.error().cause);
  if (!p) return {};
  Outcome o;
  // Output is drained in parallel, since a child that fills the pipe would block and never reach
  // its exit.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(p->stdout_fd, buf, sizeof buf)) > 0;) o.out.append(buf, size_t(n));
  });
  for (const auto& piece : pieces) {
    std::this_thread::sleep_for(gap);
    (void)platform::write_all(p->stdin_fd, piece);
  }
  if (close_input) platform::close_fd(p->stdin_fd);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + 20s;
  pid_t r = 0;
  // With WNOHANG a result of 0 means still running, which allows the time limit.
  while ((r = waitpid(p->pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  // `r` stays 0 here, so a killed child is reported with -1 below.
  if (r == 0) platform::kill_child(p->pid);
  platform::close_fd(p->stdin_fd);
  // Reading ends once the child's side of the pipe is closed, so the join comes after the wait and
  // before our end is closed.
  reader.join();
  platform::close_fd(p->stdout_fd);
  o.exit_code = r == p->pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(dir.path / "capture.log");
  std::stringstream ss;
  ss << in.rdbuf();
  o.log = ss.str();
  return o;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches would count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SessionWindowChild, NoJobNoWindowNoOutput) {
  // In turn: no line at all, an empty line, no JSON, a duplicate key, a number as ID, an ID
  // without digits and bytes that are not UTF-8.
  for (const char* input : {"", "\n", "not json\n", "{\"id\":\"1\",\"id\":\"2\"}\n", "{\"id\":5}\n",
                            "{\"id\":\"abc\",\"password\":\"x\"}\n", "{\"id\":\"1\xff\"}\n"}) {
    Outcome o = run_child({input}, true);
    EXPECT_EQ(o.exit_code, 0) << input;
    EXPECT_EQ(o.out, "") << input;
    EXPECT_NE(o.log.find("sessionwin child: no job on stdin - nothing to do"), std::string::npos) << input;
  }
}

TEST(SessionWindowChild, TwoClosesEndItOnceAndTheLogKeepsTheSecret) {
  // The input stays open, so the end must come from the command and not from a closed pipe. The
  // pauses let the job start before the first close arrives.
  Outcome o = run_child({"{\"id\":\"123 456 789\",\"password\":\"GEHEIM-pw\",\"token\":\"GEHEIM-tok\"}\n",
                         "close\n", "close\n"},
                        false, 1500ms);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(count(o.out, "ODSESS {\"ev\":\"ended\""), 1u) << o.out;
  EXPECT_EQ(count(o.out, "ODSESS {\"ev\":\"hwnd\",\"v\":"), 1u) << o.out;
  EXPECT_NE(o.log.find("Job { id: \"123456789\", auth: \"password\" }"), std::string::npos) << o.log;
  // Password and token share this word, so one search covers both.
  EXPECT_EQ(o.log.find("GEHEIM"), std::string::npos);
  EXPECT_EQ(o.out.find("GEHEIM"), std::string::npos);
}

TEST(SessionWindowChild, EndOfInputIsAClose) {
  // No close command is written; the closed input alone has to end the session, with the same
  // single event.
  Outcome o = run_child({"{\"id\":\"123456789\",\"ticket\":\"t\"}\n"}, true, 0ms);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(count(o.out, "ODSESS {\"ev\":\"ended\""), 1u) << o.out;
  EXPECT_NE(o.log.find("auth: \"ticket\""), std::string::npos);
  EXPECT_NE(o.log.find("the app ended it / is gone"), std::string::npos);
}

}  // namespace
