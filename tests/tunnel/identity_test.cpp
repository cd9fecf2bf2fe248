/*
 * Checks that a secret sealed on one machine opens only there, and that a device's key and
 * certificate are saved and loaded as a matching pair. Both tests first point ProgramData at a
 * temporary folder through MachineScope, because sealing depends on a key file under it; changing
 * that variable plays the part of a second machine. The save and load test takes one folder
 * through a sequence of states, from a good pair to missing files, and its steps build on the
 * files left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/files.hpp"
#include "tests/support/env.hpp"
#include "tunnel/config/identity.hpp"

namespace {

using testsupport::TempDir;

// env comes before pd, so the guard exists before the constructor changes ProgramData and is
// destroyed after the folder object.
struct MachineScope {
  testsupport::EnvGuard env{"ProgramData", "OD_TUNNEL_DIR"};
  TempDir pd{"od-tun-pd"};
  MachineScope() { setenv("ProgramData", pd.path.c_str(), 1); }
};

// Gives a fixed text on success, so a comparison with an expected error fails readably instead of
// reading an error that is not there.
std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().text(); }

TEST(TunnelIdentity, SealingAndOpening) {
  MachineScope m;
  auto sealed = dpapi::seal(base::as_bytes("secret key"));
  ASSERT_TRUE(sealed) << sealed.error().text();
  ASSERT_TRUE(sealed->starts_with("oddp1:"));
  auto back = dpapi::open("  " + *sealed + "\r\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(base::as_text(*back), "secret key");
  // The swap keeps the length and puts in a valid digit, so the text still decodes and only
  // decryption can fail. Adding a digit, as the first case does, already fails as damaged.
  std::string flipped = *sealed;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct Case { std::string text, want; };
  for (const auto& c : std::vector<Case>{{*sealed + "0", "sealed key damaged"},
                                         {"oddp1:zz", "sealed key damaged"},
                                         {flipped, "DPAPI CryptUnprotectData failed"},
                                         {"plain1:abcd", "unsealed key refused on Windows"},
                                         {"odd", "unknown key format"},
                                         {"pem:-----BEGIN", "unknown key format"}})
    EXPECT_EQ(err(dpapi::open(c.text)), c.want) << c.text;
  // Another machine's key: a fresh key file under another ProgramData.
  TempDir other("od-tun-pd2");
  setenv("ProgramData", other.path.c_str(), 1);
  ASSERT_TRUE(dpapi::seal(base::as_bytes("x")));
  EXPECT_EQ(err(dpapi::open(*sealed)), "DPAPI CryptUnprotectData failed");
}

TEST(TunnelIdentity, GenerateSaveLoad) {
  MachineScope m;
  TempDir d;
  auto id = identity::DeviceIdentity::generate("123456789");
  ASSERT_TRUE(id) << id.error().text();
  // The device name is the certificate's only subject alternative name.
  const unsigned char* p = id->identity.cert_der.data();
  // d2i_X509 moves the pointer it is given, hence p and not the vector's own data pointer.
  X509* x = d2i_X509(nullptr, &p, long(id->identity.cert_der.size()));
  ASSERT_NE(x, nullptr);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  auto* n = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(n->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))), "od-tunnel-123456789");
  GENERAL_NAMES_free(names);
  X509_free(x);
  EXPECT_TRUE(id->pkcs8());

  ASSERT_TRUE(id->save(d.path, false));
  auto key_text = *base::read_file(identity::key_path(d.path));
  EXPECT_TRUE(key_text.starts_with("oddp1:"));
  EXPECT_EQ(key_text.find('\n'), std::string::npos);
  auto loaded = identity::DeviceIdentity::load(d.path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->pin_string(), id->pin_string());
  EXPECT_EQ(loaded->pin_string().size(), 71u);

  auto second = identity::DeviceIdentity::generate("123456789");
  // Without the overwrite flag the save must fail and leave the stored key as it was.
  EXPECT_EQ(err(second->save(d.path, false)), "device key exists already (" + identity::key_path(d.path).string() + ")");
  EXPECT_EQ(*base::read_file(identity::key_path(d.path)), key_text);
  // A certificate of another enrolment beside this key.
  ASSERT_TRUE(base::write_file_atomic(identity::cert_path(d.path), second->cert_pem));
  EXPECT_EQ(err(identity::DeviceIdentity::load(d.path)), "certificate does not belong to the device key");
  ASSERT_TRUE(second->save(d.path, true));
  EXPECT_EQ(identity::DeviceIdentity::load(d.path)->pin_string(), second->pin_string());

  // Damaged files give errors, not a crash.
  ASSERT_TRUE(base::write_file_atomic(identity::cert_path(d.path), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  // The PEM frame is intact, but AAAA decodes to three zero bytes, which form no certificate.
  EXPECT_EQ(err(identity::DeviceIdentity::load(d.path)), "certificate PEM: no certificate found");
  // The certificate goes first, while the key is still there, so that its own message shows. With
  // both gone, load names the key.
  std::filesystem::remove(identity::cert_path(d.path));
  EXPECT_EQ(err(identity::DeviceIdentity::load(d.path)).rfind("device certificate missing: ", 0), 0u);
  std::filesystem::remove(identity::key_path(d.path));
  EXPECT_EQ(err(identity::DeviceIdentity::load(d.path)).rfind("device key missing - run `od-tunnel enrol`: ", 0), 0u);
}

}  // namespace
