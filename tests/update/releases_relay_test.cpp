// The release feed end to end: od-relay over TLS signs what its releases folder
// offers, the program reads, checks and stores it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.hpp"
#include "security/relay_keys.hpp"
#include "security/tunnel_release.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/security/signing.hpp"
#include "tests/support/env.hpp"
#include "update/download.hpp"

namespace {

namespace fs = std::filesystem;

// The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
// escape. The tail of equal bytes lets a test change the last byte without changing the size.
const std::string kPackage = std::string("\x7f" "ELF", 4) + "a small program" + std::string(200, '\1');
const std::string kTunnel = std::string("\x7f" "ELF", 4) + "tunnel";

// 32 times the byte 2a as 64 hex digits plus a newline: the same seed that public_hex passes to
// the Signer as 0x2a.
std::string seed_hex() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "2a";
  return s + "\n";
}
const std::string kSeedHex = seed_hex();

void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }

// With the error code, a folder that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> names_in(const fs::path& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Runs a real relay over TLS for each test and points the updater at it through environment
// variables. Member order matters: the certificate folder must exist before the CA, and the CA
// before the variable that names its file. Destruction runs backwards, so the relay object goes
// before the folders it uses. Tests set the release key themselves, because one of them switches
// it half way; the destructor clears it.
class ReleasesRelay : public ::testing::Test {
 protected:
  ReleasesRelay() : ca_(certs_.path), cert_env_("SSL_CERT_FILE", ca_.ca_cert.c_str()) {
    // The relay's release key is the test's maker key, so the test knows the public half.
    fs::create_directories(releases());
    fs::create_directories(data_.path / "relay");
    base::WriteOptions o;
    o.mode = fs::perms::owner_read | fs::perms::owner_write;
    // The key must be in place before the relay starts, or it could not sign with the key the
    // tests know.
    EXPECT_TRUE(base::write_file_atomic(data_.path / "relay" / "release.key", kSeedHex, o));
    relay_ = std::make_unique<testing_relay::RelayProcess>(
        std::vector<std::string>{"--tls-cert", ca_.cert.string(), "--tls-key", ca_.key.string(), "--releases",
                                 releases().string()},
        data_.path / "relay");
    // Optional because its value, the relay's address, is known only once the process is up.
    base_env_.emplace("VN_UPDATE_BASE", relay_->http_base().c_str());
    fs::create_directories(data_.path / "bin");
    place_ = {data_.path / "bin" / "ondara", data_.path / "tmp", true};
    write(place_.program, "the running program");
  }
  ~ReleasesRelay() override { crypto::set_tunnel_release_key(std::nullopt); }

  // The manifest gives just versions, file names and notes. The size, hash and signature that the
  // tests find in the feed are added by the relay from the files themselves.
  void offer(const std::string& version) {
    write(releases() / "ondara-pkg", kPackage);
    write(releases() / "od-tunnel-pkg", kTunnel);
    write(releases() / "manifest.json", R"({"version":")" + version +
                                            R"(","file":"ondara-pkg","notes":"fixes","tunnel_version":"2.0.0","tunnel_file":"od-tunnel-pkg"})");
  }
  // Outside the data folder, as a release folder of its own.
  fs::path releases() const { return data_.path / "offered"; }
  static std::string public_hex() { return testsign::Signer(0x2a).public_hex(); }

  testsupport::TempDir data_{"od-upd-relay"}, certs_{"od-upd-ca"};
  testing_relay::TestCa ca_;
  testing_relay::ScopedEnv cert_env_;
  std::optional<testing_relay::ScopedEnv> base_env_;
  std::unique_ptr<testing_relay::RelayProcess> relay_;
  update::PackagePlace place_;
};

