// The uninstaller on a temporary install layout: program and tunnel folders,
// shortcuts, configuration folders, registry stand-in and service table.
#include "app/uninstall.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/registry.hpp"
#include "platform/service_table.hpp"
#include "tests/app/rest7_env.hpp"
#include "tests/support/spawn_run.hpp"

namespace {

namespace reg = platform::registry;
namespace svc = platform::services;
using apptest::HostFolders;
namespace fs = std::filesystem;

using testsupport::spawn_sleeper;

// Polls about every 10 ms, so 2000 ms means 200 tries and anything below 10 ms means none. It
// works only for a child of this process: an ended child stays a zombie until waitpid collects it,
// which is why success here proves that the process has ended. A pid that was already collected
// gives false.
bool reaped_within(pid_t pid, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    ::usleep(10000);
  }
  return false;
}

// Member order matters: pf, pd and desk are built from f.dir, and f saves the environment before
// SetUp changes it. Being declared first, f is also destroyed last, and its guard covers the three
// variables SetUp sets. Tests may change t before calling run.
struct Uninstall : ::testing::Test {
  HostFolders f;
  fs::path pf = f.dir.path / "pf";
  fs::path pd = f.dir.path / "pd";
  fs::path desk = f.dir.path / "public";
  main::UninstallTargets t;

