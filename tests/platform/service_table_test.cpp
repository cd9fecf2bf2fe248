/*
 * Drives the service table, its restart policy and the registry hives against real files in a
 * temporary directory, and against real child processes where a stop or a stale record is at
 * stake. Root points both the table and the registry at that directory for one test, so it has to
 * be constructed before the first svc or reg call that touches the disk. A test then writes
 * definitions or keys, attaches a child through a pid record, and checks the returned value as
 * well as the files left behind. The children belong to the test process, so a test also has to
 * collect them with waitpid.
 */
#include "platform/service_manager.hpp"
#include "platform/service_supervisor.hpp"
#include "platform/service_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/files.hpp"
#include "platform/registry.hpp"
#include "platform/registry_tree.hpp"
#include "tests/support/spawn_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = platform::services;
namespace reg = platform::registry;

// The registry root lies inside the service root, so one remove_all clears both. The roots are set
// through free functions and outlast the object, which is why the destructor has to put them back.
struct Root {
  fs::path path;
  Root() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/od-svc-XXXXXX";
    path = ::mkdtemp(tmpl);
    svc::set_root(path);
    reg::set_root(path / "reg");
  }
  ~Root() {
    // Both roots are reset before the directory goes, so nothing resolves to a deleted path
    // afterwards.
    svc::set_root(std::nullopt);
    reg::set_root(std::nullopt);
    fs::remove_all(path);
  }
};

using testsupport::spawn_sleeper;

// With WNOHANG, waitpid returns 0 while the child is still running. For a child that has ended it
// returns the pid and collects it, so a later waitpid on the same pid would fail.
bool alive(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// SIGKILL cannot be ignored, so the blocking wait comes to an end and leaves no zombie.
void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

svc::ServiceDefinition make_def(std::string program, std::vector<std::string> args, std::string display) {
  svc::ServiceDefinition d;
  d.program = std::move(program);
  d.args = std::move(args);
  d.display_name = std::move(display);
  return d;
}
// The tests store and compare this definition but do not start its program; where a running
// service is needed they record the pid of a child of their own.
const svc::ServiceDefinition kDef = make_def("/opt/Ondara/ondara", {"--service"}, "Ondara");

TEST(ServiceTable, InstalledStopAndDelete) {
  Root root;
  EXPECT_FALSE(svc::is_installed("Ondara"));
  // For a valid name that is not installed, stopping and deleting succeed and say so in their
  // value (NotInstalled, false); they do not return an error.
  EXPECT_EQ(svc::stop_service("Ondara").value(), svc::StopOutcome::NotInstalled);
  EXPECT_EQ(svc::delete_service("Ondara").value(), false);

  ASSERT_TRUE(svc::create_service("Ondara", kDef));
  EXPECT_TRUE(svc::is_installed("Ondara"));
  EXPECT_EQ(svc::stop_service("Ondara").value(), svc::StopOutcome::NotRunning);

  pid_t pid = spawn_sleeper();
  ASSERT_TRUE(svc::note_running("Ondara", pid));
  EXPECT_EQ(svc::running_pid("Ondara"), pid);
  // Deleting a running service is an error, unlike the plain false for a missing one, and the
  // definition has to survive the refusal.
  auto del = svc::delete_service("Ondara");
  ASSERT_FALSE(del);  // still running
  EXPECT_TRUE(svc::is_installed("Ondara"));

  // The ended child is still a zombie here, as its parent has not waited for it yet. stop_service
  // must count that as stopped and must not collect the child itself, or the waitpid below would
  // not return the pid.
  EXPECT_EQ(svc::stop_service("Ondara").value(), svc::StopOutcome::Stopped);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // SIGTERM as the cause of death shows that the polite request was enough and no kill followed.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(svc::running_pid("Ondara"));
  EXPECT_EQ(svc::delete_service("Ondara").value(), true);
  EXPECT_FALSE(svc::is_installed("Ondara"));
}

TEST(ServiceTable, AProcessThatIgnoresTheStopRequestIsKilled) {
  Root root;
  ASSERT_TRUE(svc::create_service("OndaraTunnel", kDef));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    // The child must not fall out of this branch, or it would carry on as a second copy of the
    // test program.
    for (;;) ::pause();
  }
  ::usleep(50000);  // let the child ignore SIGTERM first
  ASSERT_TRUE(svc::note_running("OndaraTunnel", pid));
  // The second argument is the time the process gets to end by itself. The child ignores SIGTERM,
  // so after 100 ms only the SIGKILL checked below can end it.
  EXPECT_EQ(svc::stop_service("OndaraTunnel", std::chrono::milliseconds(100)).value(), svc::StopOutcome::Stopped);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ServiceTable, ARecordOfAnotherProcessIsNeverActedOn) {
  Root root;
  ASSERT_TRUE(svc::create_service("Ondara", kDef));
  pid_t pid = spawn_sleeper();
  // The pid is right but the start time is not: a reused pid.
  {
    std::ofstream(root.path / "Ondara.pid") << pid << " 1\n";
  }
  EXPECT_FALSE(svc::running_pid("Ondara"));
  // The sleeper has the recorded pid but another start time, so it is left running, the service
  // counts as not running, and the stale record is removed.
  EXPECT_EQ(svc::stop_service("Ondara").value(), svc::StopOutcome::NotRunning);
  EXPECT_TRUE(alive(pid));
  EXPECT_FALSE(fs::exists(root.path / "Ondara.pid"));

  // Empty, not a number, start time missing, negative pid, zero start time, a pid too large for 32
  // bits, and one field too many. A negative pid matters because kill would address a process
  // group with it.
  for (const char* junk : {"", "abc", "12", "-5 7", "1 0", "99999999999 1", "123 456 789"}) {
    std::ofstream(root.path / "Ondara.pid") << junk;
    EXPECT_FALSE(svc::running_pid("Ondara")) << junk;
    EXPECT_EQ(svc::stop_service("Ondara").value(), svc::StopOutcome::NotRunning) << junk;
  }
  EXPECT_TRUE(alive(pid));
  reap(pid);
}

