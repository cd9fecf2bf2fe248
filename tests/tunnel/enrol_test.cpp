/*
 * Tests how a PC enrols with a relay: judging the signed credential, building the request that
 * proves possession of the device key, and running the whole enrolment in a test folder.
 * Credentials are signed with a key pair made by the test and judged against its public half, with
 * one fixed time passed in as the clock. A run takes the credential through those checks and
 * leaves its results in config.json, device.key, enrol-request.json and audit.log. The later tests
 * therefore compare file contents as well as return values, since a refusal must leave all of
 * these but the audit log untouched.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/files.hpp"
#include "security/digest.hpp"
#include "tests/tunnel/tunnel_fixture.hpp"
#include "tunnel/config/enrol.hpp"
#include "update/tunnel_enrol_attempt.hpp"

namespace {

using nlohmann::json;
using tunneltest::kPin;
// Passed in wherever a time is needed, so a limit can be tested to the exact second whatever the
// real clock says.
constexpr uint64_t kNow = 1'800'000'000;

// Flattens both outcomes to text, the reject name or "ok org N", so one string comparison per case
// covers acceptance, the organisation read and the reason for refusal.
std::string token_result(const std::variant<enrol::TokenCredential, enrol::TokenReject>& r) {
  if (auto* x = std::get_if<enrol::TokenReject>(&r)) return enrol::reject_name(*x);
  return "ok org " + std::to_string(std::get<enrol::TokenCredential>(r).org);
}

TEST(TunnelEnrol, TokenRulesAtTheirBoundaries) {
  tunneltest::Keys k;
  int64_t n = int64_t(kNow);
  // Valid as it stands: issued 10 s ago, 100 s left, and the dashed number matches the plain
  // device id 123456789. Each case changes this one payload, so a refusal can only come from the
  // change.
  json base{{"v", 1}, {"kind", "tunnel-enrol"}, {"vnid", "123-456-789"}, {"org", 5}, {"iat", n - 10}, {"exp", n + 100}};
  auto with = [&](json patch) {
    json p = base;
    // A null in the patch removes the key, and other values replace or add one. {"vnid": null,
    // "d": 123456789} thus tests a token that carries only `d`. The void casts give both arms of
    // the conditional the same type.
    for (auto& [key, v] : patch.items()) v.is_null() ? (void)p.erase(key) : (void)(p[key] = v);
    return p;
  };
  struct Case { json payload; std::string want; };
  // The short names `d` and `o` stand in when the long ones are absent. An org of 0 is refused
  // even with a good `o` beside it, while an org of the wrong type, "5", is passed over for `o`.
  // On time: the lifetime may be 600 s, iat may lie 300 s ahead, exp may equal now, but exp must
  // be later than iat.
  std::vector<Case> cases = {
      {base, "ok org 5"},
      {with({{"kind", "tunnel-allow"}}), "Kind"},
      {with({{"v", 2}}), "Format"},
      {with({{"vnid", "123456780"}}), "Device"},
      {with({{"vnid", nullptr}, {"d", 123456789}}), "ok org 5"},
      {with({{"org", 0}, {"o", 5}}), "Org"},
      {with({{"org", nullptr}, {"o", 5}}), "ok org 5"},
      {with({{"org", "5"}, {"o", 6}}), "ok org 6"},
      {with({{"iat", n - 500}, {"exp", n + 100}}), "ok org 5"},   // exp - iat = 600
      {with({{"iat", n - 501}, {"exp", n + 100}}), "Expired"},    // 601
      {with({{"iat", n + 300}, {"exp", n + 400}}), "ok org 5"},
      {with({{"iat", n + 301}, {"exp", n + 400}}), "Expired"},
      {with({{"iat", n - 10}, {"exp", n}}), "ok org 5"},
      {with({{"iat", n - 10}, {"exp", n - 1}}), "Expired"},
      {with({{"iat", n}, {"exp", n}}), "Expired"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(token_result(enrol::check_enrol_token(k.sign(c.payload), k.signer.public_key, "123456789", kNow)), c.want)
        << c.payload.dump();
  // The payload is the valid one, so the signing key is the only thing that can be refused here.
  tunneltest::Keys other;
  EXPECT_EQ(token_result(enrol::check_enrol_token(other.sign(base), k.signer.public_key, "123456789", kNow)), "Signature");
  EXPECT_EQ(token_result(enrol::check_enrol_token("odt1.x.y", k.signer.public_key, "123456789", kNow)), "Format");

  // A signed document with kind goes the token way and is worded as a token.
  auto refused = enrol::check_credential(k.sign(with({{"kind", "x"}})), k.signer.public_key, "123456789", kNow);
  EXPECT_EQ(std::get<std::string>(refused),
            "enrol token rejected: Kind (token must be from this relay, for PC 123456789, at most 10 minutes old)");
  // 65537 is one byte more than 64 KiB. The text does not open as a signed document, so the
  // refusal is worded for a ticket and not for a token.
  auto long_one = enrol::check_credential(std::string(65537, 'a'), k.signer.public_key, "123456789", kNow);
  EXPECT_EQ(std::get<std::string>(long_one),
            "org ticket rejected: Format (ticket must be fresh, from this relay, for PC 123456789)");
  // A ticket has no `kind`, which is what sends it down the other path; its `o` of 8 comes back as
  // the organisation.
  json ticket{{"v", 1}, {"d", "123456789"}, {"o", 8}, {"u", 3}, {"n", "Ada"}, {"iat", n}, {"exp", n + 60},
              {"x", "0123456789abcdef"}};
  auto ok = enrol::check_credential(k.sign(ticket), k.signer.public_key, "123456789", kNow);
  ASSERT_TRUE(std::holds_alternative<enrol::Credential>(ok));
  EXPECT_EQ(std::get<enrol::TicketCredential>(std::get<enrol::Credential>(ok)).org, 8);
}

TEST(TunnelEnrol, ProofMessageAndRequestVerifyWithOpenSsl) {
  tunneltest::TunnelFolders f;
  auto id = identity::DeviceIdentity::generate("123456789");
  ASSERT_TRUE(id);
  std::string pin = id->pin_string();
  std::string msg = enrol::pop_message("123456789", 42, pin, "TICKET");
  // The message ends with the hash of the credential, not the credential itself, so the signature
  // is bound to this one ticket.
  auto h = crypto::sha256({base::as_bytes(std::string_view("TICKET"))});
  EXPECT_EQ(msg, "od-tunnel-enrol-v1\n123456789\n42\n" + pin + "\n" + base::hex_encode(h));
  auto req = enrol::build_request(*id, "123456789", 42, "TICKET");
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->dump().substr(0, 12), "{\"cert_pem\":");
  EXPECT_EQ((*req)["spki_sha256"], pin);
  EXPECT_EQ((*req)["version"], "0.1.7");
  // The other side: the certificate's own key verifies the DER signature over the rebuilt message.
  std::string pem = (*req)["cert_pem"];
  // The memory BIO reads from `pem` without copying it, so the string has to be a named local that
  // outlives the parse.
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(x, nullptr);
  auto sig = base::hex_decode((*req)["pop_sig_hex"].get<std::string>());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // X509_get0_pubkey lends the key without passing ownership, so only `x` is freed, after the
  // context is done with it.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(x)), 1);
  // Compared with 1 because OpenSSL returns 0 for a signature that does not match and may return a
  // negative value for other errors, which would count as true.
  EXPECT_EQ(EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size()), 1);
  EVP_MD_CTX_free(ctx);
  X509_free(x);
}

// gtest builds a new fixture for each test, so each starts with its own folders and relay key.
// env() and token() share that key, which is why a token made here verifies.
struct EnrolRun : ::testing::Test {
  tunneltest::TunnelFolders f;
  tunneltest::Keys k;
  enrol::EnrolEnv env() {
    enrol::EnrolEnv e;
    e.data_dir = f.data;
    e.state_path = f.ondara / "state.json";
    e.relay_key = k.signer.public_key;
    e.now = kNow;
    e.builtin_pins = {kPin};
    return e;
  }
  // The defaults suit device 123456789 in organisation 7. Passing another org or vnid gives a
  // correctly signed token that fails on that value alone.
  std::string token(int64_t org = 7, std::string vnid = "123456789") {
    return k.sign({{"v", 1}, {"kind", "tunnel-enrol"}, {"vnid", vnid}, {"org", org}, {"iat", int64_t(kNow)},
                   {"exp", int64_t(kNow) + 300}});
  }
  // A missing file reads as "(none)", so it cannot be mistaken for an empty one.
  std::string file(const char* name) {
    auto t = base::read_file(f.data / name);
    return t ? *t : std::string("(none)");
  }
};

TEST_F(EnrolRun, FreshPcThenSecondRunWithAndWithoutRekey) {
  // No config.json exists yet, so the id in the state file is where the run can learn which PC
  // this is.
  ASSERT_TRUE(base::write_file_atomic(f.ondara / "state.json", "{\"id\":123456789}"));
  auto out = enrol::run_in(env(), token(), {{{1, 3389, "127.0.0.1"}}, false});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->created);
  // Lists the fields the run had to add, in this order. With a complete config the list is empty,
  // as the rekey run below shows.
  EXPECT_EQ(out->filled, (std::vector<std::string>{"device_id", "org", "gateways", "gateway_pins", "targets"}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out->relay));
  EXPECT_EQ(file("config.json"), out->config.to_text());
  EXPECT_EQ(file("enrol-request.json"), out->request.dump(2));
  std::string audit = file("audit.log");
  for (const char* ev : {"\"event\":\"device_key_created\"", "\"event\":\"config_written\"", "\"event\":\"enrol_request_written\""})
    EXPECT_NE(audit.find(ev), std::string::npos) << ev;
  EXPECT_NE(audit.find("\"by\":\"tunnel-enrol\",\"by_name\":\"setup key\",\"by_user\":0"), std::string::npos);

  std::string cfg = file("config.json"), req = file("enrol-request.json"), key = file("device.key");
  // Without the rekey flag an existing device key stops the run, even with a good token. The
  // copies taken above prove that config, request and key stay byte for byte the same.
  auto again = enrol::run_in(env(), token(), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "device key exists already (" + (f.data / "device.key").string() + ")");
  EXPECT_EQ(file("config.json"), cfg);
  EXPECT_EQ(file("enrol-request.json"), req);
  EXPECT_EQ(file("device.key"), key);

  // The flag allows the key to be replaced, while the finished config is left alone.
  auto rekey = enrol::run_in(env(), token(), {{}, true});
  ASSERT_TRUE(rekey) << rekey.error().text();
  EXPECT_FALSE(rekey->created);
  EXPECT_TRUE(rekey->filled.empty());
  EXPECT_EQ(file("config.json"), cfg);
  EXPECT_NE(file("device.key"), key);
  std::string log = file("audit.log");
  // The three events checked after the first run account for three lines, which leaves two for
  // both later runs together.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);  // no second config_written
}

TEST_F(EnrolRun, RefusalsLeaveEveryFileAndAuditTheReason) {
  ASSERT_TRUE(base::write_file_atomic(f.data / "config.json", "{\"device_id\":\"123456789\",\"org\":7}"));
  struct Case { std::string cred, want; };
  tunneltest::Keys stranger;
  // Each case fails at a different point: a good token for another organisation, a good token for
  // another device, and a token signed by a foreign key.
  for (const auto& c : std::vector<Case>{
           {token(8), "ticket is for organisation 8, this PC belongs to 7"},
           {token(7, "987654321"),
            "enrol token rejected: Device (token must be from this relay, for PC 123456789, at most 10 minutes old)"},
           // Only a document that opens under the relay key goes the token way.
           {stranger.sign({{"v", 1}, {"kind", "tunnel-enrol"}}),
            "org ticket rejected: Signature (ticket must be fresh, from this relay, for PC 123456789)"},
       }) {
    auto out = enrol::run_in(env(), c.cred, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.want);
    // json(...).dump() quotes and escapes the reason just as the log does, so the complete message
    // is matched.
    EXPECT_NE(file("audit.log").find("\"detail\":{\"reason\":" + json(c.want).dump() + "},\"event\":\"enrol_rejected\""),
              std::string::npos);
  }
  EXPECT_EQ(file("config.json"), "{\"device_id\":\"123456789\",\"org\":7}");
  EXPECT_FALSE(std::filesystem::exists(f.data / "device.key"));
  EXPECT_FALSE(std::filesystem::exists(f.data / "enrol-request.json"));
  // A broken config.json ends enrolment before anything is written.
  ASSERT_TRUE(base::write_file_atomic(f.data / "config.json", "{\"org\":7,\"org\":8}"));
  // The token itself is good for organisation 7, so the error has to come from the config, where
  // the second `org` is reported instead of silently replacing the first.
  auto out = enrol::run_in(env(), token(), {});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("duplicate field `org`"), std::string::npos);
}

}  // namespace