  void SetUp() override {
    setenv("ProgramFiles", pf.c_str(), 1);
    setenv("ProgramData", pd.c_str(), 1);
    setenv("PUBLIC", desk.c_str(), 1);
    // Must follow the setenv calls, because the default layout is derived from these variables.
    // Calling it earlier would aim the uninstaller at the real machine's folders.
    t = main::default_uninstall_targets();
    // The system application menu is not movable by the environment: point it here.
    t.shortcuts[0] = f.dir.path / "menu" / "Brenvik Remote.desktop";
    t.shortcuts[2] = f.dir.path / "menu" / "Ondara.desktop";
    // Has to be the parent of the two redirected shortcuts, so that removing them empties it and
    // the test can see the folder disappear.
    t.menu_dir = f.dir.path / "menu";
    t.service_grace = std::chrono::milliseconds(500);

    HostFolders::write(t.exe, "program");
    // Appended to the string, since the path operator / would make .old a file inside a folder
    // named after the program. The install folders can only go if these leftovers are removed as
    // well.
    HostFolders::write(fs::path(t.exe.string() + ".old"), "old program");
    HostFolders::write(t.tunnel_install_dir / "od-tunnel.old", "old tunnel");
    for (const auto& s : t.shortcuts) HostFolders::write(s, "[Desktop Entry]\n");
    HostFolders::write(f.cfg / "identity.txt", std::string(64, 'a'));
    HostFolders::write(f.cfg / "passwords.json", "[]");
    // A leftover of an interrupted save: the name carries a numeric suffix, so it has to be
    // recognised by its pattern and not by one fixed name.
    HostFolders::write(f.cfg / "state.json.tmp.123.4", "");
    HostFolders::write(f.cfg / "svc-private" / "tunnel-enrol.job", "job");
    HostFolders::write(pd / "Ondara" / "consent.json", "{}");
    HostFolders::write(pd / "Ondara" / "protect-machine.key", "k");
    HostFolders::write(*t.tunnel_data_dir / "data" / "x.bin", "tunnel data");

    reg::Hive m = reg::Hive::LocalMachine, u = reg::Hive::CurrentUser;
    ASSERT_TRUE(reg::write_string(m, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ondara", "DisplayName", "x"));
    ASSERT_TRUE(reg::write_string(m, "Software\\Classes\\ondara\\shell\\open\\command", "", "x"));
    // Spelled in a different case from the later check, which reads Software\Classes\vantora;
    // Windows registry key names ignore case.
    ASSERT_TRUE(reg::write_string(u, "SOFTWARE\\CLASSES\\Vantora", "URL Protocol", ""));
    // This key and Ondara2 below merely begin with the name of a removed key. They must survive,
    // so deletion has to compare whole key names and not prefixes.
    ASSERT_TRUE(reg::write_string(u, "Software\\Classes\\ondarax", "", "keep"));
    ASSERT_TRUE(reg::write_string(m, "SOFTWARE\\Ondara", "identity", std::string(64, 'a')));
    ASSERT_TRUE(reg::write_string(m, "SOFTWARE\\Ondara2", "other", "keep"));
  }

  // Puts a shell script in place of the tunnel program. It writes its arguments to a marker
  // outside the removed folders, so the call can still be proved after the script is deleted, and
  // then ends with the given code. Tests that skip this have no tunnel program, which the
  // uninstaller accepts without an error.
  void write_tunnel_program(int exit_code) {
    fs::path marker = f.dir.path / "tunnel-ran";
    HostFolders::write(t.tunnel_exe, "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\nexit " +
                                         std::to_string(exit_code) + "\n");
    // Without the execute bit the script could not be started and neither marker nor exit code
    // would appear.
    fs::permissions(t.tunnel_exe, fs::perms::owner_all);
  }

  int run(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int rc = main::run_uninstall(args, t);
    // Both captures are ended even if the caller wants no text: GoogleTest allows one capture per
    // stream at a time, so one left open would abort the next run in the same test.
    std::string o = ::testing::internal::GetCapturedStdout();
    std::string e = ::testing::internal::GetCapturedStderr();
    if (out) *out = o;
    if (err) *err = e;
    return rc;
  }
};

TEST_F(Uninstall, AllClearsTheUsersCopyAndDropsOnlyFoldersItMade) {
  // The user's own folder kept a copy of the identity; the desktop folder is the user's.
  EXPECT_EQ(t.user_dir, f.home / ".config" / "vantora");
  EXPECT_EQ(t.download_dir, f.home / "Downloads" / "Ondara");
  HostFolders::write(*t.user_dir / "identity.txt", std::string(64, 'a'));
  fs::create_directories(*t.download_dir);
  // Holds only the program's shortcut, yet must stay once that is gone, unlike the menu folder,
  // which is dropped when empty.
  fs::path desktop = t.shortcuts[1].parent_path();
  ASSERT_EQ(run({"--uninstall"}), 0);
  EXPECT_TRUE(fs::exists(*t.user_dir / "identity.txt"));  // kept without --all
  EXPECT_TRUE(fs::exists(*t.download_dir));
  EXPECT_FALSE(fs::exists(f.dir.path / "menu"));  // emptied by the shortcuts' removal
  EXPECT_TRUE(fs::is_directory(desktop));

  ASSERT_EQ(run({"--uninstall", "--all"}), 0);
  // Writing identity.txt created .config as well, so after vantora is removed the parent is empty
  // and goes too. Further down, another program's file keeps it alive.
  EXPECT_FALSE(fs::exists(f.home / ".config"));  // held nothing else
  EXPECT_FALSE(fs::exists(*t.download_dir));
  EXPECT_TRUE(fs::is_directory(f.home / "Downloads"));
  EXPECT_TRUE(fs::is_directory(desktop));

  // Received files and another program's settings stay, with their folders.
  HostFolders::write(*t.user_dir / "identity.txt", std::string(64, 'a'));
  HostFolders::write(f.home / ".config" / "andere" / "x.conf", "x");
  HostFolders::write(*t.download_dir / "bericht.pdf", "received");
  ASSERT_EQ(run({"--uninstall", "--all"}), 0);
  EXPECT_FALSE(fs::exists(*t.user_dir / "identity.txt"));
  EXPECT_TRUE(fs::exists(f.home / ".config" / "andere" / "x.conf"));
  EXPECT_EQ(HostFolders::read(*t.download_dir / "bericht.pdf"), "received");
}

TEST_F(Uninstall, DefaultLayoutFollowsTheEnvironment) {
  EXPECT_EQ(t.exe, pf / "Ondara" / "ondara");
  EXPECT_EQ(t.install_dir, pf / "Ondara");
  EXPECT_EQ(t.tunnel_exe, pf / "Ondara Tunnel" / "od-tunnel");
  EXPECT_EQ(t.tunnel_data_dir, pd / "Ondara Tunnel");
  EXPECT_EQ(t.config_dir, f.cfg);
  EXPECT_EQ(t.machine_dir, pd / "Ondara");
  // Only this shortcut is compared, as SetUp has replaced entries 0 and 2.
  EXPECT_EQ(t.shortcuts[1], desk / "Desktop" / "Brenvik Remote.desktop");
}

TEST_F(Uninstall, RemovesTheProgramButKeepsSettingsWithoutAll) {
  write_tunnel_program(0);
  std::string out;
  ASSERT_EQ(run({"--uninstall"}, &out), 0);
  EXPECT_EQ(out, "deinstalliert\n");
  // The tunnel program was run with the single argument "uninstall" before its file was deleted;
  // echo adds the newline.
  EXPECT_EQ(HostFolders::read(f.dir.path / "tunnel-ran"), "uninstall\n");
  EXPECT_FALSE(fs::exists(t.exe));
  EXPECT_FALSE(fs::exists(t.exe.string() + ".old"));
  EXPECT_FALSE(fs::exists(t.install_dir));
  EXPECT_FALSE(fs::exists(t.tunnel_exe));
  EXPECT_FALSE(fs::exists(t.tunnel_install_dir));
  for (const auto& s : t.shortcuts) EXPECT_FALSE(fs::exists(s)) << s;

  reg::Hive m = reg::Hive::LocalMachine, u = reg::Hive::CurrentUser;
  EXPECT_FALSE(reg::read_string(m, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ondara", "DisplayName"));
  EXPECT_FALSE(reg::read_string(m, "Software\\Classes\\ondara\\shell\\open\\command", ""));
  EXPECT_FALSE(reg::read_string(u, "Software\\Classes\\vantora", "URL Protocol"));
  EXPECT_EQ(reg::read_string(u, "Software\\Classes\\ondarax", ""), "keep");
  // Settings, identity and tunnel data stay for a reinstallation.
  EXPECT_TRUE(fs::exists(f.cfg / "identity.txt"));
  EXPECT_TRUE(fs::exists(pd / "Ondara" / "consent.json"));
  EXPECT_TRUE(fs::exists(*t.tunnel_data_dir / "data" / "x.bin"));
  EXPECT_TRUE(reg::read_string(m, "SOFTWARE\\Ondara", "identity"));

  // A second run finds nothing left and still succeeds.
  ASSERT_EQ(run({"--uninstall", "--quiet"}, &out), 0);
  EXPECT_EQ(out, "deinstalliert\n");
}

TEST_F(Uninstall, AllRemovesOnlyTheProgramsOwnFiles) {
  HostFolders::write(f.cfg / "meine-notizen.txt", "not ours");
  HostFolders::write(f.cfg / "files" / "empfangen.pdf", "received");
  std::string out;
  ASSERT_EQ(run({"--uninstall", "--all"}, &out), 0);
  EXPECT_NE(out.find("deinstalliert\n"), std::string::npos);
  // Two foreign files keep the folder from being removed, so the output tells the user its path.
  EXPECT_NE(out.find(f.cfg.string()), std::string::npos);  // named as kept

  EXPECT_FALSE(fs::exists(f.cfg / "identity.txt"));
  EXPECT_FALSE(fs::exists(f.cfg / "passwords.json"));
  EXPECT_FALSE(fs::exists(f.cfg / "state.json.tmp.123.4"));
  EXPECT_FALSE(fs::exists(f.cfg / "svc-private"));
  EXPECT_EQ(HostFolders::read(f.cfg / "meine-notizen.txt"), "not ours");
  EXPECT_EQ(HostFolders::read(f.cfg / "files" / "empfangen.pdf"), "received");
  EXPECT_FALSE(fs::exists(pd / "Ondara"));  // only own files: removed with its folder
  // The tunnel's data folder goes as a whole, whatever its files are called, whereas the
  // configuration folder is cleared by known names.
  EXPECT_FALSE(fs::exists(*t.tunnel_data_dir));
  EXPECT_FALSE(reg::read_string(reg::Hive::LocalMachine, "SOFTWARE\\Ondara", "identity"));
  EXPECT_EQ(reg::read_string(reg::Hive::LocalMachine, "SOFTWARE\\Ondara2", "other"), "keep");
}

TEST_F(Uninstall, AllNeverClearsAForeignFolderThatTheConfigurationPointsAt) {
  fs::path home_docs = f.home / "Dokumente";
  HostFolders::write(home_docs / "brief.txt", "Lieber ...");
  HostFolders::write(home_docs / "unter" / "state.json", "a file of the same name deeper down");
  HostFolders::write(home_docs / "appearance.json", "{}");
  fs::create_symlink(home_docs / "brief.txt", home_docs / "name.txt");
  t.config_dir = home_docs;
  ASSERT_EQ(run({"--all"}), 0);
  EXPECT_EQ(HostFolders::read(home_docs / "brief.txt"), "Lieber ...");
  EXPECT_TRUE(fs::exists(home_docs / "unter" / "state.json"));
  EXPECT_FALSE(fs::exists(home_docs / "appearance.json"));
  EXPECT_FALSE(fs::is_symlink(home_docs / "name.txt"));  // the link goes, not what it points at

  // A configuration folder that is itself a link is not followed.
  fs::path linked = f.dir.path / "cfg-link";
  fs::create_directory_symlink(home_docs, linked);
  t.config_dir = linked;
  HostFolders::write(home_docs / "debug.log", "x");
  // A linked configuration folder is passed over without counting as a failure, so the result is
  // still 0.
  ASSERT_EQ(run({"--all"}), 0);
  EXPECT_TRUE(fs::exists(home_docs / "debug.log"));
}

svc::ServiceDefinition def(std::string program, std::vector<std::string> args, std::string display) {
  svc::ServiceDefinition d;
  d.program = std::move(program);
  d.args = std::move(args);
  d.display_name = std::move(display);
  return d;
}

TEST_F(Uninstall, StopsAndDeletesBothServices) {
  ASSERT_TRUE(svc::create_service("Ondara", def("/opt/Ondara/ondara", {"--service"}, "Ondara")));
  ASSERT_TRUE(svc::create_service("OndaraTunnel", def("/opt/OndaraTunnel/od-tunnel", {}, "Tunnel")));
  pid_t pid = spawn_sleeper();
  // Ties the process to the service entry, so that the uninstaller has something to stop. The
  // tunnel service has no process noted and only needs deleting.
  ASSERT_TRUE(svc::note_running("Ondara", pid));
  ASSERT_EQ(run({}), 0);
  // The sleeper is a child of this test, so its pid cannot be reused before it is collected here.
  EXPECT_TRUE(reaped_within(pid, 2000));
  EXPECT_FALSE(svc::is_installed("Ondara"));
  EXPECT_FALSE(svc::is_installed("OndaraTunnel"));
}

// Two independent faults in one run: a tunnel program that ends with 3 and an unreadable user
// hive. Both must appear on stderr, the result is 1 and not the tunnel's own code, and the success
// line is missing.
TEST_F(Uninstall, FailuresAreReportedWithAnExitCode) {
  write_tunnel_program(3);
  // Replaces the hive that SetUp filled, so it has to come after those writes.
  HostFolders::write(f.registry / "HKCU.json", "{damaged");
  std::string out, err;
  EXPECT_EQ(run({}, &out, &err), 1);
  EXPECT_EQ(out.find("deinstalliert"), std::string::npos);
  EXPECT_NE(err.find("Deinstallation unvollstaendig"), std::string::npos);
  EXPECT_NE(err.find("Exit-Code 3"), std::string::npos) << err;
  EXPECT_NE(err.find("HKCU\\Software\\Classes\\ondara"), std::string::npos) << err;
  // The other steps still ran, and the damaged hive was left as it was.
  EXPECT_FALSE(fs::exists(t.exe));
  EXPECT_FALSE(fs::exists(t.tunnel_exe));
  EXPECT_EQ(HostFolders::read(f.registry / "HKCU.json"), "{damaged");
}

TEST_F(Uninstall, FolderWithOtherFilesIsLeftInPlace) {
  HostFolders::write(t.tunnel_install_dir / "README", "left");
  HostFolders::write(t.install_dir / "plugin.so", "left");
  // Foreign files in the install folders are no failure: the program file goes, the folder stays
  // and the result is 0.
  ASSERT_EQ(run({}), 0);
  EXPECT_TRUE(fs::exists(t.tunnel_install_dir / "README"));
  EXPECT_TRUE(fs::exists(t.install_dir / "plugin.so"));
  EXPECT_FALSE(fs::exists(t.exe));
}

TEST_F(Uninstall, AutostartHookIsCalledAndItsFailureReported) {
  int calls = 0;
  // Stands in for the autostart removal and always fails. The counter shows that it is called once
  // and not retried, and its message reaches stderr behind the step's name.
  t.remove_autostart = [&]() -> Status {
    ++calls;
    return base::fail("Run-Eintrag gesperrt");
  };
  std::string err;
  EXPECT_EQ(run({}, nullptr, &err), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(err.find("Autostart: Run-Eintrag gesperrt"), std::string::npos);
}

}  // namespace
