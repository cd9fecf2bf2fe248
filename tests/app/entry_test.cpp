// The ondara program's one-shot commands, run as the program itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/usage.hpp"
#include "host/consent.hpp"
#include "security/device_password.hpp"
#include "security/sealed_text.hpp"
#include "tests/app/test_env.hpp"
#include "tests/support/slurp.hpp"

namespace {

// The result of one run; code stays -1 when the shell command did not exit normally.
struct Ran {
  int code = -1;
  std::string out, err;
};

using testsupport::slurp;

// Runs the built program through the shell with a temporary home. Tests then check the exit code
// and both output streams, and read the stored consent or password back in their own process
// through the same functions the host side offers.
class Entry : public ::testing::Test {
 protected:
  apptest::ConfigFolder cfg;
  apptest::EnvGuard env{"VN_PASSWORD", "VN_RELAY", "ProgramData"};

  // `bounded`: a run that would not end is stopped after 20 s (exit code 124).
  Ran run(const std::string& args, bool bounded = false) {
    auto out = cfg.dir.path / "out.txt", err = cfg.dir.path / "err.txt";
    // A bounded run gets an empty DISPLAY, and timeout sends a kill 5 s after the first signal if
    // the program ignores that. Both output files lie inside the folder that also serves as HOME,
    // so tests that list it must leave them out.
    std::string cmd = "HOME='" + cfg.dir.path.string() + "' " + (bounded ? "DISPLAY= timeout -k 5 20 " : "") +
                      "'" ONDARA_BUILD_DIR "/ondara' " + args + " >'" +
                      out.string() + "' 2>'" + err.string() + "' </dev/null";
    int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
  }
};

// A newcomer's first command answers and starts nothing: no host, no window, no files.
TEST_F(Entry, HelpPrintsTheUsageAndStartsNothing) {
  for (const char* args : {"--help", "-h", "--tray --help"}) {
    Ran r = run(args, true);
    EXPECT_EQ(r.code, 0) << args << " (124: still running after 20 s)";
    EXPECT_EQ(r.out, main::usage_text()) << args;
    EXPECT_EQ(r.err, "") << args;
    std::vector<std::string> written;
    // The walk reports folders as well as files, so even an empty folder made by the program
    // counts as written.
    for (const auto& e : std::filesystem::recursive_directory_iterator(cfg.dir.path))
      if (e.path().filename() != "out.txt" && e.path().filename() != "err.txt" && e.path() != cfg.cfg)
        written.push_back(e.path().string());
    // written.front() is evaluated only when the check fails, and then the list has an entry.
    EXPECT_TRUE(written.empty()) << args << ": " << written.front();
  }
}

TEST_F(Entry, VersionWinsOverLaterCommands) {
  // In three of the five cases the version option comes second and still wins, so the command in
  // front of it must not have run or printed anything first.
  for (const char* args : {"--version", "-V", "--status --version", "--tray --version", "--audiodev -V"}) {
    Ran r = run(args);
    EXPECT_EQ(r.code, 0) << args;
    EXPECT_EQ(r.out, "Ondara 0.42.60\n") << args;
  }
}

TEST_F(Entry, SetConsentStoresTheModeOrPrintsTheUsage) {
  // The German word is accepted in capitals and is stored and reported as ask.
  Ran r = run("--set-consent FRAGEN");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Verbindungen: ask\n");
  EXPECT_EQ(hostside::parse_consent_mode(hostside::read_consent_setting().consent), hostside::ConsentMode::Ask);
  // Without a mode the usage goes to the error stream while the exit code stays 0, and the mode
  // stored before must survive.
  r = run("--set-consent");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "--set-consent ask|unattended\n");
  EXPECT_EQ(hostside::parse_consent_mode(hostside::read_consent_setting().consent), hostside::ConsentMode::Ask);
  r = run("--set-consent ohne");
  EXPECT_EQ(r.out, "Verbindungen: unattended\n");
}

TEST_F(Entry, NewPasswordFromAFileOrAtRandom) {
  auto file = cfg.dir.path / "pw.txt";
  { std::ofstream(file) << "  geheim 7 \n"; }
  // Blanks and the line end around the text are dropped but the inner blank stays, giving the
  // eight characters of "geheim 7".
  Ran r = run("--new-password '" + file.string() + "'");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(file));  // the secret does not stay on disk
  EXPECT_EQ(crypto::load_device_password(), "geheim 7");

  r = run("--new-password --tray");
  EXPECT_EQ(r.code, 0);
  // Kept for comparison: the run with a missing file below must leave this password in place.
  auto random = crypto::load_device_password();
  ASSERT_TRUE(random);
  EXPECT_EQ(random->size(), 8u);

  r = run("--new-password '" + (cfg.dir.path / "missing.txt").string() + "'");
  EXPECT_EQ(r.err, "--new-password [<Datei>]\n");
  EXPECT_EQ(crypto::load_device_password(), random);  // unchanged

  { std::ofstream(file) << "   \n"; }
  // A file of blanks holds no password, so the usage is printed, yet the file is removed all the
  // same.
  r = run("--new-password '" + file.string() + "'");
  EXPECT_EQ(r.err, "--new-password [<Datei>]\n");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The hand-over file of the main window is refused when it is a link, belongs to
// someone else or is no regular file; a huge one is removed unread. Nothing changes.
TEST_F(Entry, NewPasswordRefusesFilesThatAreNotTheUsersOwn) {
  // A known password is stored first, so the single check at the end shows whether any of the four
  // runs changed it.
  ASSERT_TRUE(crypto::store_device_password("vorher12"));
  auto target = cfg.dir.path / "target.txt";
  { std::ofstream(target) << crypto::seal_host_password("danach34"); }
  // The target holds a properly sealed password, so the link itself is the only reason to refuse
  // it.
  auto link = cfg.dir.path / "link.txt";
  std::filesystem::create_symlink(target, link);
  Ran r = run("--new-password '" + link.string() + "'");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("link"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(target)) << "the link's target is left alone";

  auto foreign = cfg.dir.path / "foreign.txt";
  { std::ofstream(foreign) << crypto::seal_host_password("danach34"); }
  // Giving a file to another owner needs root rights; without them the test stops here instead of
  // checking a file that is still the user's own.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << "the suite runs as root";
  r = run("--new-password '" + foreign.string() + "'");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("another user"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(foreign));

  r = run("--new-password '" + cfg.dir.path.string() + "'");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;

  // 200 * 1024 makes 204800 bytes. Unlike the link's target and the foreign file, this one is
  // expected to be gone afterwards.
  auto huge = cfg.dir.path / "huge.txt";
  { std::ofstream(huge) << std::string(200 * 1024, 'x'); }
  r = run("--new-password '" + huge.string() + "'");
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(std::filesystem::exists(huge));
  EXPECT_EQ(crypto::load_device_password(), "vorher12");
}

TEST_F(Entry, NoOneShotCommandIsLeftWithoutItsHandler) {
  // The last one built: without its arguments it shows its usage.
  Ran r = run("--meetsteuer");
  // Exit code 1 with the command's own usage text shows that its handler was reached, as opposed
  // to the general answer for a command that has none.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.find("not available in this build"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("usage: ondara --meetsteuer"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
