// Elevation through pkexec: a stand-in pkexec first on PATH behaves as pkexec(1) does
// (a clean environment with root's HOME, the caller in PKEXEC_UID), so the built
// program must find the caller's files from its arguments alone.
#include "platform/service_manager.hpp"
#include "service/run_as_admin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/service_table.hpp"
#include "tests/support/env.hpp"
#include "tests/support/slurp.hpp"
#include "tests/support/spawn_run.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::EnvGuard;
using testsupport::TempDir;

// The mode file is checked before anything is recorded, so the args file exists only when the
// script got as far as running the command. The final exec makes the command's exit status the
// script's own. env -i drops the caller's variables, which leaves the arguments as the one way to
// hand them on.
constexpr const char* kStandIn = R"SH(#!/bin/sh
dir=$(dirname "$0")
case "$(cat "$dir/mode")" in
  cancel) exit 126 ;;
  refuse) exit 127 ;;
esac
printf '%s\n' "$@" > "$dir/args"
exec env -i PKEXEC_UID="$(cat "$dir/uid")" HOME="$dir/root-home" USER=root LOGNAME=root SHELL=/bin/sh \
  PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
)SH";

// A user of the machine, its folders in a temporary home, and the stand-in pkexec.
class Elevation : public ::testing::Test {
 protected:
  Elevation() {
    bin = t.path / "bin";
    home = t.path / "home";
    for (const auto& d : {bin, home, bin / "root-home", t.path / "pd", t.path / "registry"}) fs::create_directories(d);
    std::ofstream(bin / "pkexec") << kStandIn;
    // A newly written file has no execute bit, and the search along PATH needs one to start it.
    fs::permissions(bin / "pkexec", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    set_mode("run");
    // As root the caller is another user, so the ownership of what is written shows.
    user = ::geteuid() == 0 ? uid_t(65534) : ::getuid();
    // The script turns this file into PKEXEC_UID. The stream is a temporary, so the file is closed
    // and complete at the end of the statement.
    std::ofstream(bin / "uid") << user;
    // A group of -1 leaves the group as it is, and giving a folder to its present owner succeeds
    // without root. The pd folder is not in the list, so it stays with the user running the test.
    for (const auto& d : {t.path, home, t.path / "registry"}) EXPECT_EQ(::chown(d.c_str(), user, gid_t(-1)), 0) << d;
    ::chmod(t.path.c_str(), 0755);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ProgramData", (t.path / "pd").c_str(), 1);
    ::setenv("VN_REGISTRY_ROOT", (t.path / "registry").c_str(), 1);
  }
  // Replaces the old mode. The script reads the file on each run, so a test can change the outcome
  // between two calls.
  void set_mode(const char* m) { std::ofstream(bin / "mode") << m; }
  // Reads back what the script's printf wrote, one argument a line, without the name pkexec
  // itself. The result is empty when the script did not run the command.
  std::vector<std::string> passed() {
    std::vector<std::string> out;
    std::ifstream in(bin / "args");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool root_home_empty() { return fs::is_empty(bin / "root-home"); }

  EnvGuard env{"PATH", "HOME", "ProgramData", "VN_REGISTRY_ROOT", "VN_CONFIG", "APPDATA", "XDG_CONFIG_HOME"};
  TempDir t{"od-elevate"};
  fs::path bin, home;
  uid_t user = 0;
  const std::string ondara = ONDARA_BUILD_DIR "/ondara";
};

TEST_F(Elevation, AutostartChangesTheInvokingUsersEntryAsThatUser) {
  ASSERT_TRUE(service::run_program_as_admin(ondara, {"--autostart", "on"}));
  const fs::path entry = home / ".config" / "autostart" / "Ondara.desktop";
  ASSERT_TRUE(fs::exists(entry)) << "nothing in the caller's home";
  struct stat st{};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user) << "the entry belongs to the user who asked";
  EXPECT_NE(testsupport::slurp(entry).find("--tray"), std::string::npos);
  EXPECT_TRUE(root_home_empty()) << "nothing went into root's home";

  auto args = passed();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), ondara);
  // The command comes last; the carried variables stand between it and the program's path.
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--autostart", "on"}));
  // The pair is an element of its own, apart from the option that introduces it, so the whole
  // string can be compared.
  EXPECT_NE(std::find(args.begin(), args.end(), "HOME=" + home.string()), args.end());

  ASSERT_TRUE(service::run_program_as_admin(ondara, {"--autostart", "off"}));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(Elevation, SetConsentWritesTheMachineFolderTheCallerUses) {
  ASSERT_TRUE(service::run_program_as_admin(ondara, {"--set-consent", "unattended"}));
  // ProgramData is set only in the caller's environment, which env -i drops, so the file can land
  // here only if the variable travelled in the arguments.
  std::string text = testsupport::slurp(t.path / "pd" / "Ondara" / "consent.json");
  EXPECT_NE(text.find("\"unattended\""), std::string::npos) << text;
  EXPECT_TRUE(root_home_empty());
}

