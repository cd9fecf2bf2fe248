// --synctest as the real program: two PCs of one account exchange their device lists
// through od-relay; without a session or with a refused token it fails.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "contacts/partners/partners.hpp"
#include "tests/diag/ondara_run.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using namespace diagtest;

// Puts an account file where the program looks for its session, so no sign-in takes place. The
// token goes into the JSON as it is and must not need escaping. A failed ASSERT leaves this
// helper, not the test that called it.
void sign_in(const ondara_child::Home& home, const std::string& token) {
  base::WriteOptions o;
  // The new home does not have these folders yet.
  o.create_parents = true;
  ASSERT_TRUE(base::write_file_atomic(home.dir / "appdata" / "Ondara" / "account.json",
                                      R"({"user":"ilse","token":")" + token + R"(","synced":0})", o));
}

TEST(SyncMode, TwoPcsOfOneAccountGetEachOthersDevices) {
  testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  testing_relay::RelayProcess relay({"--insecure", "--token", "ilse:tok-ilse"});
  ondara_child::Home a, b;
  sign_in(a, "tok-ilse");
  sign_in(b, "tok-ilse");
  partners::Book book;
  partners::Partner kasse;
  kasse.id = "111222333";
  kasse.name = "Kasse";
  // Dated a little in the past, so the entry is older than the sync that carries it.
  kasse.at = partners::unix_now() - 100;
  book.entries.push_back(kasse);
  fs::create_directories(a.dir / "cfg");
  partners::save_to(book, a.dir / "cfg");

  // The order matters: the first PC has to leave its device with the relay before the second one
  // asks.
  Ran ra = run(a, {"--synctest"}, std::nullopt, relay.ws_url(), 60s);
  ASSERT_EQ(ra.code, 0) << ra.out << ra.err;
  // Cuts the output before "Empfangen" and so compares the account and the sent count alone.
  EXPECT_EQ(ra.out.substr(0, ra.out.find("Empfangen")), "Konto: ilse\nGesendet: 1 Geraete\n");

  Ran rb = run(b, {"--synctest"}, std::nullopt, relay.ws_url(), 60s);
  ASSERT_EQ(rb.code, 0) << rb.out << rb.err;
  EXPECT_NE(rb.out.find("Gesendet: 0 Geraete\nEmpfangen: 1 Geraete"), std::string::npos) << rb.out;
  EXPECT_TRUE(rb.out.ends_with("Liste: geaendert, 1 Eintraege\n")) << rb.out;
  auto got = partners::load_from(b.dir / "cfg");
  // Stops here on any other count, since the lines below read entry 0.
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].id, "111222333");
  EXPECT_EQ(got.entries[0].name, "Kasse");
}

TEST(SyncMode, WithoutASessionOrWithARefusedTokenTheSyncFails) {
  testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  testing_relay::RelayProcess relay({"--insecure", "--token", "ilse:tok-ilse"});
  ondara_child::Home none, wrong;
  Ran rn = run(none, {"--synctest"}, std::nullopt, relay.ws_url(), 60s);
  EXPECT_EQ(rn.code, 1);
  // Without a session the reason goes to standard error; with a refused token, further down, it
  // ends standard output.
  EXPECT_EQ(rn.err, "Abgleich: nicht angemeldet\n");
  EXPECT_EQ(rn.out, "");

  sign_in(wrong, "tok-falsch");
  Ran rw = run(wrong, {"--synctest"}, std::nullopt, relay.ws_url(), 60s);
  EXPECT_EQ(rw.code, 1);
  EXPECT_TRUE(rw.out.ends_with("Abgleich fehlgeschlagen: nicht angemeldet\n")) << rw.out;
  // A failed sync must not leave a device list behind.
  EXPECT_FALSE(fs::exists(wrong.dir / "cfg" / "partners.json"));
}

}  // namespace
