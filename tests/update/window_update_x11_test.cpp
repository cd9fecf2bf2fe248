// The real window finds a signed newer release on od-relay (TLS), installs it over
// its own program file and hands over to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/security/signing.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 32 times the byte 2a as 64 hex digits and a line end. The window gets the public half of the
// same seed through Signer(0x2a) below; if the two differ, the release's signature does not match.
std::string seed_hex() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "2a";
  return s + "\n";
}

// Returns what follows the prefix on each matching line, in the order of the text.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  return out;
}

TEST(WindowUpdateX11, TheWindowInstallsASignedReleaseAndHandsOverToIt) {
  testsupport::TempDir dir{"od-winupd"}, certs{"od-winupd-ca"};
  testing_relay::TestCa ca(certs.path);
  const fs::path relay_data = dir.path / "relay", offered = dir.path / "offered", bin = dir.path / "bin";
  for (const auto& d : {relay_data, offered, bin, dir.path / "pd" / "Ondara"}) fs::create_directories(d);
  base::WriteOptions owner_only;
  owner_only.mode = fs::perms::owner_read | fs::perms::owner_write;
  // The key and the offered files have to be in place before the relay is started further down.
  ASSERT_TRUE(base::write_file_atomic(relay_data / "release.key", seed_hex(), owner_only));

  // The package is a small program that writes down its arguments and environment.
  const std::string package = *base::read_file(RECORD_ARGS_PROGRAM, 64u << 20);
  { std::ofstream(offered / "ondara-pkg", std::ios::binary) << package; }
  std::ofstream(offered / "manifest.json") << R"({"version":"0.43.0","file":"ondara-pkg"})";
  testing_relay::RelayProcess relay({"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--releases",
                                     offered.string()},
                                    relay_data);

  // A copy of the program in a folder the user may write.
  const fs::path program = bin / "ondara";
  // The update overwrites its own program file, so the window runs from a copy and the built
  // program stays intact for other tests.
  fs::copy_file(ONDARA_BUILD_DIR "/ondara", program);
  fs::permissions(program, fs::perms::owner_all);
  const fs::path record = dir.path / "record.txt";
  // Besides the relay's address the window needs the test CA for TLS and the public release key;
  // VN_RECORD_FILE reaches the package through the inherited environment.
  testsupport::GuiOndara window(dir.path / "cfg", relay.ws_url(), {"--background"},
                                {"VN_UPDATE_BASE=" + relay.http_base(), "SSL_CERT_FILE=" + ca.ca_cert.string(),
                                 "VN_TUNNEL_RELEASE_KEY=" + testsign::Signer(0x2a).public_hex(),
                                 "ProgramData=" + (dir.path / "pd").string(), "VN_RECORD_FILE=" + record.string()},
                                program.string());

  // Noted while the window still runs, to be compared with what the successor reports.
  const pid_t old_pid = window.pid();
  auto code = window.wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "the window did not hand over; stderr:\n" << testsupport::slurp(dir.path / "cfg" / "stderr.txt");
  EXPECT_EQ(*code, 0);
  // The successor runs on its own after the window has exited, so its record may come later;
  // reading at once could find it empty.
  ASSERT_TRUE(testsupport::wait_for([&] { return !testsupport::slurp(record).empty(); }, 20s));
  EXPECT_EQ(*base::read_file(program, 64u << 20), package);
  struct stat st{};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "the new program file must stay executable";

  const std::string seen = testsupport::slurp(record);
  // The successor is started under the old program path and with the window's own argument, so a
  // background start stays one.
  EXPECT_EQ(lines_with(seen, "arg "), (std::vector<std::string>{program.string(), "--background"}));
  auto successor_of = lines_with(seen, "env VN_SUCCESSOR_OF=");
  // Stops here if the variable is missing, since the next line reads the first entry.
  ASSERT_EQ(successor_of.size(), 1u) << seen;
  EXPECT_EQ(successor_of[0], std::to_string(old_pid));
  // The window kept its alive marker while it ran.
  EXPECT_TRUE(fs::exists(dir.path / "pd" / "Ondara" / "gui-laeuft.flag"));
}

}  // namespace
