/*
 * Tests the file exchange by which a host asks for consent and prompt processes answer. A request,
 * an answer and a cancel marker are small JSON files in one folder, tied together by the request's
 * nonce. Writing a request clears old answers and markers, and withdrawing it removes request and
 * answer but leaves the marker for prompts still open. Files and folders with the wrong owner,
 * mode or type are refused. Prompt processes are stepped until their exit code has become an
 * answer or they have been ended.
 */
#include "host/consent_files.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>

#include "base/files.hpp"
#include "tests/support/env.hpp"

// Declared by hand because POSIX leaves this to the program; posix_spawn needs it to pass the
// environment on.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using confirmsite::PromptProcess;
using confirmsite::Request;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Writes the bytes unchecked, so tests can plant content the real writers would not produce.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// The placeholder turns a failed read into a plain text mismatch in the test output.
std::string get(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

// Starts the script without waiting. The caller owns the child; the tests hand it to a
// PromptProcess, whose check collects the exit code.
pid_t spawn_sh(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  // The cast is only for the old signature: posix_spawn does not change the argument strings.
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  return pid;
}

// Fixed values let a test compare the written file byte by byte; only the nonce varies.
Request sample(std::string nonce = "00112233445566778899aabbccddeeff") {
  Request r;
  r.nonce = std::move(nonce);
  r.from = "Anna";
  r.code = "4821";
  r.at = 1700000000;
  r.skip_session = 3;
  r.who.name = "Anna";
  return r;
}

TEST(ConsentRequest, NewRequestCleansWhatTheViewerSent) {
  account::ViewerIdentity id;
  // 7 + 250 = 257 characters with a quote and a line break, longer than both limits checked below:
  // 200 bytes for `from` and 64 for the name in `who`.
  id.name = std::string("An\"na\nB") + std::string(250, 'x');
  id.verified = true;
  Request r = confirmsite::new_request(id, "12-34ab5678901");
  EXPECT_TRUE(std::regex_match(r.nonce, std::regex("[0-9a-f]{32}")));
  // Only digits are kept and then cut at eight: 12345678901 becomes 12345678.
  EXPECT_EQ(r.code, "12345678");
  EXPECT_EQ(r.from.find('"'), std::string::npos);
  EXPECT_EQ(r.from.find('\n'), std::string::npos);
  EXPECT_LE(r.from.size(), 200u);
  EXPECT_EQ(r.who.name.size(), 64u);  // cleaned: control character gone, cut at 64
  EXPECT_FALSE(r.auto_allow);
  EXPECT_FALSE(r.local);
  // A coarse lower bound, enough to show that the time is in Unix seconds and was filled in.
  EXPECT_GT(r.at, 1600000000u);
}

TEST(ConsentRequest, FileIsExactPrivateAndReadsBack) {
  TempDir dir;
  // Leftovers of an earlier question. Writing the new request has to remove them, or an old answer
  // would lie beside a new question.
  put(dir.path / "consent-answer.json", R"({"nonce":"x","accept":true})");
  put(dir.path / "consent-cancel.json", R"({"nonce":"x"})");
  Request r = sample();
  r.auto_allow = true;
  r.local = true;
  ASSERT_TRUE(confirmsite::write_request_at(dir.path, r));
  // The exact text fixes key order and spacing, and shows that empty identity fields are written
  // out too.
  EXPECT_EQ(get(dir.path / "consent-request.json"),
            R"({"nonce":"00112233445566778899aabbccddeeff","from":"Anna","code":"4821","at":1700000000,)"
            R"("skip_session":3,"who":{"name":"Anna","email":"","org_name":"","org":0,"verified":false},)"
            R"("auto_allow":true,"local":true})");
  // Comparing the whole mask demands exactly 0600, not merely that the owner may read and write.
  EXPECT_EQ(fs::status(dir.path / "consent-request.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir.path / "consent-answer.json"));
  EXPECT_FALSE(fs::exists(dir.path / "consent-cancel.json"));
  EXPECT_EQ(confirmsite::read_request_at(dir.path), r);
}

TEST(ConsentRequest, ReadingOddFiles) {
  TempDir dir;
  // Holds the required fields without braces, so a case can append to them or wrap them in
  // something else.
  const std::string base = R"("nonce":"n","from":"f","code":"1","at":5,"skip_session":1)";
  struct Case {
    std::string text;
    bool reads;
  };
  // An unknown key is tolerated. A missing required field, a repeated key at either level or a
  // value of the wrong type makes the whole file unreadable instead of being replaced by a
  // default.
  const Case cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"extra":[1,2]})", true},
      {R"({"nonce":"n","from":"f","code":"1","skip_session":1})", false},    // no at
      {"{" + base + R"(,"nonce":"m"})", false},                           // repeated key
      {"{" + base + R"(,"who":{"name":"a","name":"b"}})", false},         // repeated inside who
      {R"({"nonce":1,"from":"f","code":"1","at":5,"skip_session":1})", false},
      {"{" + base + R"(,"auto_allow":"yes"})", false},
      {"{" + base + R"(,"who":[]})", false},
      {"[" + base + "]", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    put(dir.path / "consent-request.json", c.text);
    auto r = confirmsite::read_request_at(dir.path);
    EXPECT_EQ(r.has_value(), c.reads) << c.text;
    if (r && c.reads) {
      // Optional fields that are absent read as an empty identity and false, so an older or
      // shorter file cannot switch on auto_allow.
      EXPECT_EQ(r->who, account::ViewerIdentity{});
      EXPECT_FALSE(r->auto_allow);
      EXPECT_FALSE(r->local);
    }
  }
}

TEST(ConsentAnswer, AnswersAndCancelMarkers) {
  TempDir dir;
  put(dir.path / "consent-answer.json", R"({"nonce":"","accept":true})");
  // Even an empty nonce in the file does not match an empty one asked for: without a question
  // there is no answer.
  EXPECT_EQ(confirmsite::read_answer_at(dir.path, ""), std::nullopt);
  ASSERT_TRUE(confirmsite::write_answer_at(dir.path, "abc", false));
  EXPECT_EQ(get(dir.path / "consent-answer.json"), R"({"nonce":"abc","accept":false})");
  // The result is an optional, so this expects a stored "no", which differs from the nullopt of
  // the next line.
  EXPECT_EQ(confirmsite::read_answer_at(dir.path, "abc"), false);
  EXPECT_EQ(confirmsite::read_answer_at(dir.path, "abd"), std::nullopt);

  // The marker counts only as an object with exactly this nonce: a longer one that starts the
  // same, a number, an array or a repeated key does not cancel.
  const std::pair<const char*, bool> markers[] = {
      {R"({"nonce":"abc"})", true}, {R"({"nonce":7})", false}, {R"(["abc"])", false},
      {R"({"nonce":"abcd"})", false}, {R"({"nonce":"abc","nonce":"abc"})", false},
  };
  for (auto [text, want] : markers) {
    put(dir.path / "consent-cancel.json", text);
    EXPECT_EQ(confirmsite::is_cancelled_at(dir.path, "abc"), want) << text;
  }
  EXPECT_FALSE(confirmsite::is_cancelled_at(dir.path, ""));
  ASSERT_TRUE(confirmsite::write_cancel_at(dir.path, "abc"));
  EXPECT_EQ(get(dir.path / "consent-cancel.json"), R"({"nonce":"abc"})");
}

TEST(ConsentRequest, WithdrawOnlyItsOwnQuestion) {
  TempDir dir;
  ASSERT_TRUE(confirmsite::write_request_at(dir.path, sample("b")));
  // The answer has to come second, because writing the request deletes any answer in the folder.
  ASSERT_TRUE(confirmsite::write_answer_at(dir.path, "b", true));
  // A late withdrawal by the asker of "a" must not take away the question "b" that has replaced
  // it.
  confirmsite::withdraw_request_at(dir.path, "a");
  EXPECT_TRUE(fs::exists(dir.path / "consent-request.json"));
  EXPECT_TRUE(fs::exists(dir.path / "consent-answer.json"));
  ASSERT_TRUE(confirmsite::write_cancel_at(dir.path, "b"));
  confirmsite::withdraw_request_at(dir.path, "b");
  EXPECT_FALSE(fs::exists(dir.path / "consent-request.json"));
  EXPECT_FALSE(fs::exists(dir.path / "consent-answer.json"));
  // The marker outlives the request, so a prompt that is still open can learn that it was
  // cancelled.
  EXPECT_TRUE(fs::exists(dir.path / "consent-cancel.json"));
}

TEST(ConsentForgery, LinksForeignFilesAndOpenFoldersAreRefused) {
  TempDir dir, elsewhere;
  // The answer behind the link is valid and has the right nonce, so the link itself is the only
  // reason left to refuse it.
  ASSERT_TRUE(confirmsite::write_answer_at(elsewhere.path, "abc", true));
  fs::create_symlink(elsewhere.path / "consent-answer.json", dir.path / "consent-answer.json");
  EXPECT_EQ(confirmsite::read_answer_at(dir.path, "abc"), std::nullopt);
  fs::remove(dir.path / "consent-answer.json");
  // Giving a file away needs root; under another user this part is left out.
  if (::geteuid() == 0) {
    ASSERT_TRUE(confirmsite::write_answer_at(dir.path, "abc", true));
    ASSERT_EQ(::chown((dir.path / "consent-answer.json").c_str(), 65534, 65534), 0);
    EXPECT_EQ(confirmsite::read_answer_at(dir.path, "abc"), std::nullopt);
    fs::remove(dir.path / "consent-answer.json");
  }
  ASSERT_TRUE(confirmsite::write_answer_at(dir.path, "abc", true));
  // Who may write in the folder may also swap its files, so an open folder spoils reading and
  // writing alike, whatever the mode of the file.
  fs::permissions(dir.path, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(confirmsite::read_answer_at(dir.path, "abc"), std::nullopt);
  EXPECT_FALSE(confirmsite::write_request_at(dir.path, sample()));
  fs::permissions(dir.path, fs::perms::others_write, fs::perm_options::remove);
  // The same file counts again once the folder is closed, which shows that the folder's mode alone
  // was the reason.
  EXPECT_EQ(confirmsite::read_answer_at(dir.path, "abc"), true);
}

// Runs `body` in a child with the uid and gid `uid`; its exit code (0 when body said true).
int as_user(uid_t uid, const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order is forced: after setuid the process may no longer change its groups. Emptying the
    // list first drops root's extra groups, which would otherwise stay with the child.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(2);
    // _exit skips the exit handlers and the buffered output copied from the parent, which would
    // otherwise run or appear twice.
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 0 and 1 are the body's result, 2 a failed change of user and 3 a death by signal, so a broken
  // setup is not mistaken for a refusal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// The machine folder is root's and closed to others; the questions of an agent that runs
// as a session's user go through the subfolder the service hands to that user.
TEST(ConsentExchange, TheAgentsUserAndRootShareTheSubfolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  TempDir machine;
  // 0755 lets the agent pass through to the subfolder without being able to create anything beside
  // it.
  fs::permissions(machine.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  const fs::path dir = confirmsite::exchange_dir_in(machine.path);
  const uid_t agent = 65534, other = 65533;
  // A link planted where the folder goes is replaced, not followed.
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path, dir);
  ASSERT_TRUE(confirmsite::prepare_exchange_dir_in(machine.path, agent, agent));
  struct stat sb{};
  // lstat does not follow links, so a link left in place would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(dir.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_uid, agent);
  // The mask includes the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(sb.st_mode & 07777, 0755u);

  // The agent asks as its user; root's service reads the question and writes the answer,
  // which the agent reads back.
  const Request r = sample("q7");
  EXPECT_EQ(as_user(agent, [&] { return bool(confirmsite::write_request_at(dir, r)); }), 0);
  EXPECT_EQ(confirmsite::read_request_at(dir), r);
  ASSERT_TRUE(confirmsite::write_answer_at(dir, "q7", true));
  // Comparing with true demands an answer that exists and allows; nullopt would give exit code 1.
  EXPECT_EQ(as_user(agent, [&] { return confirmsite::read_answer_at(dir, "q7") == true; }), 0);
  // Nobody else can write there, and a file of a third user is refused even by root.
  EXPECT_EQ(as_user(other, [&] { return bool(confirmsite::write_cancel_at(dir, "q7")); }), 1);
  ASSERT_TRUE(confirmsite::write_cancel_at(dir, "q7"));
  // Nonce and content stay right, so only the foreign owner can make the marker invalid.
  ASSERT_EQ(::chown((dir / "consent-cancel.json").c_str(), other, other), 0);
  EXPECT_FALSE(confirmsite::is_cancelled_at(dir, "q7"));

  // Handed to another user (a new agent), the old question goes with the old owner.
  ASSERT_TRUE(confirmsite::prepare_exchange_dir_in(machine.path, 0, 0));
  ASSERT_EQ(::lstat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 0u);
  EXPECT_FALSE(fs::exists(dir / "consent-request.json"));
  EXPECT_FALSE(fs::exists(dir / "consent-answer.json"));
  EXPECT_FALSE(fs::exists(dir / "consent-cancel.json"));
  // The former agent has lost its access: the folder is now root's and gives others no write
  // permission.
  EXPECT_EQ(as_user(agent, [&] { return bool(confirmsite::write_request_at(dir, r)); }), 1);
}

// Every test starts with question "q1" already written. The clock is moved by hand, while the
// prompts are real child processes.
struct PromptChecks : ::testing::Test {
  TempDir dir;
  base::ManualClock clock;
  void SetUp() override { ASSERT_TRUE(confirmsite::write_request_at(dir.path, sample("q1"))); }
  // One round of supervision: looks for an answer first and passes the finding on. True means the
  // prompt is kept for another round, false that it is done with. An empty nonce stands for no
  // open question.
  bool step(PromptProcess& p, std::string nonce = "q1") {
    bool answered = confirmsite::read_answer_at(dir.path, nonce).has_value();
    return confirmsite::check_prompt_process_at(dir.path, nonce, answered, p, clock);
  }
  // Waits until the child has ended but does not reap it, because its exit code still has to be
  // collected by the check. Gives up after 400 rounds of 5 ms, about 2 s.
  static void wait_ended(pid_t pid) {
    for (int i = 0; i < 400 && ::kill(pid, 0) == 0; ++i) {
      // a zombie still answers kill(0); look at its state instead
      auto st = base::read_file("/proc/" + std::to_string(pid) + "/stat");
      // In the stat file the state follows the command name in parentheses, and Z is a zombie.
      if (st && st->find(") Z") != std::string::npos) return;
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST_F(PromptChecks, FirstAnswerWinsTheOtherPromptIsEnded) {
  // Exit code 6 means allow and 7 decline, as the prompt program returns them.
  PromptProcess yes("q1", spawn_sh("exit 6"));
  // exec replaces the shell, so the pid belongs to sleep itself and a signal reaches it directly.
  PromptProcess other("q1", spawn_sh("exec sleep 30"));
  wait_ended(yes.pid);
  EXPECT_TRUE(step(other));  // still running, nobody answered yet
  // This step turns exit code 6 into the answer file, which the next step of the other prompt then
  // finds.
  EXPECT_FALSE(step(yes));
  EXPECT_EQ(confirmsite::read_answer_at(dir.path, "q1"), true);
  EXPECT_FALSE(step(other));  // answered: terminated
  EXPECT_EQ(other.exit_code, 0);
  // A zombie would still answer kill(0), so -1 shows that the process was ended and also reaped.
  EXPECT_EQ(::kill(other.pid, 0), -1);
}

TEST_F(PromptChecks, AnAnswerAfterWithdrawalIsNotWritten) {
  PromptProcess no("q1", spawn_sh("exit 7"));
  wait_ended(no.pid);
  confirmsite::withdraw_request_at(dir.path, "q1");
  // With no open question the exit code 7 is dropped; an answer file now would belong to nothing.
  EXPECT_FALSE(step(no, ""));
  EXPECT_FALSE(fs::exists(dir.path / "consent-answer.json"));
}

TEST_F(PromptChecks, ACancelledPromptGetsSevenSeconds) {
  PromptProcess p("q1", spawn_sh("exec sleep 30"));
  ASSERT_TRUE(confirmsite::write_cancel_at(dir.path, "q1"));
  // Withdrawing leaves the marker, and that is what gives this prompt its grace time instead of an
  // immediate end.
  confirmsite::withdraw_request_at(dir.path, "q1");
  EXPECT_TRUE(step(p, ""));
  clock.advance(6900ms);
  EXPECT_TRUE(step(p, ""));
  clock.advance(200ms);
  // 6.9 s + 0.2 s = 7.1 s is past the limit, whereas 6.9 s alone was not.
  EXPECT_FALSE(step(p, ""));
  EXPECT_EQ(::kill(p.pid, 0), -1);
}

TEST_F(PromptChecks, AnUnwritableAnswerIsRetriedNotDropped) {
  PromptProcess no("q1", spawn_sh("exit 7"));
  wait_ended(no.pid);
  // A folder in the way of the answer file makes the write fail.
  fs::create_directory(dir.path / "consent-answer.json");
  EXPECT_TRUE(step(no));  // kept: the "no" must reach the asking host
  fs::remove(dir.path / "consent-answer.json");
  // The decline has to be remembered between the two steps, as the process has long ended.
  EXPECT_FALSE(step(no));
  EXPECT_EQ(confirmsite::read_answer_at(dir.path, "q1"), false);
}

TEST(ConsentSessions, NamesAndFakeList) {
  EXPECT_EQ(confirmsite::short_user_name("  DOMAIN\\anna "), "anna");
  EXPECT_EQ(confirmsite::short_user_name("anna@corp.example"), "anna");
  EXPECT_EQ(confirmsite::short_user_name("anna"), "anna");
  confirmsite::set_session_source([] {
    // Session 2 belongs to anna, so the third value is the one looked up. A session that is not in
    // the list gives an empty name.
    return std::vector<confirmsite::Session>{{"", 0, 0, true}, {"anna", 5, 2, true}, {"bob", 6, 3, false}};
  });
  EXPECT_EQ(confirmsite::session_user_name(2), "anna");
  EXPECT_EQ(confirmsite::session_user_name(9), "");
  // The source is shared by the whole process, so the fake has to go before other code asks for
  // sessions.
  confirmsite::set_session_source(nullptr);
  // The real list reads utmp; it never fails, whatever it holds.
  (void)confirmsite::user_sessions();
}

}  // namespace