TEST_F(Elevation, ARefusedOrFailedElevationIsReportedAndRunsNothing) {
  struct Case {
    const char* mode;
    const char* path;  // PATH for the call; null: the stand-in's
    std::string error;
  };
  // This folder holds no pkexec, so the search along PATH finds nothing to start.
  const std::string no_pkexec = (t.path / "home").string();
  std::vector<Case> cases = {
      {"cancel", nullptr, service::kElevationRefused},
      {"refuse", nullptr, service::kElevationRefused},
      {"run", no_pkexec.c_str(), service::kElevationRefused},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    // Clears any record of an earlier run, so that a file found below must come from this call.
    // Removing a file that is not there is no error.
    fs::remove(bin / "args");
    // The changed PATH stays in force for the following rounds, so the case that sets it has to be
    // the last in the table.
    if (c.path) ::setenv("PATH", c.path, 1);
    auto r = service::run_program_as_admin(ondara, {"--autostart", "on"});
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().text(), c.error) << c.mode;
    // The script exits for cancel and refuse before it writes args, and with no pkexec it never
    // starts, so a missing file shows that the command was not run.
    EXPECT_FALSE(fs::exists(bin / "args")) << c.mode;
    EXPECT_FALSE(fs::exists(home / ".config" / "autostart")) << c.mode;
  }
  // The elevated program itself fails: its exit code is the error.
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  set_mode("run");
  // SHELL is not among the carried names, so the program refuses its arguments and ends with 2.
  // Unlike the 126 and 127 of the cases above, that code is reported as the program's own.
  auto r = service::run_program_as_admin(ondara, {"--caller-env", "SHELL=/bin/evil", "--autostart", "on"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the elevated program ended with exit code 2");
  EXPECT_FALSE(fs::exists(home / ".config" / "autostart"));
}

TEST(CallerEnv, OnlyTheCarriedNamesAreTakenAndAllOrNothing) {
  EnvGuard env{"VN_CONFIG", "HOME", "LD_PRELOAD"};
  std::vector<std::string> args = {"ondara", "--caller-env", "VN_CONFIG=/c", "--caller-env", "HOME=/h=x", "--autostart",
                                   "on"};
  ASSERT_TRUE(service::adopt_caller_env(args));
  // The accepted pairs are taken out of the list in place, and the program name stays at the
  // front.
  EXPECT_EQ(args, (std::vector<std::string>{"ondara", "--autostart", "on"}));
  EXPECT_STREQ(::getenv("VN_CONFIG"), "/c");
  // The pair is split at its first equals sign, so HOME=/h=x gives the value /h=x.
  EXPECT_STREQ(::getenv("HOME"), "/h=x");

  // The first two lists open with a valid pair, which shows that a later bad one stops the earlier
  // one from taking effect. The others have an empty name and an option with no value.
  const std::vector<std::vector<std::string>> bad = {
      {"ondara", "--caller-env", "VN_CONFIG=/d", "--caller-env", "LD_PRELOAD=/x.so"},
      {"ondara", "--caller-env", "VN_CONFIG=/d", "--caller-env", "novalue"},
      {"ondara", "--caller-env", "=/x"},
      {"ondara", "--caller-env"},
  };
  // Each list is copied because the call may change its argument; before keeps the state to
  // compare with.
  for (auto b : bad) {
    auto before = b;
    EXPECT_FALSE(service::adopt_caller_env(b)) << b.back();
    EXPECT_EQ(b, before);
  }
  // /c is left from the accepted list above. Setting pairs as they are read would have made it /d.
  EXPECT_STREQ(::getenv("VN_CONFIG"), "/c") << "a refused list sets nothing";
  EXPECT_EQ(::getenv("LD_PRELOAD"), nullptr);

  // Only the leading pairs count: later ones belong to the command.
  std::vector<std::string> later = {"ondara", "--status", "--caller-env", "LD_PRELOAD=/x.so"};
  ASSERT_TRUE(service::adopt_caller_env(later));
  EXPECT_EQ(later.size(), 4u);
  EXPECT_EQ(::getenv("LD_PRELOAD"), nullptr);

  ::setenv("HOME", "/home/u", 1);
  // Built from the environment as it is now, so it shows the HOME set just above.
  auto carried = service::caller_env_args();
  EXPECT_NE(std::find(carried.begin(), carried.end(), "HOME=/home/u"), carried.end());
}

}  // namespace