// The children of every thread of this process.
std::string own_children() {
  std::string all;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    auto list = base::read_file(task.path() / "children");
    // The error text is not empty, so an unreadable list fails the comparison with "" and cannot
    // pass for "no children".
    if (!list) return "unreadable: " + list.error().text();
    all += *list;
  }
  return all;
}

// This program's main does not run the supervisor entry: a start would re-run the whole
// test program as its "supervisor", which starts it again, and so on.
TEST(ServiceTable, AProgramWithoutTheSupervisorEntryStartsNoSupervisor) {
  ASSERT_EQ(::geteuid(), 0u) << "starting a service needs root";
  ASSERT_FALSE(svc::has_supervisor_entry());
  Root root;
  // The program is a real one, so the refusal checked below cannot come from a missing executable.
  ASSERT_TRUE(svc::create_service("Ondara", make_def("/bin/sleep", {"30"}, "Ondara")));
  auto r = svc::start("Ondara");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, svc::kErrNoSupervisorEntry);
  EXPECT_NE(r.error().text.find("supervis"), std::string::npos) << r.error().text;
  EXPECT_EQ(own_children(), "");
  for (const char* ext : {".host", ".status", ".pid", ".sock"})
    EXPECT_FALSE(fs::exists(root.path / (std::string("Ondara") + ext))) << ext;
  EXPECT_EQ(svc::query("Ondara")->state, svc::kStopped);
}

TEST(ServiceTable, NamesThatCouldLeaveTheTableAreRefused) {
  Root root;
  for (const char* name : {"", "../Ondara", "a/b", "On dara", ".", "x\n"}) {
    EXPECT_FALSE(svc::valid_service_name(name)) << name;
    EXPECT_FALSE(svc::create_service(name, kDef)) << name;
    // A refused name is simply not installed, while stop and delete return an error for it, unlike
    // for a valid name that is missing.
    EXPECT_FALSE(svc::is_installed(name));
    EXPECT_FALSE(svc::stop_service(name));
    EXPECT_FALSE(svc::delete_service(name));
  }
  // The letters are all allowed, so this name is refused for its length.
  EXPECT_FALSE(svc::valid_service_name(std::string(65, 'a')));
  EXPECT_TRUE(svc::valid_service_name("Ondara_Tunnel-2"));
}

