// The pending setup job: the file's reader and writer, who may plant it, when a
// hosting process starts the redeem, the settings a redeemed code brings, and the
// silent installation command.
#include "account/setup_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "account/setup_redeem.hpp"
#include "app/device_name.hpp"
#include "base/files.hpp"
#include "host/consent.hpp"
#include "tests/support/env.hpp"
#include "tests/support/scripted_http.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ProgramData holds the pending job, while VN_CONFIG and HOME lead to a second directory that
// receives the log, the name and the consent setting. Each test gets fresh directories, so a job
// left by one cannot be picked up by the next.
class SetupJob : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"VN_CONFIG", "ProgramData", "HOME", "APPDATA", "VN_ALLOW_INSECURE_RELAY"};
  testsupport::TempDir pd_{"od-setupjob-pd"}, cfg_{"od-setupjob-cfg"};
  void SetUp() override {
    setenv("ProgramData", pd_.path.c_str(), 1);
    setenv("VN_CONFIG", cfg_.path.c_str(), 1);
    setenv("HOME", cfg_.path.c_str(), 1);
    setenv("VN_ALLOW_INSECURE_RELAY", "1", 1);
    // The mode is set explicitly afterwards because create_directories depends on the umask: with
    // 002 the folder would be 0775, which the reader refuses as writable by the group.
    fs::create_directories(pd_.path / "Ondara");
    ::chmod((pd_.path / "Ondara").c_str(), 0755);
  }
  // The service check is process-wide, so a replacement left behind would decide the outcome of
  // later tests. An empty function removes it.
  void TearDown() override { setup_service::set_service_check_for_tests({}); }
  // Goes around the writer so that malformed text can reach the reader. The temporary stream is
  // closed at the end of its statement, before the mode changes. The fixed 0644 matters because a
  // umask of 002 would leave 0664, and every row would then be refused for its mode instead of its
  // content.
  void write_raw(const std::string& text) {
    std::ofstream(setup_service::pending_setup_path(), std::ios::binary) << text;
    ::chmod(setup_service::pending_setup_path().c_str(), 0644);
  }
  std::string capture_log() { return base::read_file(cfg_.path / "capture.log").value_or(""); }
};

// Each row is either a complete job or none; nothing is repaired or partly accepted. Accepted
// codes run from 6 to 24 characters, with 5 and 25 just outside. Repeated keys are refused even
// when both values agree, and so are null, a negative or fractional time, text after the object
// and bytes that are not UTF-8. One or two byte order marks, outer whitespace and unknown keys do
// no harm.
TEST_F(SetupJob, TheReaderTakesOnlyWholeJobsWithAValidCode) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::optional<setup_service::Job> job;
  } cases[] = {
      {bom + R"({"code":"ABCD-1234"})", setup_service::Job{"ABCD-1234", "", "", 0}},
      {bom + bom + " \n{\"code\":\"ABCD-1234\",\"name\":\"Kasse\",\"consent\":\"ask\",\"at\":17,\"x\":[1]} \n",
       setup_service::Job{"ABCD-1234", "Kasse", "ask", 17}},
      {R"({"code":" abcd_123 "})", setup_service::Job{" abcd_123 ", "", "", 0}},  // counts, kept with its spaces
      {R"({"code":"abc_12"})", setup_service::Job{"abc_12", "", "", 0}},          // 6 bytes
      {R"({"code":")" + std::string(24, 'z') + R"("})", setup_service::Job{std::string(24, 'z'), "", "", 0}},
      {R"({"code":"abc12"})", std::nullopt},  // 5
      {R"({"code":")" + std::string(25, 'z') + R"("})", std::nullopt},
      {R"({"code":"abcd.1234"})", std::nullopt},
      {R"({"code":"abcd 1234"})", std::nullopt},
      {R"({"code":"abcdé1234"})", std::nullopt},
      {R"({"code":"ABCD-1234","code":"ABCD-1234"})", std::nullopt},
      {R"({"code":"ABCD-1234","name":"a","name":"b"})", std::nullopt},
      {R"({"name":"Kasse"})", std::nullopt},
      {R"({"code":"ABCD-1234","at":-1})", std::nullopt},
      {R"({"code":"ABCD-1234","at":1.5})", std::nullopt},
      {R"({"code":"ABCD-1234","name":null})", std::nullopt},
      {R"({"code":"ABCD-1234"} x)", std::nullopt},
      {R"(["ABCD-1234"])", std::nullopt},
      {"{\"code\":\"ABCD-1234\",\"name\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_raw(c.text);
    auto job = setup_service::read_pending_setup();
    // Presence must agree before the fields are compared; that is why testing job alone below is
    // enough to dereference c.job as well.
    ASSERT_EQ(job.has_value(), c.job.has_value()) << c.text;
    if (job) {
      EXPECT_EQ(job->code, c.job->code);
      EXPECT_EQ(job->name, c.job->name);
      EXPECT_EQ(job->consent, c.job->consent);
      EXPECT_EQ(job->at, c.job->at);
    }
  }
  fs::remove(setup_service::pending_setup_path());
  EXPECT_FALSE(setup_service::read_pending_setup());
}

