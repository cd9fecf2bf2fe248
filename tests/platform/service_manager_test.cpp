// The service manager with real supervisor processes. This test program is also
// the supervisor (re-executed by start) and the service program (OD_TEST_SERVICE
// names how it behaves), so every path runs as in the product.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "platform/service_host.hpp"
#include "platform/service_table.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = platform::services;
using namespace std::chrono_literals;

// The service side: "normal" stops on STOP/SHUTDOWN with service exit code 7;
// "crash" ends with exit code 3 after reporting RUNNING. Each start and control
// is appended to the file named by OD_TEST_JOURNAL.
int service_program(const std::string& mode) {
  std::string journal = std::getenv("OD_TEST_JOURNAL") ? std::getenv("OD_TEST_JOURNAL") : "/dev/null";
  auto note = [&](const std::string& line) { (void)base::append_file(journal, line + "\n"); };
  auto link = svc::ControllerLink::connect();
  if (!link) {
    note("connect failed " + std::to_string(link.error().code));
    return 2;
  }
  note("start");
  svc::ServiceStatus st;
  st.state = svc::kRunning;
  st.controls = svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptSessionChange;
  (*link)->report(st);
  if (mode == "crash") {
    std::this_thread::sleep_for(50ms);
    return 3;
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
        stop = true;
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
    svc::set_root(std::nullopt);
    fs::remove_all(root);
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
