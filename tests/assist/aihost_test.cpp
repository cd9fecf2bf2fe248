/*
 * Checks the command host from the request down to its helpers. The serve tests feed JSON bodies
 * to serve_request through a fake set of gates that records pushed messages, log lines and
 * commands, so no real shell runs there. The remaining tests call the helpers directly: text
 * capping and decoding, path expansion, the real shell with its time limit and temporary files,
 * and the window list. Tests that depend on environment variables set them before the call, since
 * the helpers read them while running.
 */
#include "assist/aihost.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "assist/aihost_files.hpp"
#include "assist/aihost_shell.hpp"
#include "assist/aihost_windows.hpp"
#include "net/codec.hpp"
#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::EnvGuard;
using testsupport::TempDir;

// What the fake gates recorded. FakeHost::serve clears pushed before a request, while log and ran
// grow for as long as the host lives.
struct Served {
  std::vector<std::vector<uint8_t>> pushed;
  std::vector<std::string> log;
  std::vector<std::string> ran;  // "shell|limit|command"
};

// The defaults let a request through: not paused, notice shown, and the notice owner equal to the
// session (7). A test changes one of these to close a gate.
struct FakeHost {
  bool paused = false, notice = true;
  uint64_t owner = 7, session = 7;
  Served served;

  // The callbacks hold this, so the FakeHost must outlive the Gates and stay where it is. Pause,
  // notice and owner are read when asked, but session is copied here, so changing it later has no
  // effect on gates already built.
  aihost::Gates gates() {
    aihost::Gates g;
    g.paused = [this] { return paused; };
    g.notice_shown = [this] { return notice; };
    g.notice_owner = [this] { return owner; };
    g.session = session;
    g.log = [this](std::string_view l) { served.log.emplace_back(l); };
    g.run = [this](const std::string& c, const std::string& sh, int limit) {
      served.ran.push_back(sh + "|" + std::to_string(limit) + "|" + c);
      aihost::Answer a = aihost::ok_reply("ran");
      // A nonzero code shows that the runner's exit code reaches the answer unchanged and that the
      // answer still says ok.
      a.exit_code = 3;
      return a;
    };
    return g;
  }

  // The one AiRes body pushed for a request.
  std::string serve(uint32_t id, std::string_view body) {
    served.pushed.clear();
    aihost::serve_request(id, body, [this](std::vector<uint8_t> b) { served.pushed.push_back(std::move(b)); return true; },
                          gates());
    // gtest's ASSERT macros need a function returning void, so here a failure is recorded with
    // EXPECT and an empty string is returned, which then also fails the caller's comparison.
    EXPECT_EQ(served.pushed.size(), 1u);
    if (served.pushed.empty()) return {};
    auto msg = proto::decode(served.pushed[0]);
    EXPECT_TRUE(msg);
    if (!msg) return {};
    auto* res = std::get_if<proto::AiRes>(&*msg);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->id, id);
    return res->body;
  }
};