// The layout is pinned byte by byte: two-space indent, fixed key order, no newline at the end.
// Reading the file back also shows that the writer leaves file and folder with modes the reader
// accepts.
TEST_F(SetupJob, TheWriterLaysTheFileOutAndReplacesItWhole) {
  setup_service::Job job{"ABCD-1234", "Büro \"1\"", "unattended", 1'700'000'000};
  // Without the folder the writer has to create it itself, as on a PC where nothing was stored
  // before.
  fs::remove_all(pd_.path / "Ondara");
  ASSERT_TRUE(setup_service::write_pending_setup(job));
  EXPECT_EQ(base::read_file(setup_service::pending_setup_path()).value(),
            "{\n  \"code\": \"ABCD-1234\",\n  \"name\": \"Büro \\\"1\\\"\",\n  \"consent\": \"unattended\",\n"
            "  \"at\": 1700000000\n}");
  auto back = setup_service::read_pending_setup();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, job.name);
  // The second job is shorter than the first. Had it been written over the old text without
  // truncating, the rest of the old job would follow the new object and the reader would refuse
  // the file.
  ASSERT_TRUE(setup_service::write_pending_setup({"EFGH-5678", "", "", 0}));
  EXPECT_EQ(setup_service::read_pending_setup()->code, "EFGH-5678");
  for (const auto& e : fs::directory_iterator(pd_.path / "Ondara"))
    EXPECT_EQ(e.path().filename(), "pending-setup.json") << "no temporary file is left";
  EXPECT_TRUE(setup_service::remove_pending_setup());
  EXPECT_FALSE(fs::exists(setup_service::pending_setup_path()));
}

// Read access for others is fine, write access is not, whether on the file or on its folder, since
// a writable folder lets others replace the file. The group bit alone is enough (0664, 0775), and
// the sticky bit in 01777 does not make a shared folder acceptable.
TEST_F(SetupJob, AJobOthersCouldWriteDoesNotCount) {
  ASSERT_TRUE(setup_service::write_pending_setup({"ABCD-1234", "", "", 0}));
  ASSERT_TRUE(setup_service::read_pending_setup());
  const auto file = setup_service::pending_setup_path(), folder = file.parent_path();
  for (auto [path, mode] : std::vector<std::pair<fs::path, mode_t>>{{file, 0666}, {file, 0664}, {folder, 0777}, {folder, 0775}, {folder, 01777}}) {
    // The original mode is kept so that it can be restored after the check. The mask 07777 drops
    // the file type bits from st_mode and keeps the permission and special bits.
    struct stat st {};
    ::stat(path.c_str(), &st);
    ::chmod(path.c_str(), mode);
    EXPECT_FALSE(setup_service::read_pending_setup()) << path << " " << std::oct << mode;
    ::chmod(path.c_str(), st.st_mode & 07777);
    // Reading succeeds again once the mode is back, which proves that the mode alone caused the
    // refusal and not a damaged file.
    EXPECT_TRUE(setup_service::read_pending_setup());
  }
  // A link planted in its place is not followed.
  fs::rename(file, folder / "elsewhere.json");
  // The link points at the same valid job with its good mode, so being a link is the one thing
  // left to refuse.
  fs::create_symlink(folder / "elsewhere.json", file);
  EXPECT_FALSE(setup_service::read_pending_setup());
}