// A definition written before accounts and the non-crash flag existed reads as root and
// crash-only; the new fields survive a round trip.
TEST(ServiceTable, OlderDefinitionsStayReadable) {
  Root root;
  ASSERT_TRUE(base::write_file_atomic(
      root.path / "Old.json",
      R"({"program":"/opt/Ondara/ondara","args":["--service"],"display_name":"Ondara","description":"d","start_type":2,)"
      R"("failure_actions":{"reset_period_s":3600,"restart_delays_ms":[5000,10000]},"env":["A=1"]})"));
  auto old = svc::open("Old");
  ASSERT_TRUE(old) << old.error().text;
  EXPECT_EQ(old->account, "");
  // The extra parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(old->failure_actions, (svc::FailureActions{3600, {5000, 10000}, false}));
  EXPECT_EQ(old->env, std::vector<std::string>{"A=1"});

  auto def = kDef;
  def.account = "ondara-tunnel";
  def.failure_actions = {60, {100}, true};
  ASSERT_TRUE(svc::create_service("New", def));
  EXPECT_EQ(svc::open("New").value(), def);
}

// The failure count behind the restart delays, on a clock of the test's own.
TEST(ServiceTable, RestartDelaysFollowTheFailureCountAndItsReset) {
  using namespace std::chrono;
  const svc::FailureActions fa{3600, {5000, 10000, 30000}, true};
  const auto t0 = steady_clock::time_point{} + hours(1);
  struct Case {
    seconds at;
    bool reported_stop;
    uint32_t win32;
    std::optional<milliseconds> delay;
  };
  // One count runs through all the cases, so their order matters: failures 1 and 2 give 5000 and
  // 10000 ms, the clean stop adds nothing, 3 gives 30000, and 4 stays on the last delay. At 3641 s
  // the previous failure is 3601 s old, more than the 3600 s period, so the count restarts at 1;
  // the failure 99 s later is the second again.
  svc::FailureCount count;
  for (const Case& c : std::vector<Case>{
           {0s, false, 0, 5000ms},               // an end without STOPPED
           {10s, true, 1066, 10000ms},           // STOPPED with a failure code
           {20s, true, 0, std::nullopt},         // a clean stop is no failure and keeps the count
           {30s, false, 0, 30000ms},             // third failure
           {40s, true, 1067, 30000ms},           // the last delay repeats
           {40s + 3601s, false, 0, 5000ms},      // a quiet reset period starts the count again
           {40s + 3700s, true, 1066, 10000ms}}) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(svc::restart_delay(fa, c.reported_stop, c.win32, count, t0 + c.at), c.delay);
  }
  // Without the non-crash flag only an end without STOPPED counts; no delays, no restart.
  svc::FailureCount fresh;
  EXPECT_EQ(svc::restart_delay({3600, {100}, false}, true, 1066, fresh, t0), std::nullopt);
  EXPECT_EQ(fresh.failures, 0u);
  EXPECT_EQ(svc::restart_delay({3600, {100}, false}, false, 0, fresh, t0), 100ms);
  EXPECT_EQ(svc::restart_delay({3600, {}, true}, false, 0, fresh, t0), std::nullopt);
}

TEST(RegistryTree, DeletesTheKeyAndWhatLiesBelowOnly) {
  Root root;
  auto m = reg::Hive::LocalMachine;
  ASSERT_TRUE(reg::write_string(m, "Software\\Classes\\ondara", "", "a"));
  // Written in another letter case than the deletion below uses, because key paths must match
  // regardless of case.
  ASSERT_TRUE(reg::write_string(m, "SOFTWARE\\classes\\Ondara\\shell\\open\\command", "", "b"));
  // Shares the text "ondara" as a prefix but is a sibling, so the match has to end at a path
  // separator.
  ASSERT_TRUE(reg::write_string(m, "Software\\Classes\\ondarax", "", "keep"));
  ASSERT_TRUE(reg::write_string(m, "Software\\Classes", "top", "keep"));
  ASSERT_TRUE(reg::delete_tree(m, "Software\\Classes\\ondara\\"));
  EXPECT_FALSE(reg::read_string(m, "Software\\Classes\\ondara", ""));
  EXPECT_FALSE(reg::read_string(m, "Software\\Classes\\ondara\\shell\\open\\command", ""));
  EXPECT_EQ(reg::read_string(m, "Software\\Classes\\ondarax", ""), "keep");
  EXPECT_EQ(reg::read_string(m, "Software\\Classes", "top"), "keep");
  EXPECT_TRUE(reg::delete_tree(m, "Software\\Classes\\ondara"));  // already gone
  EXPECT_TRUE(reg::delete_tree(reg::Hive::CurrentUser, "Software\\Classes\\ondara"));  // no hive file
  // Both paths name no key, and taking them as the root would delete the whole hive.
  EXPECT_FALSE(reg::delete_tree(m, ""));
  EXPECT_FALSE(reg::delete_tree(m, "\\"));
}

