/*
 * Checks how an enrolment job and the owner organisation are sealed to files, read back, refused
 * and removed. The fixture points the environment at a temporary folder, from which both the file
 * paths and the user key follow; switching the home folder inside a test plays another account.
 * The two files differ in how they treat content that cannot be unsealed: the job's whole folder
 * is deleted with a warning, while the owner file stays where it is.
 */
#include "update/tunnel_job_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.hpp"
#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;
using setup_service::TunnelJob;

// Values are given by position, in the same order as the keys of the job file. The negative
// organisation id must survive the round trip, and the expiry lies 600 s after the claim.
const TunnelJob kJob{"odt1.abc.def", {18, -4}, "123456789", 1'700'000'000, 1'700'000'600, 2, 1'700'000'100};

class JobFile : public ::testing::Test {
 protected:
  // Creates the parent folders but not the private one, so storing a job has to make it itself.
  JobFile() {
    for (const char* d : {"home", "pd/Ondara", "cfg"}) fs::create_directories(tmp.path / d);
    setenv("HOME", (tmp.path / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp.path / "home" / ".config").c_str(), 1);
    setenv("ProgramData", (tmp.path / "pd").c_str(), 1);
    setenv("VN_CONFIG", (tmp.path / "cfg").c_str(), 1);
  }
  // The two log receivers are kept apart so that a test can tell what each was given. Lines pile
  // up over several loads until a test clears them.
  std::optional<TunnelJob> load() {
    return setup_service::load_enrol_job(dir, [this](const std::string& l) { service_lines.push_back(l); },
                                         [this](const std::string& l) { install_lines.push_back(l); });
  }
  // Members are built in this order before the constructor body runs: the guard comes before the
  // variables are changed, and the temporary folder before the path derived from it.
  testsupport::EnvGuard env{"HOME", "XDG_CONFIG_HOME", "ProgramData", "VN_CONFIG"};
  testsupport::TempDir tmp{"od-jobfile"};
  fs::path dir = tmp.path / "pd" / "Ondara" / "svc-private";
  std::vector<std::string> service_lines, install_lines;
};

TEST_F(JobFile, StoredOnlyForTheServiceAndReadBack) {
  EXPECT_EQ(setup_service::private_dir(), dir);
  // The sealed text is a separate argument and takes the place of the job's own token, which must
  // not appear in the output.
  EXPECT_EQ(setup_service::job_file_text(kJob, "vndpa1:00"),
            R"({"token":"vndpa1:00","orgs":[18,-4],"id":"123456789","claimed_at":1700000000,"exp":1700000600,)"
            R"("attempts":2,"next_try":1700000100})");
  // An old folder with foreign rights and other files is replaced.
  fs::create_directories(dir / "stray");
  std::ofstream(dir / "other.txt") << "x";
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(setup_service::store_enrol_job(kJob, dir, setup_service::real_folder_rights()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Besides the stray entries this also rules out leftover temporary files.
  EXPECT_EQ(names, std::vector<std::string>{"tunnel-enrol.job"});
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = *base::read_file(dir / "tunnel-enrol.job");
  // Searches for the plain token, so a file that merely carried the sealed prefix in front of it
  // would fail here.
  EXPECT_EQ(text.find(kJob.token), std::string::npos) << "the token is sealed in the file";
  EXPECT_TRUE(text.starts_with(R"({"token":"vndpa1:)")) << text;
  EXPECT_EQ(load(), kJob);
  EXPECT_TRUE(service_lines.empty());

  setup_service::delete_enrol_job(dir);
  EXPECT_FALSE(fs::exists(dir));
  // Deleting a folder that is already gone must do no harm.
  setup_service::delete_enrol_job(dir);
  EXPECT_FALSE(load());
  EXPECT_TRUE(service_lines.empty()) << "a missing file is no damage";
}

// Replaces one permission step at a time by a failing one. The folder must vanish after each
// failure, so that no token stays behind in a folder whose rights are only half set.
TEST_F(JobFile, AFailedPermissionStepLeavesNoFolder) {
  const char* switches[] = {"/setowner", "/reset", "/grant:r", "/inheritance:r"};
  for (int failing = 0; failing < 4; ++failing) {
    // Fetched anew in each round, so the step broken in the round before works again. The pointers
    // below must keep the order of the switch names, since one index picks both.
    auto rights = setup_service::real_folder_rights();
    std::function<int(const fs::path&)>* steps[] = {&rights.set_owner, &rights.reset, &rights.grant,
                                                     &rights.no_inheritance};
    *steps[failing] = [](const fs::path&) { return EPERM; };
    auto st = setup_service::store_enrol_job(kJob, dir, rights);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), std::string("icacls ") + switches[failing] + " failed - token not stored");
    EXPECT_FALSE(fs::exists(dir)) << switches[failing];
  }
}

TEST_F(JobFile, DamagedOrForeignFilesAreDeletedWithOneWarning) {
  ASSERT_TRUE(setup_service::store_enrol_job(kJob, dir, setup_service::real_folder_rights()));
  const std::string good = *base::read_file(dir / "tunnel-enrol.job");
  // The opening {"token":" is 10 characters long, so the sealed text starts at index 10 and runs
  // to the next quote.
  const std::string sealed = good.substr(10, good.find('"', 10) - 10);
  // Reusing a token that was really sealed here means that a refusal comes from the fields around
  // it and not from the unsealing.
  auto with = [&](const std::string& rest) { return "{\"token\":\"" + sealed + "\"," + rest + "}"; };
  // The expiry must be later than the claim, so 2 and 2 is refused. 9223372036854775808 is one
  // more than a signed 64-bit integer holds. A repeated key is refused even with the same value,
  // while unknown keys, a byte order mark and trailing white space pass. The last case is sound
  // JSON whose token cannot be unsealed.
  struct Case {
    std::string text;
    bool loads;
  } cases[] = {
      {with(R"("id":"9","claimed_at":1,"exp":2)"), true},  // orgs, attempts, next_try default
      {"\xEF\xBB\xBF" + with(R"("id":"9","claimed_at":1,"exp":2,"extra":[1])") + " \r\n\t", true},
      {with(R"("id":"9","claimed_at":1,"exp":2,"id":"9")"), false},
      {with(R"("id":"","claimed_at":1,"exp":2)"), false},
      {with(R"("id":"9","claimed_at":2,"exp":2)"), false},
      {with(R"("id":"9","claimed_at":1,"exp":2,"attempts":-1)"), false},
      {with(R"("id":"9","claimed_at":1,"exp":2.5)"), false},
      {with(R"("id":"9","claimed_at":1,"exp":2,"orgs":[9223372036854775808])"), false},
      {with(R"("id":"9","claimed_at":1,"exp":2,"orgs":"18")"), false},
      {with(R"("id":9,"claimed_at":1,"exp":2)"), false},
      {with(R"("id":"9","claimed_at":1,"exp":2)") + "x", false},
      {with(R"("id":"9","exp":2)"), false},
      {R"({"token":"vndpa1:00","id":"9","claimed_at":1,"exp":2})", false},
  };
  for (const auto& c : cases) {
    // A refused case takes the whole folder with it, so it is made again for the next one.
    fs::create_directories(dir);
    std::ofstream(dir / "tunnel-enrol.job", std::ios::trunc) << c.text;
    service_lines.clear();
    install_lines.clear();
    auto job = load();
    EXPECT_EQ(job.has_value(), c.loads) << c.text;
    EXPECT_EQ(fs::exists(dir), c.loads) << c.text;
    if (!c.loads) {
      EXPECT_EQ(service_lines, std::vector<std::string>{"WARN  tunnel: enrol job file not readable by the service "
                                                        "(damaged or not written by it) - deleted"});
      EXPECT_EQ(install_lines, service_lines);
    }
  }

  // Sealed by another account: its user key is not ours.
  ASSERT_TRUE(setup_service::store_enrol_job(kJob, dir, setup_service::real_folder_rights()));
  fs::create_directories(tmp.path / "other");
  // The file itself is intact, but the user key is now looked for in another home. That ends like
  // damage: one warning, and the folder is gone.
  setenv("HOME", (tmp.path / "other").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp.path / "other" / ".config").c_str(), 1);
  service_lines.clear();
  EXPECT_FALSE(load());
  EXPECT_EQ(service_lines.size(), 1u);
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace

#include "update/tunnel_owner_file.hpp"

namespace {

// Organisation 0 must come back as a stored value, distinct from the empty result for a missing
// file.
TEST_F(JobFile, OwnerOrganisationIsSealedAndZeroIsAValue) {
  const fs::path file = setup_service::owner_org_path();
  EXPECT_EQ(file, tmp.path / "pd" / "Ondara" / "svc-owner-org.json");
  std::vector<std::string> log;
  auto to_log = [&](const std::string& l) { log.push_back(l); };
  EXPECT_FALSE(setup_service::load_owner_org(file));
  setup_service::store_owner_org(file, 0, 1'700'000'000, to_log);
  auto text = *base::read_file(file);
  // Despite the .json ending the whole content is sealed, with no readable JSON around it.
  EXPECT_TRUE(text.starts_with("vndpa1:")) << text;
  EXPECT_EQ(setup_service::load_owner_org(file), (setup_service::StoredOrg{0, 1'700'000'000}));
  // White space added after the sealed text must not spoil it.
  std::ofstream(file, std::ios::app) << " \r\n";
  EXPECT_EQ(setup_service::load_owner_org(file), (setup_service::StoredOrg{0, 1'700'000'000}));
  // A second store replaces both the organisation and its time.
  setup_service::store_owner_org(file, 18, 5, to_log);
  EXPECT_EQ(setup_service::load_owner_org(file), (setup_service::StoredOrg{18, 5}));
  EXPECT_TRUE(log.empty());

  // Another account's file is ignored, and left in place.
  setenv("HOME", (tmp.path / "cfg").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp.path / "cfg" / ".config").c_str(), 1);
  EXPECT_FALSE(setup_service::load_owner_org(file));
  EXPECT_TRUE(fs::exists(file));

  // The parent folder is missing and is not created; the failure shows up as one log line. The log
  // was empty until here, so the count covers this call alone.
  setup_service::store_owner_org(tmp.path / "missing" / "x.json", 1, 1, to_log);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("tunnel: owner organisation not stored: ")) << log[0];
}

}  // namespace