// The installer stores the cleaned --name: cut after 40 characters, never inside one.
TEST_F(SetupJob, InstallerNamesAreCleanedOnCharacterBoundariesAndReadBack) {
  const std::string u = "\xc3\xbc";  // ü, two bytes
  // The limit counts characters, not bytes: 39 letters and one ü are 40 characters in 41 bytes and
  // stay whole, and 512 ü shrink to 40, which is 80 bytes. Control characters, # and % are dropped
  // without a replacement, outer spaces are trimmed, and the space inside "Empfang n" stays.
  struct Case {
    std::string given, stored;
  } cases[] = {
      {std::string(39, 'a') + u + "bc", std::string(39, 'a') + u},
      {std::string(40, 'a') + u, std::string(40, 'a')},
      {"PC\x01\n\tB" + u + "ro \x7f", "PCB" + u + "ro"},
      {[&] { std::string s; for (int i = 0; i < 512; ++i) s += u; return s; }(),
       [&] { std::string s; for (int i = 0; i < 40; ++i) s += u; return s; }()},
      {"  Empfang ##%n  ", "Empfang n"},
  };
  for (const auto& c : cases) {
    // The cleaned name goes through the writer and the reader as well. A cut in the middle of a ü
    // would leave broken UTF-8, and the reader would then refuse the whole job.
    setup_service::Job job{"ABCD-1234", browser_login::clean_device_name(c.given), "ask", 5};
    EXPECT_EQ(job.name, c.stored);
    ASSERT_TRUE(setup_service::write_pending_setup(job));
    auto back = setup_service::read_pending_setup();
    ASSERT_TRUE(back) << c.stored;
    EXPECT_EQ(back->name, c.stored);
  }
}

TEST_F(SetupJob, TheInstallCommandIsBuiltOnlyForAValidCode) {
  EXPECT_EQ(setup_service::builtin_feed_address(), "https://relay.brenvik.net/vn/version");
  // The outer spaces around the code are gone in the command, unlike in the job reader, which
  // keeps them. The flag chooses the consent word: true gives unattended, false gives ask.
  EXPECT_EQ(setup_service::install_command("  ABCD-1234 ", true).value(),
            "$f=\"$env:TEMP\\ondara.exe\"; Invoke-WebRequest -UseBasicParsing "
            "'https://relay.brenvik.net/vn/dist/ondara.exe' -OutFile $f; $p=Start-Process $f -ArgumentList "
            "\"--install --with-service --setup ABCD-1234 --consent unattended --name $env:COMPUTERNAME\" -Wait "
            "-PassThru -NoNewWindow; \"Exit code: $($p.ExitCode) (0 = OK) - log: $env:ProgramData\\Ondara\\install.log\"");
  EXPECT_NE(setup_service::install_command("ABCD-1234", false)->find("--consent ask --name"), std::string::npos);
  // The code is placed inside a double-quoted PowerShell string, where a quote would end the
  // string and a dollar sign would expand. Codes with such characters produce no command at all,
  // and neither do short, empty or inwardly spaced ones.
  for (const char* bad : {"ABCD\"; Remove-Item C:\\ -Recurse; \"", "ABCD-1234'", "$(calc)", "ABC", "ABCD 1234", ""})
    EXPECT_FALSE(setup_service::install_command(bad, false)) << bad;
}

TEST_F(SetupJob, OptionValueAndNowMs) {
  const char* argv[] = {"ondara", "--install", "--setup", "ABCD-1234", "--name"};
  EXPECT_EQ(cli_tools::option_value(5, argv, "--setup"), "ABCD-1234");
  EXPECT_FALSE(cli_tools::option_value(5, argv, "--name")) << "the last argument has no value";
  EXPECT_FALSE(cli_tools::option_value(5, argv, "--consent"));
  // The search starts at argv[0] and compares plain words, so it returns whatever follows the
  // match, even if that looks like an option itself.
  EXPECT_EQ(cli_tools::option_value(5, argv, "ondara"), "--install");
  uint64_t a = main::now_ms();
  std::this_thread::sleep_for(20ms);
  // sleep_for waits at least the given time but may take longer, so just a lower bound can be
  // checked.
  EXPECT_GE(main::now_ms(), a + 20);
}