TEST(ServiceTable, DeletingTakesTheOutputAndLockAndAnEmptyTableGoes) {
  Root root;
  ASSERT_TRUE(svc::create_service("Ondara", kDef));
  ASSERT_TRUE(svc::create_service("OndaraTunnel", kDef));
  // No service ran here, so the output and lock files are made by hand.
  for (const char* ext : {".out", ".lock"}) std::ofstream(root.path / (std::string("Ondara") + ext)) << "x";
  svc::remove_empty_table();  // two definitions remain: the table stays
  EXPECT_TRUE(fs::exists(root.path));
  EXPECT_EQ(svc::delete_service("Ondara").value(), true);
  EXPECT_FALSE(fs::exists(root.path / "Ondara.out"));
  EXPECT_FALSE(fs::exists(root.path / "Ondara.lock"));
  EXPECT_TRUE(svc::is_installed("OndaraTunnel"));
  EXPECT_EQ(svc::delete_service("OndaraTunnel").value(), true);
  // The registry root sits inside the table's folder, and whatever lay there would keep that
  // folder from being empty.
  fs::remove_all(root.path / "reg");
  svc::remove_empty_table();
  EXPECT_FALSE(fs::exists(root.path));
  svc::remove_empty_table();  // nothing there: nothing to do
  fs::create_directories(root.path);  // for the fixture
}

TEST(RegistryTree, AHiveWithoutKeysGoesWithItsLockAndEmptyFolder) {
  Root root;
  auto m = reg::Hive::LocalMachine;
  auto u = reg::Hive::CurrentUser;
  ASSERT_TRUE(reg::write_string(m, "Software\\Ondara", "a", "1"));
  ASSERT_TRUE(reg::write_string(u, "Software\\Ondara", "b", "2"));
  fs::path hklm = reg::hive_file(m), hkcu = reg::hive_file(u);
  ASSERT_TRUE(fs::exists(hklm));
  reg::remove_empty_hive(m);  // still holds a key
  EXPECT_EQ(reg::read_string(m, "Software\\Ondara", "a"), "1");
  // Takes the hive's last keys, which is the condition remove_empty_hive waits for.
  ASSERT_TRUE(reg::delete_tree(m, "Software"));
  reg::remove_empty_hive(m);
  EXPECT_FALSE(fs::exists(hklm));
  EXPECT_FALSE(fs::exists(fs::path(hklm.string() + ".lock")));
  EXPECT_EQ(reg::read_string(u, "Software\\Ondara", "b"), "2");
  EXPECT_TRUE(fs::exists(hklm.parent_path()));  // the other hive is still in the folder
  ASSERT_TRUE(reg::delete_tree(u, "Software"));
  reg::remove_empty_hive(u);
  EXPECT_FALSE(fs::exists(hkcu.parent_path()));
  reg::remove_empty_hive(u);  // no hive file: nothing to do
}

TEST(RegistryTree, ADamagedHiveIsKeptByTheEmptyHiveCleanUp) {
  Root root;
  fs::path file = reg::hive_file(reg::Hive::LocalMachine);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{";
  // The text does not parse, so it cannot be shown to hold no keys, and the file has to stay.
  reg::remove_empty_hive(reg::Hive::LocalMachine);
  EXPECT_EQ(*base::read_file(file), "{");
}

TEST(RegistryTree, ADamagedHiveIsLeftAsItIs) {
  Root root;
  fs::path file = reg::hive_file(reg::Hive::LocalMachine);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{\"Software\\\\Ondara\": ";
  // The deletion has to fail without rewriting the file, or the keys that might still be recovered
  // from it would be lost.
  EXPECT_FALSE(reg::delete_tree(reg::Hive::LocalMachine, "Software\\Ondara"));
  EXPECT_EQ(*base::read_file(file), "{\"Software\\\\Ondara\": ");
}

}  // namespace