// Answers are compared as whole strings, so the alphabetical key order of the JSON matters. A
// missing op, a non-string op and broken JSON all end as an unknown operation with an empty name,
// logged as "?". Only the exact word "cmd" selects cmd; "CMD" runs as powershell. Shell commands
// get a limit of 90 and system_info gets 30.
TEST(AiHostServe, GatesOpsAndExactAnswers) {
  const std::string notice = R"({"error":"The assistant notice is not shown on this PC - request refused.","ok":false})";
  struct Case {
    const char* name;
    bool paused, notice;
    uint64_t owner;
    // An empty ran means that no command may reach the runner, which is what shows that a refusal
    // comes before execution.
    std::string body, answer, log, ran;
  } cases[] = {
      {"pause wins over a shown notice", true, true, 7, R"({"op":"shell","command":"id"})",
       R"({"error":"The person at the PC has paused the control. Wait for them or ask the technician.","ok":false})",
       "assistant: shell -> refused/failed", ""},
      {"notice off", false, false, 7, R"({"op":"shell","command":"id"})", notice, "assistant: shell -> refused/failed", ""},
      {"another session owns the notice", false, true, 9, R"({"op":"shell","command":"id"})", notice,
       "assistant: shell -> refused/failed", ""},
      {"nobody owns the notice", false, true, 0, R"({"op":"read_file","path":"/etc/hostname"})", notice,
       "assistant: read_file -> refused/failed", ""},
      {"no op", false, true, 7, R"({"command":"id"})", R"({"error":"unknown operation: ","ok":false})",
       "assistant: ? -> refused/failed", ""},
      {"op not a string", false, true, 7, R"({"op":5})", R"({"error":"unknown operation: ","ok":false})",
       "assistant: ? -> refused/failed", ""},
      {"not JSON", false, true, 7, "{op:", R"({"error":"unknown operation: ","ok":false})",
       "assistant: ? -> refused/failed", ""},
      {"unknown op", false, true, 7, R"({"op":"reboot"})", R"({"error":"unknown operation: reboot","ok":false})",
       "assistant: reboot -> refused/failed", ""},
      {"op matched exactly", false, true, 7, R"({"op":"Shell","command":"id"})",
       R"({"error":"unknown operation: Shell","ok":false})", "assistant: Shell -> refused/failed", ""},
      {"shell cmd", false, true, 7, R"({"op":"shell","command":"dir","shell":"cmd"})",
       R"({"exit_code":3,"ok":true,"text":"ran"})", "assistant: shell -> ok", "cmd|90|dir"},
      {"shell CMD is powershell", false, true, 7, R"({"op":"shell","command":"dir","shell":"CMD","x":1})",
       R"({"exit_code":3,"ok":true,"text":"ran"})", "assistant: shell -> ok", "powershell|90|dir"},
      {"system_info", false, true, 7, R"({"op":"system_info"})", R"({"exit_code":3,"ok":true,"text":"ran"})",
       "assistant: system_info -> ok", "powershell|30|" + std::string(aihost::system_info_query())},
      {"blank path", false, true, 7, R"({"op":"list_dir","path":"  "})", R"({"error":"path missing","ok":false})",
       "assistant: list_dir -> refused/failed", ""},
      {"path of the wrong type", false, true, 7, R"({"op":"read_file","path":["/etc/hostname"]})",
       R"({"error":"path missing","ok":false})", "assistant: read_file -> refused/failed", ""},
  };
  for (const auto& c : cases) {
    // A new host for each row, otherwise the log would hold lines of earlier rows and the count of
    // one would fail.
    FakeHost h;
    h.paused = c.paused, h.notice = c.notice, h.owner = c.owner;
    EXPECT_EQ(h.serve(41, c.body), c.answer) << c.name;
    ASSERT_EQ(h.served.log.size(), 1u) << c.name;
    EXPECT_EQ(h.served.log[0], c.log) << c.name;
    EXPECT_EQ(h.served.ran.empty() ? "" : h.served.ran[0], c.ran) << c.name;
  }
}

TEST(AiHostServe, ClosedQueueDropsTheAnswer) {
  FakeHost h;
  std::vector<std::string> log;
  auto g = h.gates();
  g.log = [&](std::string_view l) { log.emplace_back(l); };
  // The push callback returns false, as a closed queue would. The request must still finish and
  // leave its single log line.
  aihost::serve_request(1, R"({"op":"nothing"})", [](std::vector<uint8_t>) { return false; }, g);
  EXPECT_EQ(log, std::vector<std::string>{"assistant: nothing -> refused/failed"});
}

TEST(AiHostText, CapAtCharacterBoundary) {
  // Text of exactly the limit stays as it is. One byte more is cut back to the limit and the mark
  // is added on top, so a capped text is longer than the limit by the mark.
  std::string exact(aihost::kAnswerTextBytes, 'a');
  EXPECT_TRUE(aihost::cap_text(exact) == exact);
  EXPECT_TRUE(aihost::cap_text(exact + "b") == exact + "\n… (cut)");
  // A two-byte character straddling the limit is left out whole.
  std::string straddle(aihost::kAnswerTextBytes - 1, 'a');
  EXPECT_TRUE(aihost::cap_text(straddle + "ä") == straddle + "\n… (cut)");
  // The counterpart to the straddling case: limit - 2 plus the two bytes of ä is exactly the
  // limit, so nothing is cut.
  std::string fits(aihost::kAnswerTextBytes - 2, 'a');
  EXPECT_TRUE(aihost::cap_text(fits + "ä") == fits + "ä");
  // The error text is not capped.
  EXPECT_EQ(aihost::error_reply(exact + "b").error.size(), exact.size() + 1);
}

