// The main window's supervision of session-window children, against a small fake child.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/env.hpp"
#include "viewer/sesswin_launch.hpp"

namespace {

using namespace app_sesswin;
using namespace std::chrono_literals;

// A main window whose hooks record what the supervisor asks for. Children are real processes
// running in real time, while the supervisor's clock moves only when a test advances it. The hooks
// capture this, so a Parent must stay where it was built. dir is declared first and therefore
// removed last, after everything that may use it.
struct Parent {
  testsupport::TempDir dir{"od-sup"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  Supervisor s;
  partners::Book book;
  // Handed to the fake child as its first argument and read at spawn time, so a test sets it
  // before opening a window; a later change affects only the next child.
  std::string mode = "live";
  int spawns = 0, devices_shown = 0;
  std::vector<std::string> in_window, asked, statuses, notices, fronts;
  Parent() {
    setenv("VN_CONFIG", dir.path.c_str(), 1);
    auto& h = s.hooks;
    h.clock = clock;
    h.spawn = [this]() {
      // Counted before the path is built, so the first child gets job1, the second job2.
      ++spawns;
      return platform::spawn_piped(FAKE_CHILD, {mode, (dir.path / ("job" + std::to_string(spawns))).string()});
    };
    h.run_in_window = [this](const std::string& id, const SessionAuth&) { in_window.push_back(id); };
    h.connect_to_id = [this](const std::string& id) { asked.push_back(id); };
    h.set_status = [this](const std::string& t) { statuses.push_back(t); };
    h.set_notice = [this](const std::string& t) { notices.push_back(t); };
    h.bring_to_front = [this](pid_t, int64_t hwnd) { fronts.push_back(std::to_string(hwnd)); };
    h.show_devices = [this] { ++devices_shown; };
    h.token = [] { return std::string("tok"); };
    h.lang = [] { return std::string("en"); };
    h.partners = &book;
    h.save_partners = [this](const partners::Book& b) { partners::save_to(b, dir.path); };
  }
  ~Parent() {
    // Only children still in the map are killed here. A test that moves one out has to end it
    // itself.
    for (auto& [id, c] : s.children) platform::kill_child(c.pid);
    // A closed window's process is awaited on a thread of its own, which may still log
    // into `dir`: the folder goes only after those threads.
    for (int i = 0; i < 500 && exit_waiters() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  // Counts this process's threads by their name under /proc. A thread that ends during the walk
  // fails the read and is not counted, and a directory error yields no entries instead of an
  // exception.
  static int exit_waiters() {
    int n = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      n += std::getline(comm, name) && name == "sesswin-exit";
    }
    return n;
  }
  // Runs one supervision step before each look at the condition, so f sees the state that step
  // left. Gives up after 300 rounds, about 3 s of real time. The manual clock stands still
  // meanwhile, so none of the supervisor's own time limits can run out in here.
  template <class F>
  bool until(F f) {
    for (int i = 0; i < 300; ++i) {
      supervise_children(s);
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits up to about 2 s for the first line of the n-th child's job file, since the child writes
  // it in its own time. Returns an empty string if none appears.
  std::string job(int n) {
    std::string line;
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(dir.path / ("job" + std::to_string(n)));
      if (std::getline(in, line)) break;
      std::this_thread::sleep_for(10ms);
    }
    return line;
  }
};

TEST(Supervision, EventsFrontReapingAndBookedSeconds) {
  Parent p;
  // The id is typed with spaces, but the job line carries digits only, and the lookup with dashes
  // below finds the same child. One session thus has one entry however its id is written.
  open_session_window(p.s, "497 628 420", {SessionAuth::Kind::Password, "pw"});
  EXPECT_EQ(p.job(1), R"({"id":"497628420","password":"pw","ticket":"","token":"tok","lang":"en"})");
  ASSERT_TRUE(p.until([&] { return child(p.s.children, "497628420") && child(p.s.children, "497628420")->state == 1; }));
  EXPECT_EQ(child(p.s.children, "497-628-420")->hwnd, -5);
  EXPECT_EQ(OPEN_WINDOWS.load(), 1u);
  EXPECT_EQ(LIVE_WINDOWS.load(), 1u);
  // 0 means no child under that id, 1 a child that has not failed; the test with a failed child
  // further down gets 2.
  EXPECT_EQ(child_failed(p.s.children, "497628420"), 1);
  EXPECT_EQ(child_failed(p.s.children, "1"), 0);

  // Open again: "focus" and to the front, no second process.
  open_session_window(p.s, "497628420", {SessionAuth::Kind::Password, "pw"});
  EXPECT_EQ(p.spawns, 1);
  EXPECT_EQ(p.fronts, (std::vector<std::string>{"-5"}));
  // The notice comes from the child, so it shows that the focus request reached the process
  // already running.
  ASSERT_TRUE(p.until([&] { return !p.notices.empty(); }));
  EXPECT_EQ(p.notices.back(), "focused");
  EXPECT_EQ(child(p.s.children, "497628420")->state, 1);  // a notice changes no state

  // Live for 95.7 s, then the window ends: 95 whole seconds booked.
  p.clock->advance(95700ms);
  // Points into the map, so it is good only until a supervision step removes the child; it is not
  // used after the write below.
  const SessionChild* c = child(p.s.children, "497628420");
  ASSERT_TRUE(platform::write_all(c->stdin_fd, "close\n"));
  ASSERT_TRUE(p.until([&] { return p.s.children.empty(); }));
  ASSERT_FALSE(p.statuses.empty());
  EXPECT_EQ(p.statuses.back(), "Getrennt");
  // Read back from the folder, not from p.book, so this also covers the saving hook. 95.7 s is cut
  // to 95, not rounded to 96.
  auto book = partners::load_from(p.dir.path);
  ASSERT_EQ(book.entries.size(), 1u);
  EXPECT_EQ(book.entries[0].seconds, 95u);
  EXPECT_EQ(OPEN_WINDOWS.load(), 0u);
}

TEST(Supervision, AChildLeavingForTheDeviceListHasTheMainWindowShowIt) {
  Parent p;
  p.mode = "devices";
  open_session_window(p.s, "123456789", {SessionAuth::Kind::Password, "pw"});
  ASSERT_TRUE(p.until([&] { return p.s.children.empty(); }));
  // Exactly once, although several supervision steps may pass before the child is gone. The usual
  // end text is set as well.
  EXPECT_EQ(p.devices_shown, 1);
  ASSERT_FALSE(p.statuses.empty());
  EXPECT_EQ(p.statuses.back(), "Getrennt");
}

TEST(Supervision, NeverLiveBooksNothing) {
  Parent p;
  p.mode = "exit";
  open_session_window(p.s, "123456789", {SessionAuth::Kind::Ticket, "t"});
  // A ticket fills its own field and leaves the password empty, the reverse of a password login.
  EXPECT_EQ(p.job(1), R"({"id":"123456789","password":"","ticket":"t","token":"tok","lang":"en"})");
  ASSERT_TRUE(p.until([&] { return p.s.children.empty(); }));
  EXPECT_TRUE(p.book.entries.empty());
}

TEST(Supervision, AnEndedChildWhoseOutputStaysOpenIsReapedAfterTwoSeconds) {
  Parent p;
  p.mode = "linger";
  open_session_window(p.s, "123456789", {SessionAuth::Kind::Password, "pw"});
  ASSERT_TRUE(p.until([&] { return !p.statuses.empty(); })) << "the last line was not read";
  EXPECT_EQ(p.statuses.back(), "Getrennt");
  ASSERT_EQ(p.notices.size(), 1u);
  // In this mode the notice carries the pid of a process that outlives the child and holds its
  // output open, so the end of the output cannot signal the child's end.
  pid_t keeper = std::atoi(p.notices[0].c_str());
  // The process has ended, its output is still open: it stays until the 2 s are up.
  ASSERT_TRUE(p.until([&] { return child(p.s.children, "123456789")->exited_at.has_value(); }));
  // exited_at was taken from the manual clock, so the wait is exact: at 1900 ms the child stays,
  // at 2000 ms it goes. The limit itself already counts as expired.
  p.clock->advance(1900ms);
  supervise_children(p.s);
  EXPECT_EQ(p.s.children.size(), 1u);
  p.clock->advance(100ms);
  supervise_children(p.s);
  EXPECT_TRUE(p.s.children.empty());
  // The guard matters because atoi gives 0 for text that is no number, and kill with 0 would
  // signal the test's own process group, with -1 every process it may reach.
  if (keeper > 1) kill(keeper, SIGKILL);
}

TEST(Supervision, FailedChildIsReplacedAndRefusedTicketAsksForThePassword) {
  Parent p;
  p.mode = "fail";
  open_session_window(p.s, "123456789", {SessionAuth::Kind::Password, "x"});
  // A failed child keeps its entry, so its state can still be asked for until the id is opened
  // again.
  ASSERT_TRUE(p.until([&] { return child_failed(p.s.children, "123456789") == 2; }));
  EXPECT_EQ(p.statuses.back(), "falsches Passwort");
  EXPECT_EQ(p.notices.back(), "n");
  pid_t old = child(p.s.children, "123456789")->pid;
  p.mode = "refuse";
  // Unlike a live child, which is only brought to the front, a failed one gives way to a new
  // process: spawns goes to 2 and the pid differs.
  open_session_window(p.s, "123456789", {SessionAuth::Kind::Ticket, "t"});
  EXPECT_EQ(p.spawns, 2);
  ASSERT_NE(child(p.s.children, "123456789"), nullptr);
  EXPECT_NE(child(p.s.children, "123456789")->pid, old);
  ASSERT_TRUE(p.until([&] { return !p.asked.empty(); }));
  EXPECT_EQ(p.asked, (std::vector<std::string>{"123456789"}));
  EXPECT_TRUE(p.s.children.empty());  // closed in the same frame
}

TEST(Supervision, NoChildProcessRunsTheSessionInThisWindow) {
  Parent p;
  p.s.hooks.spawn = [] { return Result<platform::ChildProcess>(std::unexpected(Error("no such program"))); };
  open_session_window(p.s, "12 345 6789", {SessionAuth::Kind::Password, "pw"});
  // The fallback receives the id as it was typed, spaces included, and no entry is left in the
  // map.
  EXPECT_EQ(p.in_window, (std::vector<std::string>{"12 345 6789"}));
  EXPECT_TRUE(p.s.children.empty());
  p.s.is_session_window = true;
  open_session_window(p.s, "5", {SessionAuth::Kind::Password, "pw"});
  EXPECT_EQ(p.in_window.size(), 2u);
}

TEST(Supervision, AChildThatIgnoresCloseIsKilledAfterThreeSeconds) {
  Parent p;
  p.mode = "stubborn";
  open_session_window(p.s, "123456789", {SessionAuth::Kind::Password, "pw"});
  ASSERT_TRUE(p.until([&] { return child(p.s.children, "123456789")->state == 1; }));
  // Taken out of the map, the child is out of reach of both the supervisor and ~Parent, so the
  // test now owns its pid and its input pipe.
  SessionChild c = std::move(p.s.children.begin()->second);
  p.s.children.clear();
  platform::close_fd(c.stdin_fd);
  pid_t pid = c.pid;
  EXPECT_FALSE(await_child_exit(c, *p.clock));  // the manual clock runs the 3 s at once
  // Signal 0 only asks whether the pid exists. An ended process nobody has waited for would still
  // count as existing, so -1 proves the reaping too.
  EXPECT_EQ(kill(pid, 0), -1);                  // gone and reaped
}

TEST(Supervision, CountsAndSortedIds) {
  Children ch;
  ch["2"].state = 1;
  ch["10"].state = 0;
  ch["1"].state = 2;
  // Ids sort as text, so "10" comes before "2". Of the states 0, 1 and 2, only 1 counts as live.
  EXPECT_EQ(child_ids(ch), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(count_live_children(ch), 1u);
}

}  // namespace
