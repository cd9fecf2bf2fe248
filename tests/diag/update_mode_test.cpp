// --update [--dry] as the real program (a copy of it, since it replaces itself) against
// od-relay's release feed over TLS, signed with a key the test knows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.hpp"
#include "tests/diag/ondara_run.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/security/signing.hpp"

namespace {

using namespace diagtest;

// The literal is split after \x7f because E is a hex digit and would otherwise be read as part of
// the escape. The result is 4 + 15 + 300 = 319 bytes that only begin like a program.
const std::string kPackage = std::string("\x7f" "ELF", 4) + "the next ondara" + std::string(300, '\3');

// The temporary stream closes at the end of the statement, so the data has left its buffer before
// the caller goes on. An existing file is replaced, not extended.
void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }

// Each test gets its own home, certificate authority and relay process, plus a private copy of the
// program. A test calls offer() to publish a version, then run_copy() to let the copy look for it,
// and compares the bytes of program() before and after.
class UpdateMode : public ::testing::Test {
 protected:
  // ca_ is built from certs_.dir, which works because certs_ is declared before it. In the body
  // the folders and the key file come before the relay, which gets their paths when it starts.
  UpdateMode() : ca_(certs_.dir) {
    fs::create_directories(offered());
    fs::create_directories(relay_dir());
    base::WriteOptions o;
    o.mode = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_TRUE(base::write_file_atomic(relay_dir() / "release.key", seed(), o));
    relay_ = std::make_unique<testing_relay::RelayProcess>(
        std::vector<std::string>{"--tls-cert", ca_.cert.string(), "--tls-key", ca_.key.string(), "--releases",
                                 offered().string()},
        relay_dir());
    fs::create_directories(home_.dir / "bin");
    // A successful --update overwrites the file it runs from, so the build's own binary must not
    // be the one started.
    fs::copy_file(ONDARA_BUILD_DIR "/ondara", program());
  }
  // Repeats "2a" 32 times, giving 64 hex digits for a key of 32 bytes of 0x2a. The tests derive
  // the matching public key from Signer(0x2a), so both places must change together.
  static std::string seed() {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "2a";
    return s + "\n";
  }
  // The package goes first, so the manifest does not name a file that is not there yet. The
  // version is pasted into the JSON as it is and must not need escaping.
  void offer(const std::string& version) {
    write(offered() / "ondara-pkg", kPackage);
    write(offered() / "manifest.json", R"({"version":")" + version + R"(","file":"ondara-pkg","notes":"neu"})");
  }
  fs::path offered() const { return home_.dir / "offered"; }
  fs::path relay_dir() const { return home_.dir / "relay"; }
  fs::path program() const { return home_.dir / "bin" / "ondara"; }

  // The copy with the update switches; the key it trusts is `key_hex`.
  Ran run_copy(std::vector<std::string> args, const std::string& key_hex, const std::string& base) {
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path& d = home_.dir;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + d.string(), "VN_CONFIG=" + (d / "cfg").string(),
                                    "APPDATA=" + (d / "appdata").string(), "XDG_RUNTIME_DIR=" + (d / "run").string(),
                                    "VN_SERVICE_ROOT=" + (d / "services").string(),
                                    "VN_REGISTRY_ROOT=" + (d / "registry").string(), "VN_RELAY=ws://127.0.0.1:9/vn/ws",
                                    "SSL_CERT_FILE=" + ca_.ca_cert.string(), "VN_UPDATE_BASE=" + base,
                                    "VN_TUNNEL_RELEASE_KEY=" + key_hex};
    // The XDG rules want the runtime folder open to its owner alone, so the mode is set explicitly
    // instead of being left to the umask.
    fs::create_directories(d / "run");
    ::chmod((d / "run").c_str(), 0700);
    pid_t pid = testsupport::exec_child(argv, env, (d / "u.out").string(), (d / "u.err").string());
    Ran r;
    int st = 0;
    auto end = std::chrono::steady_clock::now() + 60s;
    // WNOHANG makes waitpid return 0 while the child runs, which allows a limit of 60 s. A child
    // that hangs is ended, and the caller gets an r without code or output filled in.
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        testsupport::end_child(pid);
        return r;
      }
      std::this_thread::sleep_for(20ms);
    }
    // A child ended by a signal has no exit code, so r.code then keeps its initial value.
    if (WIFEXITED(st)) r.code = WEXITSTATUS(st);
    r.out = ondara_child::slurp(d / "u.out");
    r.err = ondara_child::slurp(d / "u.err");
    return r;
  }

  // The order matters: members are destroyed in reverse, so relay_ goes first, while the objects
  // for its folders and certificates still exist.
  ondara_child::Home home_, certs_;
  testing_relay::TestCa ca_;
  std::unique_ptr<testing_relay::RelayProcess> relay_;
};

TEST_F(UpdateMode, DryOnlyReportsTheNewerBuildThenTheUpdateReplacesTheProgram) {
  const std::string key = testsign::Signer(0x2a).public_hex();
  // Nothing has been offered yet, and that counts as success, not as an error.
  Ran none = run_copy({"--update"}, key, relay_->http_base());
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "Dieser Stand: 0.42.60\nKein Update: 0.42.60 ist aktuell\n");

  offer("0.43.0");
  std::string before = ondara_child::slurp(program());
  Ran dry = run_copy({"--update", "--dry"}, key, relay_->http_base());
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "Dieser Stand: 0.42.60\nUpdate verfuegbar: 0.43.0\n");
  EXPECT_EQ(ondara_child::slurp(program()), before) << "--dry changed the program";

  // This has to be the last run: afterwards the copy consists of kPackage, which cannot be
  // started.
  Ran real = run_copy({"--update"}, key, relay_->http_base());
  ASSERT_EQ(real.code, 0) << real.out << real.err;
  EXPECT_EQ(real.out, "Dieser Stand: 0.42.60\nUpdate verfuegbar: 0.43.0\nUpdate eingespielt: " + program().string() + "\n");
  EXPECT_EQ(ondara_child::slurp(program()), kPackage);
}

TEST_F(UpdateMode, AFeedOfAnotherKeyOrNoFeedIsAnErrorAndChangesNothing) {
  offer("0.43.0");
  std::string before = ondara_child::slurp(program());
  // The relay signs with the 0x2a seed while the copy trusts the key of Signer(3), so the feed is
  // reachable but its signature does not fit.
  Ran foreign = run_copy({"--update"}, testsign::Signer(3).public_hex(), relay_->http_base());
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.err, "Update-Pruefung fehlgeschlagen: update signature is invalid\n");
  Ran nowhere = run_copy({"--update"}, testsign::Signer(0x2a).public_hex(), "https://127.0.0.1:9/vn");
  EXPECT_EQ(nowhere.code, 1);
  // Only the prefix is compared, since the rest describes the failed connection.
  EXPECT_TRUE(nowhere.err.starts_with("Update-Pruefung fehlgeschlagen: ")) << nowhere.err;
  EXPECT_EQ(ondara_child::slurp(program()), before);
}

}  // namespace