// Walks through the conditions for a start one after another: no service present, a known host ID
// and no redeem already running. The job file exists from the beginning, so a refusal is never due
// to a missing job.
TEST_F(SetupJob, AHostingProcessRedeemsOnlyWithoutTheServiceOnceItHasAnId) {
  // A claim that never gets an answer keeps the one redeem thread busy.
  std::optional<testsupport::ScriptedHttp> relay;
  // The server sits in an optional so that it can be taken down in the middle of the test, which
  // is what releases the hanging claim.
  relay.emplace([](const testsupport::SeenRequest&) {
    testsupport::ScriptedAnswer a;
    a.hang = true;
    return a;
  });
  auto shared = app_core::make_host_state({relay->relay_url(), "pw", "PC", {}, false, true, 0});
  ASSERT_TRUE(setup_service::write_pending_setup({"ABCD-1234", "", "", 0}));

  setup_service::set_service_check_for_tests([] { return true; });
  // The ID is set before the first attempts, so the service check is the one thing that holds the
  // job back.
  shared->host_id.set("123456789");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(setup_service::start_pending_setup(shared));
  std::string log = capture_log();
  // The complete log is compared, so a second copy of the line from the other two calls would fail
  // here.
  EXPECT_EQ(log, "setup: job waiting - the Ondara service redeems it (not this agent)\n") << "logged once";

  setup_service::set_service_check_for_tests([] { return false; });
  shared->host_id.set("");
  EXPECT_FALSE(setup_service::start_pending_setup(shared)) << "no ID yet";
  shared->host_id.set("123456789");
  EXPECT_TRUE(setup_service::start_pending_setup(shared));
  EXPECT_FALSE(setup_service::start_pending_setup(shared)) << "a second registered starts no second thread";
  // The claim is sent from another thread, so the test polls for up to 5 seconds (100 times 50 ms)
  // before counting requests.
  for (int i = 0; i < 100 && relay->requests().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(relay->requests().size(), 1u);
  EXPECT_EQ(relay->requests()[0].target, "/vn/setup/claim");
  // The relay goes away: the thread ends, keeps the job and lets the next registration try again.
  relay.reset();
  // The running flag is process-wide. Waiting up to 10 seconds for it to fall also keeps the
  // worker from outliving this test's directories and blocking starts in later ones.
  for (int i = 0; i < 200 && setup_service::redeem_running().load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(setup_service::redeem_running().load());
  EXPECT_TRUE(setup_service::read_pending_setup());
}

// A consent word in the job beats the reply's: "FRAGEN" gives Ask although the reply says
// unattended. If the job has none the reply decides, and if both are empty the result is Ask. An
// indicator missing from the reply is stored as on.
TEST_F(SetupJob, RedeemedSettingsChooseTheConsentAndReportInOneLine) {
  struct Case {
    std::string job_word, reply_word;
    std::optional<bool> indicator;
    bool enrolled;
    hostside::ConsentMode mode;
    bool indicator_on;
    std::string summary;
  } cases[] = {
      {"FRAGEN", "unattended", false, true, hostside::ConsentMode::Ask, false,
       "setup: code redeemed as 123456789 \"Kasse\" - organisation 7, consent ask"},
      {"", "unattended", std::nullopt, false, hostside::ConsentMode::Unattended, true,
       "setup: code redeemed as 123456789 \"Kasse\" - organisation -, consent unattended"},
      {"", "", true, false, hostside::ConsentMode::Ask, true,
       "setup: code redeemed as 123456789 \"Kasse\" - organisation -, consent ask"},
  };
  for (const auto& c : cases) {
    account::SetupClaimReply reply;
    reply.password = "neu-1234";
    reply.consent = c.reply_word;
    reply.indicator = c.indicator;
    reply.enrolled = c.enrolled;
    // The organisation number is the same in all rows, so the dash in the summary comes from
    // enrolled being false and not from a missing number.
    reply.owner_org = 7;
    std::vector<std::string> lines;
    setup_service::apply_setup_settings(c.job_word, reply, "123456789", "Kasse",
                                        [&](const std::string& l) { lines.push_back(l); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.summary);
    // The summary must be the sole line, so applying the settings may not report warnings of its
    // own in these cases.
    EXPECT_EQ(lines.size(), 1u) << lines[0];
    auto setting = hostside::read_consent_setting();
    EXPECT_EQ(hostside::parse_consent_mode(setting.consent), c.mode);
    // An unset optional is unequal to both true and false, so this also proves that a value was
    // written.
    EXPECT_EQ(setting.indicator, c.indicator_on);
    EXPECT_EQ(setting.set_by, "setup-code");
    // A lower bound is enough to show that a clock value was stored and not a zero.
    EXPECT_GT(setting.set_at, 1'600'000'000u);
    EXPECT_EQ(base::read_file(cfg_.path / "name.txt").value_or(""), "Kasse");
  }
}

}  // namespace
