// The service manager with real supervisor processes. This test program is also
// the supervisor (re-executed by start) and the service program (OD_TEST_SERVICE
// names how it behaves), so every path runs as in the product.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_supervisor.hpp"
#include "platform/service_table.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = platform::services;
using namespace std::chrono_literals;

bool readable(const std::string& file) { return base::read_file(file).has_value(); }

// The service side: "normal" stops on STOP/SHUTDOWN with service exit code 7;
// "crash" ends with exit code 3 after reporting RUNNING; "fail" reports STOPPED with
// (1066, 20) after RUNNING, "done" STOPPED with (0, 0); "probe" is "normal" that first
// writes into OD_TEST_PROBE what it could read (OD_TEST_READABLE, OD_TEST_SECRET) and
// whether it could write there; "slowstart" is "normal" that stays START_PENDING for
// 1.5 s first; "stuck" answers a stop with STOP_PENDING but never ends. Each start and
// control is appended to the file named by OD_TEST_JOURNAL.
int service_program(const std::string& mode) {
  std::string journal = std::getenv("OD_TEST_JOURNAL") ? std::getenv("OD_TEST_JOURNAL") : "/dev/null";
  auto note = [&](const std::string& line) { (void)base::append_file(journal, line + "\n"); };
  auto link = svc::ControllerLink::connect();
  if (!link) {
    note("connect failed " + std::to_string(link.error().code));
    return 2;
  }
  note("start");
  if (mode == "slowstart") {
    svc::ServiceStatus pending;
    pending.state = svc::kStartPending;
    pending.wait_hint = 3000;
    (*link)->report(pending);
    std::this_thread::sleep_for(1500ms);
  }
  svc::ServiceStatus st;
  st.state = svc::kRunning;
  st.controls = svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptSessionChange;
  (*link)->report(st);
  if (mode == "crash") {
    std::this_thread::sleep_for(50ms);
    return 3;
  }
  if (mode == "fail" || mode == "done") {
    std::this_thread::sleep_for(50ms);
    svc::ServiceStatus end;
    end.win32_exit = mode == "fail" ? 1066 : 0;
    end.specific_exit = mode == "fail" ? 20 : 0;
    (*link)->report(end);
    // OD_TEST_LINGER: milliseconds the program takes to end after its report.
    if (const char* ms = std::getenv("OD_TEST_LINGER")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    return 0;
  }
  if (mode == "probe") {
    const std::string probe = std::getenv("OD_TEST_PROBE");
    std::string text = std::string("readable=") + (readable(std::getenv("OD_TEST_READABLE")) ? "yes" : "no") +
                       " secret=" + (readable(std::getenv("OD_TEST_SECRET")) ? "yes" : "no") + "\n";
    if (!base::write_file_atomic(probe, text)) note("probe not written");
  }
  std::atomic<bool> stop{false};
  std::thread t([&] {
    (*link)->run_controls([&](uint32_t c, uint32_t) {
      note("control " + std::to_string(c));
      if (c == svc::kControlStop || c == svc::kControlShutdown) {
        svc::ServiceStatus p;
        p.state = svc::kStopPending;
        p.wait_hint = 5000;
        (*link)->report(p);
        if (mode != "stuck") stop = true;
      } else if (c == svc::kControlInterrogate) {
        (*link)->report(st);
      }
    });
  });
  t.detach();
  while (!stop) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  svc::ServiceStatus done;
  done.state = svc::kStopped;
  done.specific_exit = 7;
  (*link)->report(done);
  return 0;
}

struct Table {
  fs::path root;
  Table() {
    char tmpl[] = "/tmp/od-svm-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    svc::set_root(root / "t");
  }
  ~Table() {
    for (const char* n : {"Demo", "Crash", "Other"}) (void)svc::stop_service(n, 2s);
    // A supervisor still finishing would write into a folder being removed.
    for (const char* n : {"Demo", "Crash", "Other"}) wait_supervisor_gone(n);
    svc::set_root(std::nullopt);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  svc::ServiceDefinition def(const std::string& mode) const {
    svc::ServiceDefinition d;
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    d.program = std::string(exe, size_t(n));
    d.display_name = "Demo";
    d.env = {"OD_TEST_SERVICE=" + mode, "OD_TEST_JOURNAL=" + (root / "journal.txt").string(),
             "OD_SESSIONS=" + (root / "sessions.json").string(), "OD_SERVICE_OWNER=" + std::to_string(::getpid())};
    return d;
  }
  static void wait_supervisor_gone(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (fs::exists(svc::table_root() / (name + ".host")) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
  }
  std::string journal() const { return base::read_file(root / "journal.txt").value_or(""); }
  bool wait_journal(const std::string& part, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (journal().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST(ServiceManager, StartInterrogateStopAndDelete) {
  Table t;
  ASSERT_TRUE(svc::create("Demo", t.def("normal")));
  EXPECT_EQ(svc::create("Demo", t.def("normal")).error().code, svc::kErrServiceExists);
  EXPECT_EQ(svc::query("Demo")->state, svc::kStopped);
  EXPECT_EQ(svc::control("Demo", svc::kControlStop).error().code, svc::kErrNotActive);

  ASSERT_TRUE(svc::start("Demo"));
  auto st = svc::wait_for_state("Demo", svc::kRunning, 5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, svc::kRunning);
  EXPECT_EQ(st->controls, 0x85u);
  EXPECT_GT(st->pid, 0);
  EXPECT_EQ(svc::start("Demo").error().code, svc::kErrAlreadyRunning);
  EXPECT_EQ(svc::control("Demo", 99).error().code, svc::kErrInvalidControl);
  auto inter = svc::control("Demo", svc::kControlInterrogate);
  ASSERT_TRUE(inter);
  EXPECT_EQ(inter->state, svc::kRunning);

  auto stopping = svc::control("Demo", svc::kControlStop);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->state, svc::kStopPending);
  EXPECT_EQ(stopping->wait_hint, 5000u);
  auto stopped = svc::wait_for_state("Demo", svc::kStopped, 5s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, svc::kStopped);
  EXPECT_EQ(stopped->specific_exit, 7u);
  EXPECT_EQ(stopped->win32_exit, 0u);
  // A clean stop is no failure: no restart.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(t.journal(), "start"), 1u);

  ASSERT_TRUE(svc::remove("Demo"));
  EXPECT_EQ(svc::query("Demo").error().code, svc::kErrDoesNotExist);
  EXPECT_EQ(svc::start("Demo").error().code, svc::kErrDoesNotExist);
  EXPECT_EQ(svc::remove("Demo").error().code, svc::kErrDoesNotExist);
}

TEST(ServiceManager, AnEndWithoutStoppedFollowsTheFailureActions) {
  Table t;
  auto d = t.def("crash");
  d.failure_actions = {3600, {100, 300}};
  ASSERT_TRUE(svc::create("Crash", d));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc::start("Crash"));
  auto end = t0 + 5s;
  while (count(t.journal(), "start") < 4 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(count(t.journal(), "start"), 4u);
  // 100 ms, then 300 ms for the second and every later failure.
  EXPECT_GE(took, 700ms);
  auto st = svc::query("Crash");
  ASSERT_TRUE(st);
  if (st->state == svc::kStopped) {
    EXPECT_EQ(st->win32_exit, svc::kErrProcessAborted);
  }
  // A stop during the restart wait ends the supervision.
  (void)svc::stop_service("Crash", 2s);
  EXPECT_EQ(svc::query("Crash")->state, svc::kStopped);
}

TEST(ServiceManager, SessionChangesAndShutdownReachTheService) {
  Table t;
  ASSERT_TRUE(svc::create("Demo", t.def("normal")));
  ASSERT_TRUE(svc::start("Demo"));
  ASSERT_TRUE(svc::wait_for_state("Demo", svc::kRunning, 5s));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(base::write_file_atomic(t.root / "sessions.json", "{\"sessions\":[]}"));
  EXPECT_TRUE(t.wait_journal("control 14", 3s)) << t.journal();
  // The system goes down: the supervisor hands SHUTDOWN to the service.
  auto pid = base::read_file(svc::table_root() / "Demo.host").value_or("0");
  ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
  EXPECT_TRUE(t.wait_journal("control 5", 3s)) << t.journal();
  EXPECT_EQ(svc::wait_for_state("Demo", svc::kStopped, 5s)->state, svc::kStopped);
}

TEST(ServiceManager, DeletingARunningServiceWaitsForItsStop) {
  Table t;
  ASSERT_TRUE(svc::create("Demo", t.def("normal")));
  ASSERT_TRUE(svc::start("Demo"));
  ASSERT_TRUE(svc::wait_for_state("Demo", svc::kRunning, 20s));
  ASSERT_TRUE(svc::remove("Demo"));
  auto again = svc::remove("Demo");
  ASSERT_FALSE(again) << "a second delete of a running service";
  EXPECT_EQ(again.error().code, svc::kErrMarkedForDelete);
  auto changed = svc::change_config("Demo", t.def("normal"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, svc::kErrMarkedForDelete);
  EXPECT_TRUE(svc::is_installed("Demo"));
  ASSERT_TRUE(svc::control("Demo", svc::kControlStop));
  auto end = std::chrono::steady_clock::now() + 20s;
  while (svc::is_installed("Demo") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(svc::is_installed("Demo"));
}

// A service marked for deletion goes once nothing supervises it any more, also when its
// supervisor ended just before the mark was written (a deletion racing the stop) or was
// killed, and at once when it was waiting to start its program again: it can be created
// and started anew right away.
TEST(ServiceManager, AMarkedServiceGoesOnceNothingSupervisesIt) {
  struct Case {
    const char* what;
    const char* mode;
    std::function<void(Table&)> mark;
  };
  auto supervisor = [] { return std::stoi(base::read_file(svc::table_root() / "Demo.host").value_or("0")); };
  for (const Case& c : std::vector<Case>{
           {"its supervisor ended just before the mark", "normal",
            [](Table&) {
              ASSERT_TRUE(svc::control("Demo", svc::kControlStop));
              Table::wait_supervisor_gone("Demo");
              ASSERT_TRUE(base::write_file_atomic(svc::table_root() / "Demo.delete", ""));
            }},
           {"its supervisor was killed after the mark", "normal",
            [&](Table&) {
              const int host = supervisor();
              ASSERT_TRUE(svc::remove("Demo"));
              ASSERT_GT(host, 1);
              ASSERT_EQ(::kill(host, SIGKILL), 0);
            }},
           {"it waited to start its program again", "crash",
            [](Table& t) {
              ASSERT_TRUE(t.wait_journal("start", 5s));
              ASSERT_TRUE(svc::wait_for_state("Demo", svc::kStopped, 5s));
              ASSERT_TRUE(svc::remove("Demo"));
            }},
       }) {
    SCOPED_TRACE(c.what);
    Table t;
    auto d = t.def(c.mode);
    d.failure_actions = {3600, {20000}};
    ASSERT_TRUE(svc::create("Demo", d));
    ASSERT_TRUE(svc::start("Demo"));
    ASSERT_TRUE(svc::wait_for_state("Demo", svc::kRunning, 5s));
    c.mark(t);
    if (::testing::Test::HasFatalFailure()) return;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (svc::is_installed("Demo") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(svc::is_installed("Demo"));
    EXPECT_EQ(svc::query("Demo").error().code, svc::kErrDoesNotExist);
    auto created = svc::create("Demo", t.def("normal"));
    ASSERT_TRUE(created) << created.error().text;
    ASSERT_TRUE(svc::start("Demo"));
    EXPECT_EQ(svc::wait_for_state("Demo", svc::kRunning, 5s)->state, svc::kRunning);
  }
}

// After its deletion a service that could not take the stop while it started is asked
// again once it runs, and one that does not end is ended: either way it is gone when the
// wait returns, and an installation waiting for it goes on.
TEST(ServiceManager, FinishingADeletionStopsWhatCouldNotStopAndEndsWhatDoesNot) {
  struct Case {
    const char* mode;
    uint32_t first_stop;  // the error of the stop before the deletion, 0: taken
    std::chrono::milliseconds limit;
  };
  for (const Case& c : {Case{"slowstart", svc::kErrCannotAcceptControl, 20s}, Case{"stuck", 0, 1s}}) {
    SCOPED_TRACE(c.mode);
    Table t;
    ASSERT_TRUE(svc::create("Demo", t.def(c.mode)));
    ASSERT_TRUE(svc::start("Demo"));
    if (c.first_stop == 0) {
      ASSERT_TRUE(svc::wait_for_state("Demo", svc::kRunning, 5s));
    }
    ASSERT_TRUE(t.wait_journal("start", 5s));
    auto stop = svc::control("Demo", svc::kControlStop);
    EXPECT_EQ(stop ? 0u : stop.error().code, c.first_stop);
    ASSERT_TRUE(svc::remove("Demo"));
    EXPECT_EQ(svc::wait_out_deletion("Demo", 200ms).error().code, svc::kErrMarkedForDelete);
    std::thread install([&] {
      auto waited = svc::wait_out_deletion("Demo", 20s);
      EXPECT_TRUE(waited) << waited.error().text;
      EXPECT_TRUE(svc::create("Demo", t.def("normal")));
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto gone = svc::finish_deletion("Demo", c.limit);
    EXPECT_TRUE(gone) << gone.error().text;
    install.join();
    // The one that took its stop late went by that stop, well before the limit.
    if (c.first_stop) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, c.limit);
    }
    EXPECT_TRUE(svc::is_installed("Demo"));  // the new one
    EXPECT_FALSE(fs::exists(svc::table_root() / "Demo.delete"));
    EXPECT_GE(count(t.journal(), "control 1"), 1u) << t.journal();
  }
}

// A STOPPED with a failure code counts as a failure where the definition says so, as
// an end without STOPPED always does; a clean stop of its own never does.
TEST(ServiceManager, AStopWithAFailureCodeFollowsTheFailureActionsWhenAsked) {
  struct Case {
    const char* mode;
    bool non_crash;
    bool restarted;
    uint32_t win32, specific;
  };
  for (const Case& c : std::vector<Case>{{"fail", true, true, 1066, 20},
                                         {"fail", false, false, 1066, 20},
                                         {"done", true, false, 0, 0}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.non_crash ? " non-crash" : " crash only"));
    Table t;
    auto d = t.def(c.mode);
    d.failure_actions = {3600, {100, 200}, c.non_crash};
    ASSERT_TRUE(svc::create("Crash", d));
    ASSERT_TRUE(svc::start("Crash"));
    if (c.restarted) {
      auto end = std::chrono::steady_clock::now() + 20s;
      while (count(t.journal(), "start") < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
      EXPECT_GE(count(t.journal(), "start"), 3u);
    } else {
      Table::wait_supervisor_gone("Crash");
      EXPECT_FALSE(fs::exists(svc::table_root() / "Crash.host"));
      EXPECT_EQ(count(t.journal(), "start"), 1u);
    }
    auto st = svc::query("Crash");
    ASSERT_TRUE(st);
    if (st->state == svc::kStopped) {
      EXPECT_EQ(st->win32_exit, c.win32);
      EXPECT_EQ(st->specific_exit, c.specific);
    }
  }
}

// While a restart is due the service counts as stopped: a start starts it at once.
TEST(ServiceManager, AStartDuringTheRestartWaitStartsAtOnce) {
  Table t;
  auto d = t.def("fail");
  d.failure_actions = {3600, {600000}, true};
  ASSERT_TRUE(svc::create("Crash", d));
  ASSERT_TRUE(svc::start("Crash"));
  auto st = svc::wait_for_state("Crash", svc::kStopped, 20s);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->win32_exit, 1066u);
  EXPECT_TRUE(fs::exists(svc::table_root() / "Crash.host"));  // waiting for the restart
  ASSERT_TRUE(svc::start("Crash"));
  EXPECT_TRUE(t.wait_journal("start\nstart\n", 20s)) << t.journal();
  // A stop during the wait ends the supervision.
  ASSERT_TRUE(svc::wait_for_state("Crash", svc::kStopped, 20s));
  (void)svc::stop_service("Crash", 2s);
  Table::wait_supervisor_gone("Crash");
  EXPECT_FALSE(fs::exists(svc::table_root() / "Crash.host"));
}

// A program that reported STOPPED may take a while to end: a start in that time is no
// "already running" but runs it again once it has ended, whether a restart was due or
// its supervisor was about to finish.
TEST(ServiceManager, AStartWhileAStoppedProgramEndsRunsItAgain) {
  struct Case {
    const char* mode;
    bool restart_wait;
  };
  for (const Case& c : {Case{"fail", true}, Case{"done", false}, Case{"fail", false}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.restart_wait ? " with a restart wait" : " without failure actions"));
    Table t;
    auto d = t.def(c.mode);
    d.env.push_back("OD_TEST_LINGER=600");
    if (c.restart_wait) d.failure_actions = {3600, {600000}, true};
    ASSERT_TRUE(svc::create("Crash", d));
    ASSERT_TRUE(svc::start("Crash"));
    ASSERT_TRUE(svc::wait_for_state("Crash", svc::kStopped, 20s));
    auto again = svc::start("Crash");
    ASSERT_TRUE(again) << again.error().code;
    EXPECT_TRUE(t.wait_journal("start\nstart\n", 20s)) << t.journal();
    (void)svc::wait_for_state("Crash", svc::kStopped, 20s);
    (void)svc::stop_service("Crash", 2s);
    Table::wait_supervisor_gone("Crash");
  }
}

// The program runs as the definition's account: its ids and groups, no capabilities,
// what the account may read and write and nothing of root's.
TEST(ServiceManager, AServiceRunsAsItsAccount) {
  Table t;
  const fs::path shared = t.root / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
  ASSERT_TRUE(base::write_file_atomic(shared / "config.txt", "cfg"));
  ASSERT_EQ(::chown((shared / "config.txt").c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod((shared / "config.txt").c_str(), 0640), 0);
  ASSERT_TRUE(base::write_file_atomic(t.root / "secret.txt", "root only", {.mode = fs::perms::owner_read | fs::perms::owner_write}));
  auto d = t.def("probe");
  d.account = "nobody";
  // A copy the account can reach whatever the build folder's rights are.
  fs::copy_file(d.program, t.root / "service-program");
  d.program = t.root / "service-program";
  for (auto& e : d.env)
    if (e.starts_with("OD_TEST_JOURNAL=")) e = "OD_TEST_JOURNAL=" + (shared / "journal.txt").string();
  d.env.push_back("OD_TEST_PROBE=" + (shared / "probe.txt").string());
  d.env.push_back("OD_TEST_READABLE=" + (shared / "config.txt").string());
  d.env.push_back("OD_TEST_SECRET=" + (t.root / "secret.txt").string());
  ASSERT_TRUE(svc::create("Demo", d));
  ASSERT_TRUE(svc::start("Demo"));
  auto st = svc::wait_for_state("Demo", svc::kRunning, 20s);
  ASSERT_TRUE(st && st->state == svc::kRunning) << base::read_file(svc::table_root() / "Demo.out").value_or("");
  auto status = base::read_file("/proc/" + std::to_string(st->pid) + "/status");
  ASSERT_TRUE(status);
  for (const char* line : {"\nUid:\t65534\t65534\t65534\t65534\n", "\nGid:\t65534\t65534\t65534\t65534\n",
                           "\nGroups:\t65534 \n", "\nCapPrm:\t0000000000000000\n", "\nCapEff:\t0000000000000000\n",
                           "\nCapAmb:\t0000000000000000\n", "\nNoNewPrivs:\t1\n"})
    EXPECT_NE(status->find(line), std::string::npos) << line << *status;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(shared / "probe.txt") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(base::read_file(shared / "probe.txt").value_or("none"), "readable=yes secret=no\n");
  EXPECT_EQ(base::read_file(shared / "journal.txt").value_or(""), "start\n");
  struct stat sb{};
  ASSERT_EQ(::stat((shared / "probe.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 65534u);
  ASSERT_TRUE(svc::control("Demo", svc::kControlStop));
  auto stopped = svc::wait_for_state("Demo", svc::kStopped, 20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->specific_exit, 7u);
}

TEST(ServiceManager, AnUnknownAccountFailsTheStart) {
  Table t;
  auto d = t.def("normal");
  d.account = "od-no-such-user";
  ASSERT_TRUE(svc::create("Demo", d));
  auto r = svc::start("Demo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, svc::kErrLogonFailed);
  EXPECT_EQ(r.error().text,
            "The service did not start due to a logon failure: no user \"od-no-such-user\" on this machine. (os error 1069)");
  EXPECT_FALSE(fs::exists(svc::table_root() / "Demo.host"));
  EXPECT_EQ(svc::query("Demo")->state, svc::kStopped);
  EXPECT_EQ(t.journal(), "");
}

// A stand-in systemctl first on PATH: each call one line in "calls" beside it; "fail"
// holds the verb it refuses.
constexpr const char* kSystemctl = R"SH(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls"
[ "$1" = "$(cat "$dir/fail" 2>/dev/null)" ] && exit 1
exit 0
)SH";

struct StandInSystemctl {
  fs::path bin, runtime;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  explicit StandInSystemctl(const fs::path& root) : bin(root / "bin"), runtime(root / "run-systemd") {
    fs::create_directories(bin);
    std::ofstream(bin / "systemctl") << kSystemctl;
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::setenv("OD_SYSTEMD_RUN_DIR", runtime.c_str(), 1);
  }
  ~StandInSystemctl() {
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("OD_SYSTEMD_RUN_DIR");
  }
  std::string calls() const { return base::read_file(bin / "calls").value_or(""); }
};

// Start at boot: a unit only where systemd runs (its runtime folder is there), which is
// told of it, enables and starts it, and at the removal stops, disables and forgets it.
TEST(ServiceManager, BootUnitOnlyWhereSystemdRuns) {
  Table t;
  StandInSystemctl sc(t.root);
  EXPECT_FALSE(svc::systemd_runs());
  EXPECT_FALSE(svc::systemd_runs(t.root / "missing"));
  fs::create_directories(sc.runtime);
  EXPECT_TRUE(svc::systemd_runs());

  const fs::path units = t.root / "units";
  ::setenv("OD_SYSTEMD_UNIT_DIR", units.c_str(), 1);
  EXPECT_EQ(svc::boot_unit_dir(), units);
  EXPECT_EQ(svc::install_boot_unit("Demo", "demo.service", "/opt/Demo/demo", false).value(), false);
  EXPECT_FALSE(fs::exists(units));
  EXPECT_EQ(sc.calls(), "") << "nothing asked of systemd where it does not run";
  ASSERT_EQ(svc::install_boot_unit("Demo", "demo.service", "/opt/Demo/demo", true).value(), true);
  EXPECT_EQ(base::read_file(units / "demo.service").value_or(""),
            svc::boot_unit_text("Demo", "/opt/Demo/demo", fs::absolute(svc::table_root())));
  EXPECT_EQ(fs::read_symlink(units / "multi-user.target.wants" / "demo.service"), units / "demo.service");
  ASSERT_TRUE(svc::start_boot_unit("demo.service"));
  EXPECT_EQ(sc.calls(), "daemon-reload\nenable demo.service\nstart demo.service\n");
  // Again: the same files, no failure for the link that is there.
  ASSERT_TRUE(svc::install_boot_unit("Demo", "demo.service", "/opt/Demo/demo", true));
  EXPECT_FALSE(svc::install_boot_unit("Demo", "../demo.service", "/opt/Demo/demo", true));
  EXPECT_FALSE(svc::install_boot_unit("Demo", "demo", "/opt/Demo/demo", true));
  EXPECT_FALSE(svc::start_boot_unit("../demo.service"));
  fs::remove(sc.bin / "calls");
  ASSERT_TRUE(svc::remove_boot_unit("demo.service"));
  EXPECT_FALSE(fs::exists(units / "demo.service"));
  EXPECT_FALSE(fs::is_symlink(units / "multi-user.target.wants" / "demo.service"));
  EXPECT_EQ(sc.calls(), "stop demo.service\ndisable demo.service\ndaemon-reload\n");
  // Nothing left: nothing to tell systemd either.
  fs::remove(sc.bin / "calls");
  EXPECT_TRUE(svc::remove_boot_unit("demo.service"));
  EXPECT_EQ(sc.calls(), "");

  // systemd refuses: the failure names the verb.
  std::ofstream(sc.bin / "fail") << "enable";
  auto refused = svc::install_boot_unit("Demo", "demo.service", "/opt/Demo/demo", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "systemctl enable ended with exit code 1");
  std::ofstream(sc.bin / "fail") << "start";
  EXPECT_FALSE(svc::start_boot_unit("demo.service"));
  ::unsetenv("OD_SYSTEMD_UNIT_DIR");
}

TEST(ServiceManager, OnlyRootChangesTheTable) {
  Table t;
  ASSERT_TRUE(svc::create("Demo", t.def("normal")));
  ASSERT_EQ(::seteuid(65534), 0);
  auto c = svc::create("Other", t.def("normal"));
  auto ch = svc::change_config("Demo", t.def("crash"));
  auto rm = svc::remove("Demo");
  auto sr = svc::start("Demo");
  auto q = svc::query("Demo");
  ASSERT_EQ(::seteuid(0), 0);
  EXPECT_EQ(c.error().code, svc::kErrAccessDenied);
  EXPECT_EQ(ch.error().code, svc::kErrAccessDenied);
  EXPECT_EQ(rm.error().code, svc::kErrAccessDenied);
  EXPECT_EQ(sr.error().code, svc::kErrAccessDenied);
  ASSERT_TRUE(q);  // everyone may ask
  EXPECT_EQ(q->state, svc::kStopped);
}

TEST(ServiceManager, AProcessOutsideASupervisorCannotConnect) {
  ::unsetenv("OD_SERVICE_FD");
  EXPECT_EQ(svc::ControllerLink::connect().error().code, svc::kErrControllerConnect);
  ::setenv("OD_SERVICE_FD", "1", 1);  // not a socket
  EXPECT_EQ(svc::ControllerLink::connect().error().code, svc::kErrControllerConnect);
  EXPECT_NE(svc::sys_error_text(1060).find("(os error 1060)"), std::string::npos);
}

TEST(ServiceManager, BootUnitStartsTheSupervisorInTheForeground) {
  std::string u = svc::boot_unit_text("Ondara", "/opt/Ondara/ondara", "/var/lib/ondara/services");
  EXPECT_NE(u.find("Environment=OD_SERVICE_SUPERVISOR=Ondara\n"), std::string::npos);
  EXPECT_NE(u.find("Environment=OD_SERVICE_FOREGROUND=1\n"), std::string::npos);
  EXPECT_NE(u.find("ExecStart=/opt/Ondara/ondara\n"), std::string::npos);
  EXPECT_NE(u.find("WantedBy=multi-user.target\n"), std::string::npos);
  std::string spaced = svc::boot_unit_text("Ondara", "/opt/Brenvik Remote/ondara", "/srv/t");
  EXPECT_NE(spaced.find("ExecStart=\"/opt/Brenvik Remote/ondara\"\n"), std::string::npos);
}

TEST(ServiceManager, StatusLinesFromTheServiceAreChecked) {
  for (const char* bad : {"", "4 0 0", "9 0 0 0 0 0 0", "4 0 0 0 0 0 0 x", "4 -1 0 0 0 0 0", "4 0 0 0 0 0 99999999999"})
    EXPECT_FALSE(svc::parse_status_line_for_test(bad)) << bad;
  auto ok = svc::parse_status_line_for_test("4 133 0 7 2 3000 42");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->controls, 133u);
  EXPECT_EQ(ok->specific_exit, 7u);
  EXPECT_EQ(ok->pid, 42);
}

}  // namespace

int main(int argc, char** argv) {
  platform::services::run_supervisor_if_asked();
  if (const char* mode = std::getenv("OD_TEST_SERVICE")) return service_program(mode);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
