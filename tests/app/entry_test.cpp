// The ondara program's one-shot commands, run as the program itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/consent.hpp"
#include "security/device_password.hpp"
#include "security/sealed_text.hpp"
#include "tests/app/test_env.hpp"

namespace {

struct Ran {
  int code = -1;
  std::string out, err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Entry : public ::testing::Test {
 protected:
  apptest::ConfigFolder cfg;
  apptest::EnvGuard env{"VN_PASSWORD", "VN_RELAY", "ProgramData"};

  Ran run(const std::string& args) {
    auto out = cfg.dir.path / "out.txt", err = cfg.dir.path / "err.txt";
    std::string cmd = "HOME='" + cfg.dir.path.string() + "' '" ONDARA_BUILD_DIR "/ondara' " + args + " >'" +
                      out.string() + "' 2>'" + err.string() + "' </dev/null";
    int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
  }
};

TEST_F(Entry, VersionWinsOverLaterCommands) {
  for (const char* args : {"--version", "-V", "--status --version", "--tray --version", "--audiodev -V"}) {
    Ran r = run(args);
    EXPECT_EQ(r.code, 0) << args;
    EXPECT_EQ(r.out, "Ondara 0.42.60\n") << args;
  }
}

TEST_F(Entry, SetConsentStoresTheModeOrPrintsTheUsage) {
  Ran r = run("--set-consent FRAGEN");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Verbindungen: ask\n");
  EXPECT_EQ(hostside::parse_consent_mode(hostside::read_consent_setting().consent), hostside::ConsentMode::Ask);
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
  Ran r = run("--new-password '" + file.string() + "'");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(file));  // the secret does not stay on disk
  EXPECT_EQ(crypto::load_device_password(), "geheim 7");

  r = run("--new-password --tray");
  EXPECT_EQ(r.code, 0);
  auto random = crypto::load_device_password();
  ASSERT_TRUE(random);
  EXPECT_EQ(random->size(), 8u);

  r = run("--new-password '" + (cfg.dir.path / "missing.txt").string() + "'");
  EXPECT_EQ(r.err, "--new-password [<Datei>]\n");
  EXPECT_EQ(crypto::load_device_password(), random);  // unchanged

  { std::ofstream(file) << "   \n"; }
  r = run("--new-password '" + file.string() + "'");
  EXPECT_EQ(r.err, "--new-password [<Datei>]\n");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Entry, CommandsWithoutTheirSubsystemSaySoAndFail) {
  for (const char* opt : {"--monitors", "--status", "--update", "--gputest"}) {
    Ran r = run(opt);
    EXPECT_EQ(r.code, 1) << opt;
    EXPECT_EQ(r.err, std::string(opt) + ": not available in this build\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