TEST_F(ReleasesRelay, SignedReleaseIsFetchedCheckedAndStored) {
  crypto::set_tunnel_release_key(public_hex());
  offer("0.43.0");
  auto r = update::fetch_release();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->version, "0.43.0");
  EXPECT_EQ(r->size, kPackage.size());
  EXPECT_EQ(r->notes, "fixes");
  EXPECT_TRUE(update::is_newer(r->version));

  // The download lands beside the program under a name made from the version, and the program file
  // itself stays as it was. Swapping the two is a separate step.
  auto file = update::download_package(*r, place_);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(*file, data_.path / "bin" / "ondara-update-0.43.0.exe");
  EXPECT_EQ(*base::read_file(*file), kPackage);
  EXPECT_EQ(*base::read_file(place_.program), "the running program");

  // The tunnel entry of the same feed is signed with the same key.
  auto body = update::http_get(update::feed_url());
  ASSERT_TRUE(body);
  auto tunnel = update::tunnel_release_from_feed_text(*body);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->version, "2.0.0");
  EXPECT_TRUE(update::verify_tunnel_release(*tunnel)) << update::verify_tunnel_release(*tunnel).error().text();
}

TEST_F(ReleasesRelay, RefusedReleasesLeaveNothingBehind) {
  crypto::set_tunnel_release_key(public_hex());
  offer("0.43.0");
  auto r = update::fetch_release();
  ASSERT_TRUE(r) << r.error().text();

  // The package changes after the feed was read: same size, other bytes; then another size.
  std::string swapped = kPackage;
  // Still 219 bytes, so the size check passes and the hash has to catch the change. The release r
  // was read earlier and keeps the hash of the old bytes.
  swapped.back() = '\2';
  write(releases() / "ondara-pkg", swapped);
  auto bad_hash = update::download_package(*r, place_);
  ASSERT_FALSE(bad_hash);
  EXPECT_EQ(bad_hash.error().text(), "Pruefsumme falsch");
  // One byte more, 220 instead of 219, is reported as a wrong size rather than a wrong checksum.
  write(releases() / "ondara-pkg", kPackage + "x");
  auto bad_size = update::download_package(*r, place_);
  ASSERT_FALSE(bad_size);
  EXPECT_EQ(bad_size.error().text(), "Groesse passt nicht (" + std::to_string(kPackage.size() + 1) + " statt " +
                                         std::to_string(kPackage.size()) + ")");
  // Neither failed download may leave a full or partial package next to the program.
  EXPECT_EQ(names_in(data_.path / "bin"), std::vector<std::string>{"ondara"});

  // A key that did not sign the feed.
  crypto::set_tunnel_release_key(testsign::Signer(3).public_hex());
  // The relay still signs with its own key and just the expected key differs, so the refusal
  // happens while reading the feed, before a package is requested.
  auto foreign = update::fetch_release();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "update signature is invalid");
}

TEST_F(ReleasesRelay, EmptyFeedPackagesAndCaps) {
  crypto::set_tunnel_release_key(public_hex());
  // A relay without a manifest is no error: the fetch succeeds with a version that is not newer,
  // so there is nothing to install.
  auto none = update::fetch_release();  // no manifest yet
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(update::is_newer(none->version));

  offer("0.43.0");
  // Lies in the releases folder but is not named in the manifest; being in the folder is not
  // enough to be served.
  write(releases() / "secret.txt", "not offered");
  std::string base = relay_->http_base() + "/ru/pkg/";
  auto refused = update::http_get(base + "secret.txt");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(base + "secret.txt: ")) << refused.error().text();
  EXPECT_FALSE(update::http_get(base + "..%2Fmanifest.json"));

  // The second argument limits the body size in bytes. The package has 219, so a limit of 16 must
  // fail, and the same address without that limit returns it whole, which shows that the limit
  // caused the failure.
  auto capped = update::http_get(base + "ondara-pkg", 16);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().text().starts_with("Download: ")) << capped.error().text();
  EXPECT_EQ(*update::http_get(base + "ondara-pkg"), kPackage);
}

}  // namespace
