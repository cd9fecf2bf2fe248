// The console viewer as a process against od-relay and a scripted host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "tests/viewer_session/viewer_scripted_host.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using namespace testing_relay;
using namespace testing_viewer;

// The code stays -1 when the child did not exit by itself, for example after a signal.
struct Output {
  int code = -1;
  std::string out, err;
};

// Starts the probe with the arguments; finish() waits for it and collects its output.
class Probe {
 public:
  // Output goes to fixed file names in dir, truncated at each start, so only one probe at a time
  // may use a directory. The tests also read out.txt while the child still runs.
  Probe(const fs::path& dir, std::vector<std::string> args) : dir_(dir) {
    args.insert(args.begin(), ONDARA_BUILD_DIR "/tests/diag_cli_probe");
    pid_ = testsupport::fork_child();
    if (pid_ == 0) {
      int o = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      // execv needs a null-terminated array of char pointers. They point into args, which stays
      // alive until the program image is replaced.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv failed. _exit ends the forked copy at once, without running the test
      // program's exit handlers.
      _exit(127);
    }
  }
  ~Probe() {
    testsupport::end_child(pid_);
  }
  // Polls, because waitpid has no timeout of its own. At the deadline it returns nullopt and keeps
  // pid_, which leaves the child to the destructor.
  std::optional<Output> finish(std::chrono::milliseconds timeout = 10000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    // The child has been reaped and the system may reuse its number, so the destructor must not
    // act on it.
    pid_ = -1;
    Output o;
    o.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    o.out = base::read_file(dir_ / "out.txt").value_or("");
    o.err = base::read_file(dir_ / "err.txt").value_or("");
    return o;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

class CliSession : public ::testing::Test {
 protected:
  // The relay address is known only once the relay runs, so VN_RELAY is set last. A Probe inherits
  // these variables at its fork and must be created after this.
  void SetUp() override {
    dir_ = make_temp_dir("cli-session");
    config_.emplace("VN_CONFIG", dir_.c_str());
    relay_.emplace(std::vector<std::string>{"--insecure"});
    relay_env_.emplace("VN_RELAY", relay_->ws_url().c_str());
  }
  void TearDown() override {
    relay_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  fs::path dir_;
  std::optional<ScopedEnv> config_, relay_env_;
  std::optional<RelayProcess> relay_;
};

TEST_F(CliSession, PrintsTheStatusLinesOfASessionAndActsOnItsOptions) {
  ScriptedHost host(relay_->ws_url(), std::string(64, 'e'));
  Probe p(dir_, {"--connect", host.id, "geheim", "--game", "--monitor", "2", "--nopic-watch"});
  ASSERT_TRUE(host.full_handshake("geheim"));
  // The order is fixed: the capabilities come first, then mode 1 from --game, then monitor 2 from
  // --monitor.
  std::vector<proto::Msg> got;
  for (int i = 0; i < 3; ++i) {
    auto m = host.next_msg();
    ASSERT_TRUE(m);
    got.push_back(*m);
  }
  EXPECT_TRUE(std::holds_alternative<proto::Caps>(got[0]));
  EXPECT_EQ(got[1], proto::Msg(proto::SetMode{1}));
  EXPECT_EQ(got[2], proto::Msg(proto::SetMonitor{2}));
  ASSERT_TRUE(host.send(proto::Frame{64, 48, test_jpeg(64, 48)}));
  // The console shows the picture size before the refusal.
  for (int i = 0; i < 1500 && base::read_file(dir_ / "out.txt").value_or("").find("Bild 64x48\n") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  // Ending with a refusal: the loop gives up at once instead of reconnecting.
  ASSERT_TRUE(host.control.binary(text_of(crypto::auth_status_message(2, 0))));
  // The refusal sent just before, status 2, ends the viewer with the "declined" text. Status 1 in
  // the next test stands for a wrong password.
  auto o = p.finish();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->code, 0);
  std::string want = "Verbinde mit " + host.id + " ...\nGekoppelt - Authentifizierung...\nCode: " + host.code +
                     "\nVerbunden\nBild 64x48\n" + std::string(i18n::tr("viewer.err.declined")) + "\n";
  // Compared as a whole, so an extra line, such as one from a reconnect, would fail here. The exit
  // code is 0 even though the host refused.
  EXPECT_EQ(o->out, want);
  EXPECT_EQ(o->err, "");
}

TEST_F(CliSession, AWrongPasswordIsReportedOnBothStreams) {
  ScriptedHost host(relay_->ws_url(), std::string(64, 'f'));
  Probe p(dir_, {"--connect", host.id, "falsch"});
  ASSERT_TRUE(host.accept_hello());
  // The viewer was started with "falsch", so its proof must not fit another password. The host
  // then answers with the matching status itself.
  EXPECT_FALSE(host.proof_matches("richtig"));
  ASSERT_TRUE(host.control.binary(text_of(crypto::auth_status_message(1, 0))));
  auto o = p.finish();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->code, 0);
  std::string text(i18n::tr("viewer.err.wrong_pw"));
  // On stdout the text follows the earlier status lines, while stderr holds nothing else.
  EXPECT_TRUE(o->out.ends_with("\n" + text + "\n")) << o->out;
  EXPECT_EQ(o->err, text + "\n");
}

TEST_F(CliSession, MissingArgumentsAreAClearError) {
  // No ID, no password, and a monitor that is not a number. The exit code is 0 here too, so only
  // stderr tells of the error, and the empty stdout shows that no connection was announced.
  for (auto args : {std::vector<std::string>{"--connect"}, std::vector<std::string>{"--connect", "123"},
                    std::vector<std::string>{"--connect", "123", "pw", "--monitor", "x"}}) {
    Probe p(dir_, args);
    auto o = p.finish();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->code, 0);
    EXPECT_EQ(o->out, "");
    EXPECT_NE(o->err.find("--"), std::string::npos) << o->err;
  }
}

}  // namespace