// The service commands from a user's shell: the command asks for elevation, and the
// elevated copy does the work and prints its line. The stand-in pkexec here is set-user-ID
// root, and only this test's caller may run it (through a group of its own).
TEST(ServiceCommandElevation, TheCommandAsksAndTheElevatedCopyWorks) {
  if (::geteuid() != 0) GTEST_SKIP() << "a set-user-ID stand-in needs root";
  namespace svc = platform::services;
  TempDir t{"od-svc-elevate"};
  constexpr gid_t kCallerGroup = 64999;
  const fs::path bin = t.path / "bin", home = t.path / "home", table = t.path / "svc";
  for (const auto& d : {bin, home, table, t.path / "pd"}) fs::create_directories(d);
  ::chmod(t.path.c_str(), 0755);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  fs::copy_file(ONDARA_BUILD_DIR "/tests/service_pkexec_standin", bin / "pkexec");
  ASSERT_EQ(::chown(bin.c_str(), 0, kCallerGroup), 0);
  ASSERT_EQ(::chmod(bin.c_str(), 0750), 0);
  ASSERT_EQ(::chown((bin / "pkexec").c_str(), 0, kCallerGroup), 0);
  // The mode is set after the owner because on Linux chown clears the set-user-ID bit of an
  // executable, even when root calls it.
  ASSERT_EQ(::chmod((bin / "pkexec").c_str(), 04750), 0);

  // The test's own calls use the same table that the commands below get through VN_SERVICE_ROOT,
  // so each sees the other's changes.
  svc::set_root(table);
  svc::ServiceDefinition def;
  def.program = "/bin/true";
  def.args = {"--service"};
  ASSERT_TRUE(svc::create("Ondara", def));
  // Runs the program as user 65534 with kCallerGroup as its only extra group, which is what lets
  // it into bin. The timeout ends a command that hangs after 60 seconds.
  auto as_user = [&](const std::string& option) {
    return testsupport::run({"timeout", "60", "setpriv", "--reuid=65534", "--regid=65534",
                             "--groups=" + std::to_string(kCallerGroup),
                             "env", "-i", "PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + home.string(),
                             "VN_SERVICE_ROOT=" + table.string(), "ProgramData=" + (t.path / "pd").string(),
                             "VN_REGISTRY_ROOT=" + (t.path / "reg").string(), ONDARA_BUILD_DIR "/ondara", option});
  };
  auto removed = as_user("--uninstall-service");
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "Administrator-Rechte anfordern...\nDienst gestoppt und entfernt.\nWindows fragt jetzt nach der Bestaetigung.\n");
  EXPECT_FALSE(svc::is_installed("Ondara"));
  // Nothing left to remove: the elevated copy fails, and the asking copy says so; both end 0 and 1.
  auto again = as_user("--uninstall-service");
  EXPECT_EQ(again.code, 0);
  // The middle line comes from the elevated copy and the last from the asking copy, which share
  // one output.
  EXPECT_EQ(again.out,
            "Administrator-Rechte anfordern...\n"
            "FAIL: The specified service does not exist as an installed service. (os error 1060)\n"
            "FAIL: the elevated program ended with exit code 1\n");
  svc::set_root(std::nullopt);
}