TEST(AiHostText, DecodeUtf16AndInvalidBytes) {
  using namespace std::string_literals;
  // With the mark FF FE the rest is read as little-endian 16-bit units: D83D DE00 gives 0x10000 +
  // (0x3D << 10) + 0x200 = U+1F600. Without it the bytes are taken as UTF-8 and an invalid byte
  // becomes U+FFFD alone, so the z after a stray C3 survives.
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"\xFF\xFEh\0i\0"s, "hi"},
      {"\xFF\xFE\xE4\0\x3D\xD8\x00\xDE"s, "ä😀"},   // surrogate pair
      {"\xFF\xFE\x00\xD8x\0"s, "\uFFFDx"},          // lone high surrogate
      {"\xFF\xFE\x00\xDC"s, "\uFFFD"},               // lone low surrogate
      {"\xFF\xFEh\0i"s, "h"},                        // final odd byte dropped
      {"\xFF\xFE"s, ""},
      {"a\xC3z"s, "a\uFFFDz"},
      {"\xFE\xFFh\0"s, "\uFFFD\uFFFDh\0"s},          // no other byte-order mark
      {"grün", "grün"},
  };
  for (const auto& c : cases) EXPECT_EQ(aihost::decode_text(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

TEST(AiHostPath, ResolveRules) {
  // The table needs USERPROFILE and OD_NOSUCH to be unset: the first would take precedence over
  // HOME, and the second stands for an unknown name.
  EnvGuard env({"USERPROFILE", "HOME", "OD_T1", "OD_NOSUCH"});
  setenv("HOME", "/home/x", 1);
  setenv("OD_T1", "/tmp/t", 1);
  // A tilde is expanded at the start, when it stands alone or a slash or backslash follows.
  // Separators are kept and relative paths stay relative. "%%" is an empty name and is copied as
  // it is, which leaves "OD_T1%" without an opening sign; an unpaired sign at the end stays too.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  ~/notes.txt \n", "/home/x/notes.txt"},
      {"~", "/home/x"},
      {"~\\a", "/home/x\\a"},
      {"x~/notes.txt", "x~/notes.txt"},
      {"~user/a", "~user/a"},
      {"%OD_T1%\\a", "/tmp/t\\a"},
      {"%%OD_T1%", "%%OD_T1%"},
      {"%OD_NOSUCH%\\a", "%OD_NOSUCH%\\a"},
      {"%OD_NOSUCH%%OD_T1%", "%OD_NOSUCH%/tmp/t"},  // the scan goes on after an unknown name
      {"a%OD_T1%b%OD_T1%", "a/tmp/tb/tmp/t"},
      {"%OD_T1%x%", "/tmp/tx%"},
      {"rel/a", "rel/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(aihost::resolve_path(c.in), c.want) << c.in;
  setenv("USERPROFILE", "/win/u", 1);
  EXPECT_EQ(aihost::resolve_path("~/a"), "/win/u/a");
  unsetenv("USERPROFILE");
  unsetenv("HOME");
  // With neither variable set the tilde becomes empty text, so the path starts at the root.
  EXPECT_EQ(aihost::resolve_path("~/a"), "/a");
  // Inserted values are not expanded again.
  setenv("OD_T1", "%OD_T1%", 1);
  EXPECT_EQ(aihost::resolve_path("%OD_T1%"), "%OD_T1%");
}

// Lists the temporary files run_shell left in dir. It runs in this process, so its files carry our
// pid; the dash after the pid keeps 12 from matching 123.
std::vector<std::string> own_temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::string prefix = "od-ai-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

// The commands are POSIX shell syntax although the shell is named "powershell" or "cmd". A nonzero
// exit code is still an ok answer, and the code appears both in the text and in exit_code. Output
// of nothing but blanks counts as no output, and stderr follows stdout under its own heading.
TEST(AiHostShell, TextCompositionWithTheRealShell) {
  TempDir tmp("od-aihost");
  EnvGuard env({"TMPDIR", "USERPROFILE"});
  // Sends the temporary files to this test's folder, where the check for leftovers looks.
  setenv("TMPDIR", tmp.path.c_str(), 1);
  struct Case {
    const char* command;
    std::string text;
    int32_t code;
  } cases[] = {
      {"echo hi", "hi\n\n(exit code 0)", 0},
      {"true", "(no output, exit code 0)", 0},
      {"exit 4", "(no output, exit code 4)", 4},
      {"echo '  ' >&2", "(no output, exit code 0)", 0},
      {"echo out; echo bad >&2; exit 2", "out\n\n[stderr]\nbad\n\n(exit code 2)", 2},
      {"printf 'a b' | wc -w", "2\n\n(exit code 0)", 0},  // one argv: the shell sees the pipe
      {"read x; echo \"[$x]\"", "[]\n\n(exit code 0)", 0},  // stdin is empty
  };
  for (const auto& c : cases) {
    auto a = aihost::run_shell(c.command, "powershell", 10);
    EXPECT_TRUE(a.ok) << c.command;
    EXPECT_EQ(a.text, c.text) << c.command;
    EXPECT_EQ(a.exit_code, c.code) << c.command;
  }
  EXPECT_EQ(aihost::run_shell(" \t", "cmd", 10).error, "no command");
  EXPECT_TRUE(own_temp_files(tmp.path).empty());

  // Working folder from USERPROFILE when it names a folder.
  setenv("USERPROFILE", tmp.path.c_str(), 1);
  EXPECT_EQ(aihost::run_shell("pwd", "cmd", 10).text, tmp.path.string() + "\n\n(exit code 0)");
}

TEST(AiHostShell, LimitKillsTheCommandAndItsChildren) {
  TempDir tmp("od-aihost");
  EnvGuard env({"TMPDIR"});
  setenv("TMPDIR", tmp.path.c_str(), 1);
  auto pidfile = tmp.path / "pids";
  // $$ is the shell and $! the background sleep. The pids are written before wait blocks, so they
  // are on disk when the limit strikes after one second.
  std::string cmd = "sleep 60 & echo $$ $! > '" + pidfile.string() + "'; wait";
  auto a = aihost::run_shell(cmd, "powershell", 1);
  ASSERT_TRUE(a.ok);
  // 137 is 128 + 9, the shell convention for death by SIGKILL. There was no output, so the text
  // begins with the line break before the stop note.
  EXPECT_EQ(a.text, "\n[stopped after 1 s time limit]\n(exit code 137)");
  EXPECT_EQ(a.exit_code, 137);
  std::ifstream in(pidfile);
  pid_t shell = 0, child = 0;
  ASSERT_TRUE(in >> shell >> child);
  // The grandchild went with the group (it may take a moment to be reaped by init).
  bool gone = false;
  // Signal 0 delivers nothing and just tests whether the process exists. A killed process exists
  // until it is reaped, hence the polling. The 20 seconds are well below the 60 of the sleep, so
  // it cannot pass by ending on its own.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
    if (::kill(child, 0) != 0 && ::kill(shell, 0) != 0) {
      gone = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  std::vector<std::string> left = own_temp_files(tmp.path);
  EXPECT_TRUE(left.empty());
}

TEST(AiHostShell, TempFilesAreNeverTakenOver) {
  TempDir tmp("od-aihost");
  EnvGuard env({"TMPDIR"});
  // The folder does not exist, so the output files cannot be created. The answer must be this
  // error, with no fallback to another folder.
  setenv("TMPDIR", (tmp.path / "missing").c_str(), 1);
  EXPECT_EQ(aihost::run_shell("echo hi", "cmd", 5).error, "cannot create temp files");
}

TEST(AiHostShell, SystemInfoLines) {
  auto a = aihost::run_shell(std::string(aihost::system_info_query()), "powershell", 30);
  ASSERT_TRUE(a.ok);
  // Each label must begin a line, either at the very start of the text or right after a line
  // break. Their order is left open except for Computer, which has to come first.
  for (const char* head : {"Computer: ", "System: ", "Running as: ", "Last boot: ", "Memory: "})
    EXPECT_TRUE(a.text.starts_with(head) || a.text.find(std::string("\n") + head) != std::string::npos)
        << head << "\n" << a.text;
  EXPECT_TRUE(a.text.starts_with("Computer: ")) << a.text;
}

TEST(AiHostWindows, CollectAndLines) {
  // An empty title or a false fourth argument leaves the window out but still returns true,
  // because the return value says whether to go on collecting, not whether an entry was added. A
  // true last argument adds "(minimised)". When no process name is found the pid is still shown,
  // as in "[ pid 13]".
  std::vector<aihost::WindowEntry> w;
  EXPECT_TRUE(aihost::collect_window(w, "", 1, true, false));
  EXPECT_TRUE(aihost::collect_window(w, "hidden", 1, false, false));
  EXPECT_TRUE(aihost::collect_window(w, "Editor", 12, true, false));
  EXPECT_TRUE(aihost::collect_window(w, "Mail", 13, true, true));
  auto lines = aihost::window_lines(w, [](uint32_t pid) { return pid == 12 ? std::string("gedit") : std::string(); });
  EXPECT_EQ(lines, (std::vector<std::string>{"Editor  [gedit pid 12]", "Mail  (minimised)  [ pid 13]"}));
  std::vector<aihost::WindowEntry> many;
  // The call that stores the last permitted entry is the one that returns false. With a limit of 3
  // the results would be true, true, false: two counted calls and three entries, hence calls + 1.
  size_t calls = 0;
  while (aihost::collect_window(many, "t", 1, true, false)) ++calls;
  EXPECT_EQ(many.size(), aihost::kMaxWindows);
  EXPECT_EQ(calls + 1, aihost::kMaxWindows);
}

}  // namespace
