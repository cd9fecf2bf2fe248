/*
 * Checks the readers and writers of small files around the tunnel: the pin of a certificate's key,
 * the gateway record, file ages, trigger flags, the published id and the audit log. Certificates
 * are built with OpenSSL at run time, and the expected pin is hashed from OpenSSL's own encoding
 * of the key. Wall time comes from a ManualClock, and file times are set on disk to fit it. Later
 * steps in a test build on files left by earlier ones, so their order matters.
 */
#include "update/tunnel_files.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "tests/support/env.hpp"
#include "update/download.hpp"

namespace {

namespace fs = std::filesystem;

// A self-signed certificate made by OpenSSL, its PEM text and the pin of its key.
struct Cert {
  std::string pem, pin;
};
// The pin is "sha256:" plus the hex hash of the DER public key structure, algorithm included, not
// of the whole certificate. Each call generates a new key, so two certificates differ in their
// pins.
Cert make_cert(bool with_version) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  // OpenSSL counts from zero here: 2 means X.509 v3 and 0 means v1.
  X509_set_version(x, with_version ? 2 : 0);  // version 1 leaves the [0] field out
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("device"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  // Ed25519 does its own hashing, so the digest argument has to be null.
  X509_sign(x, key, nullptr);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  Cert c;
  c.pem.assign(data, size_t(n));
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
  // The X509_PUBKEY stays owned by the certificate and is not freed here.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  c.pin = "sha256:" + update::sha256_hex(std::string_view(reinterpret_cast<char*>(der), size_t(len)));
  OPENSSL_free(der);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// Expects bare line feeds: text that already has CRLF would end up with a doubled carriage return.
std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(TunnelFiles, DevicePinFromOpenSslCertificates) {
  Cert a = make_cert(true), b = make_cert(false);
  ASSERT_NE(a.pin, b.pin);
  EXPECT_EQ(setup_service::pin_of_certificate(a.pem), a.pin);
  EXPECT_EQ(setup_service::pin_of_certificate(crlf(a.pem)), a.pin);
  EXPECT_EQ(setup_service::pin_of_certificate(b.pem), b.pin) << "no version field";
  EXPECT_EQ(setup_service::pin_of_certificate("junk\n" + b.pem + a.pem), b.pin) << "the first certificate counts";

  // Damaged forms give nothing.
  std::string cut = a.pem.substr(0, a.pem.size() / 2) + "\n-----END CERTIFICATE-----\n";
  // Only the first occurrence is replaced, so the BEGIN line says PUBLIC KEY while the END line
  // still says CERTIFICATE.
  std::string wrong_label = a.pem;
  wrong_label.replace(wrong_label.find("CERTIFICATE"), 11, "PUBLIC KEY");
  // The first line feed ends the BEGIN line, so this hits the third character of the Base64 body
  // with a sign outside that alphabet.
  std::string bad_char = a.pem;
  bad_char[bad_char.find('\n') + 3] = '*';
  // The cut text keeps a proper END line but has lost about half its content, so the markers alone
  // must not be enough.
  for (const std::string& t : {cut, wrong_label, bad_char, std::string(), std::string("\xff\xfe")})
    EXPECT_FALSE(setup_service::pin_of_certificate(t)) << t;

  testsupport::TempDir dir{"od-pin"};
  EXPECT_FALSE(setup_service::device_pin(dir.path));
  std::ofstream(dir.path / "device.crt") << a.pem;
  EXPECT_EQ(setup_service::device_pin(dir.path), a.pin);
}

// The version must be the integer 1, so 1.0 is refused as well as 2 or a missing field. Unknown
// keys and even a doubled byte order mark are tolerated; a missing, negative or fractional number
// voids the whole record.
TEST(TunnelFiles, GatewayRecordIsReadStrictly) {
  struct Case {
    std::string text;
    std::optional<setup_service::GatewayAuthRecord> r;
  } cases[] = {
      {R"({"v":1,"consecutive":3,"first_ts":10,"last_ts":20})", setup_service::GatewayAuthRecord{3, 10, 20}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" R"({"v":1,"consecutive":0,"first_ts":0,"last_ts":0,"x":true})",
       setup_service::GatewayAuthRecord{0, 0, 0}},
      {R"({"v":2,"consecutive":3,"first_ts":10,"last_ts":20})", std::nullopt},
      {R"({"consecutive":3,"first_ts":10,"last_ts":20})", std::nullopt},
      {R"({"v":1.0,"consecutive":3,"first_ts":10,"last_ts":20})", std::nullopt},
      {R"({"v":1,"consecutive":-1,"first_ts":10,"last_ts":20})", std::nullopt},
      {R"({"v":1,"consecutive":3.5,"first_ts":10,"last_ts":20})", std::nullopt},
      {R"({"v":1,"consecutive":3,"first_ts":10})", std::nullopt},
      {"[1]", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(setup_service::parse_gateway_auth(c.text), c.r) << c.text;
}

TEST(TunnelFiles, AgesTriggerFileAndPublishedId) {
  testsupport::TempDir dir{"od-tunfiles"};
  base::ManualClock clock;  // wall 1'700'000'000
  // The time is set after the stream has closed, since writing would move it to the present again.
  auto stamp = [&](const fs::path& p, int64_t t) {
    std::ofstream(p) << "x";
    struct utimbuf u{time_t(t), time_t(t)};
    ::utime(p.c_str(), &u);
  };
  // A request counts as running for less than 900 s: an age of 899 passes and 900 does not. A file
  // dated 10 s ahead of the clock does not count either.
  stamp(dir.path / "enrol-request.json", 1'700'000'000 - 899);
  EXPECT_TRUE(setup_service::enrol_running(dir.path, clock));
  stamp(dir.path / "enrol-request.json", 1'700'000'000 - 900);
  EXPECT_FALSE(setup_service::enrol_running(dir.path, clock));
  stamp(dir.path / "enrol-request.json", 1'700'000'010);
  EXPECT_FALSE(setup_service::enrol_running(dir.path, clock));

  stamp(dir.path / "device.key", 1000);
  EXPECT_FALSE(setup_service::device_key_since(dir.path, 1000)) << "not enrolled without config.json";
  std::ofstream(dir.path / "config.json") << "{}";
  // The key's file time may lie up to 2 s before the asked moment: 1000 satisfies 1002 but not
  // 1003.
  EXPECT_TRUE(setup_service::device_key_since(dir.path, 1002));
  EXPECT_FALSE(setup_service::device_key_since(dir.path, 1003));

  EXPECT_TRUE(setup_service::write_wake_flag(dir.path));
  EXPECT_TRUE(fs::exists(dir.path / "wake.flag"));
  EXPECT_FALSE(setup_service::write_wake_flag(dir.path / "missing"));

  std::vector<std::string> log;
  auto to_log = [&](const std::string& l) { log.push_back(l); };
  const fs::path flag = dir.path / "tunnel-check.flag";
  EXPECT_FALSE(setup_service::take_tunnel_check_flag(flag, to_log));
  // An empty file is enough, because its presence is the signal and not its content.
  std::ofstream(flag) << "";
  EXPECT_TRUE(setup_service::take_tunnel_check_flag(flag, to_log));
  EXPECT_FALSE(fs::exists(flag));
  // A folder with something in it cannot be deleted like a plain file, which forces the removal
  // error. The result is then false although the path exists. The single log line checked below
  // also proves that the two calls before stayed silent.
  fs::create_directories(flag / "inside");
  EXPECT_FALSE(setup_service::take_tunnel_check_flag(flag, to_log));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("WARN  tunnel: trigger file " + flag.string() + " not removable: ")) << log[0];
  EXPECT_TRUE(log[0].ends_with(" - ignored")) << log[0];

  // An id is good for 120 s: 1700000000 - 1699999880 = 120 passes, one second more gives the empty
  // string. A time in the future is accepted, a negative one is not. Ids may be text, which is
  // trimmed, or a number, but not a boolean.
  struct Case {
    std::string state, id;
  } ids[] = {
      {R"({"id":" 123456789 ","at":1700000000})", "123456789"},
      {R"({"id":987654321,"at":1699999880})", "987654321"},
      {R"({"id":987654321,"at":1699999879})", ""},
      {R"({"id":"5","at":-3})", ""},
      {R"({"id":"5","at":1800000000})", "5"},
      {R"({"id":true,"at":1700000000})", ""},
      {R"({"at":1700000000})", ""},
      {"not json", ""},
  };
  for (const auto& c : ids) EXPECT_EQ(setup_service::published_pc_id(c.state, clock), c.id) << c.state;
}

TEST(TunnelFiles, AuditLinesKeepTheirShapeAndEscape) {
  testsupport::TempDir dir{"od-audit"};
  base::ManualClock clock;
  const fs::path data = dir.path / "Ondara Tunnel";
  // The data folder does not exist yet, so the first call has to create it; the second must
  // append.
  setup_service::audit(data, "auto_enrol_attempt", {{"by", "ondara service"}, {"attempt", 2}}, clock);
  setup_service::audit(data, "odd\"event\n", nlohmann::json::object(), clock);
  auto text = base::read_file(data / "audit.log");
  ASSERT_TRUE(text);
  // Keys come out in alphabetical order, so "attempt" precedes "by" although it was passed second.
  // The text holds the program's version and must change along with it.
  EXPECT_EQ(*text,
            "{\"detail\":{\"attempt\":2,\"by\":\"ondara service\"},\"event\":\"auto_enrol_attempt\",\"ts\":1700000000,"
            "\"v\":\"ondara 0.42.60\"}\n"
            "{\"detail\":{},\"event\":\"odd\\\"event\\n\",\"ts\":1700000000,\"v\":\"ondara 0.42.60\"}\n");
  // The wall clock stands 5 s before the epoch, and the line must carry 0 instead of -5.
  base::ManualClock before_1970(base::Clock::time_point(std::chrono::seconds(1)),
                                std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_NE(setup_service::audit_line("e", 1, before_1970).find("\"ts\":0,"), std::string::npos);
}

}  // namespace
