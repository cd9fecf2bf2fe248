/*
 * Checks the three ways a displayed text is found: by key through tr, by its German wording
 * through tr_literal, and as a filled template through tr_fmt. Brand replacement runs underneath
 * them, so expected texts are the branded ones, while table rows and literal pairs hold the raw
 * wording. The current language is shared state that every lookup reads, so tests that depend on
 * it set it first, mostly with a LanguageGuard in its own scope. A lookup that finds nothing
 * returns its input, and several tests use that to tell a hit from a miss.
 */
#include "app/i18n.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "app/i18n_literals.hpp"
#include "app/i18n_rows.hpp"
#include "test_env.hpp"

namespace {

using apptest::LanguageGuard;

// The search resumes two characters after a hit, so "{}{}" counts as 2. Only the exact pair
// counts: "{0}" and "{ }" give 0.
size_t placeholders(std::string_view s) {
  size_t n = 0;
  for (auto p = s.find("{}"); p != std::string_view::npos; p = s.find("{}", p + 2)) ++n;
  return n;
}

TEST(TextTable, KeysAreUniqueAndWellFormed) {
  std::set<std::string_view> seen;
  // Allows one or two dots, and digits or underscores only in the last part:
  // "viewer.err.host_unverified" matches, "nav.Start" does not because of its capital.
  const std::regex form(R"(^[a-z]+\.([a-z]+\.)?[a-z0-9_]+$)");
  for (const auto& row : i18n::rows()) {
    EXPECT_TRUE(seen.insert(row.key).second) << "duplicate key " << row.key;
    EXPECT_TRUE(std::regex_match(std::string(row.key), form)) << row.key;
  }
}

// A caller passes the same values whichever language is set, so both texts of a row need the same
// number of placeholders. Otherwise one language would show a bare "{}" or drop a value. The
// lookup is compared with brand_text of the row because tr returns the branded wording, not the
// raw one.
TEST(TextTable, EveryRowResolvesInBothLanguagesWithMatchingPlaceholders) {
  for (const auto& row : i18n::rows()) {
    EXPECT_FALSE(row.de.empty()) << row.key;
    EXPECT_FALSE(row.en.empty()) << row.key;
    EXPECT_EQ(placeholders(row.de), placeholders(row.en)) << row.key;
    {
      LanguageGuard lang(i18n::kGerman);
      EXPECT_EQ(i18n::tr(row.key), i18n::brand_text(row.de)) << row.key;
    }
    {
      LanguageGuard lang(i18n::kEnglish);
      EXPECT_EQ(i18n::tr(row.key), i18n::brand_text(row.en)) << row.key;
    }
  }
}

TEST(TextTable, KeysOfEveryFamilyArePresent) {
  // One or more keys of each family the screens use.
  for (const char* key :
       {"nav.start", "nav.meet", "friends.pending", "hdr.search", "st.online", "net.pw_locked", "start.self",
        "start.bad_id", "dev.add_id", "dev.nosel", "sess.window", "sess.lost_body", "set.general", "set.account",
        "set.pw_max", "dep.done_row", "upd.service_stopped", "setup.noname", "pwask.ask", "pill.connecting",
        "meet.offer_tip", "link.control", "viewer.reconnecting", "viewer.err.host_unverified",
        "viewer.status.wait_confirm_brenvik", "pw.overwrite_no", "knock.friend_like", "fb.send", "ai.bar_paused",
        "ai.host_old", "bg.lowered", "ctl.expired", "acc.privacy", "host.mac_permissions"}) {
    LanguageGuard lang(i18n::kEnglish);
    // An unknown key comes back as itself, so a result that differs from the key proves that the
    // row exists.
    EXPECT_NE(i18n::tr(key), key) << key;
  }
}

TEST(TextTable, TellingRowsInBothLanguages) {
  struct Case {
    const char* key;
    const char* de;
    const char* en;
  };
  const Case cases[] = {
      {"nav.start", "Start", "Home"},
      {"sess.window", "Brenvik Remote - Sitzung", "Brenvik Remote - session"},
      {"dev.add_id", "Brenvik Remote-ID", "Brenvik Remote ID"},
      {"start.bad_id", "Bitte eine gültige Partner-ID eingeben (9–10 Ziffern)",
       "Please enter a valid partner ID (9-10 digits)"},
      {"upd.service_stopped",
       "Update {}: Der Dienst ist gestoppt. Er spielt das Update beim nächsten Start ein (Windows-Neustart oder den "
       "Dienst „Brenvik Remote Fernwartung“ starten).",
       "Update {}: the service is stopped. It applies the update at its next start (restart Windows or start the "
       "service \"Brenvik Remote Fernwartung\")."},
      {"viewer.reconnecting", "Verbindung unterbrochen - neuer Versuch in {} s ({}/{})",
       "Connection lost - trying again in {} s ({}/{})"},
      {"acc.login", "Mit BRENVIK anmelden", "Sign in with BRENVIK"},
      {"meet.window", "Brenvik Remote Meet", "Brenvik Remote Meet"},
      {"ai.button", "Corvo", "Corvo"},
  };
  for (const auto& c : cases) {
    {
      // The inner scope ends the German guard before the English one is created, so the two do not
      // overlap.
      LanguageGuard lang(i18n::kGerman);
      EXPECT_EQ(i18n::tr(c.key), c.de);
    }
    LanguageGuard lang(i18n::kEnglish);
    EXPECT_EQ(i18n::tr(c.key), c.en);
  }
}

TEST(TextTable, UnknownKeyShowsItselfUnbranded) {
  std::string_view key = "no.such_key.Vantora";
  // Comparing pointers, not just text, shows that a miss returns a view of the caller's own
  // characters. That view lives only as long as the key passed in. The brand word inside the key
  // shows that a miss skips the replacement.
  EXPECT_EQ(i18n::tr(key).data(), key.data());
  EXPECT_EQ(i18n::tr("nav.Start"), "nav.Start") << "keys are case-sensitive";
  EXPECT_EQ(i18n::tr("nav.star"), "nav.star");
  EXPECT_EQ(i18n::tr(""), "");
}

// The same pointer on both calls means the second lookup reuses the stored text instead of
// building another. The expected wording is German, so this test needs German to be the current
// language when it starts.
TEST(TextTable, BrandedTextIsBuiltOnce) {
  auto a = i18n::tr("dev.add_id");
  auto b = i18n::tr("dev.add_id");
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a, "Brenvik Remote-ID");
}

TEST(Language, DerivedFromTag) {
  struct Case {
    const char* tag;
    uint8_t lang;
  };
  // The match is case-sensitive and needs both letters: "en-GB" gives 1, while "EN" and "e" fall
  // back to 0 like any foreign tag.
  for (const auto& c : {Case{"en", 1}, Case{"en-US", 1}, Case{"en-GB", 1}, Case{"EN", 0}, Case{"e", 0},
                        Case{"de", 0}, Case{"", 0}, Case{"fr", 0}}) {
    EXPECT_EQ(i18n::language_from_tag(c.tag), c.lang) << c.tag;
  }
  LanguageGuard g(i18n::kGerman);
  // The key reads "Start" in German and "Home" in English, so the result shows which way an
  // out-of-range value falls.
  i18n::set_language(7);
  EXPECT_EQ(i18n::tr("nav.start"), "Start") << "only 1 means English";
}

TEST(Literals, TranslatedOnlyInEnglish) {
  {
    LanguageGuard lang(i18n::kGerman);
    EXPECT_EQ(i18n::tr_literal("Verbindung erlauben?"), "Verbindung erlauben?");
    // German needs no translation, but the brand word is still replaced.
    EXPECT_EQ(i18n::tr_literal("Das ist die eigene Vantora-ID"), "Das ist die eigene Brenvik Remote-ID");
  }
  LanguageGuard lang(i18n::kEnglish);
  EXPECT_EQ(i18n::tr_literal("Verbindung erlauben?"), "Allow the connection?");
  EXPECT_EQ(i18n::tr_literal("Das ist die eigene Vantora-ID"), "That is your own Brenvik Remote ID");
  // Without an entry the German text is shown as it is, even in English.
  EXPECT_EQ(i18n::tr_literal("Kein Eintrag dafür"), "Kein Eintrag dafür");
}

TEST(Literals, MapCoversTheListAndKeepsPlaceholders) {
  const auto& map = i18n::build_literal_map();
  std::set<std::string_view> seen;
  for (const auto& p : i18n::literal_pairs()) {
    EXPECT_TRUE(seen.insert(p.de).second) << "duplicate German literal " << p.de;
    EXPECT_EQ(placeholders(p.de), placeholders(p.en)) << p.de;
    auto it = map.find(p.de);
    ASSERT_NE(it, map.end()) << p.de;
    EXPECT_EQ(it->second, p.en);
  }
  // Each pair was found above and German texts are unique, so equal sizes mean the map holds
  // nothing beyond the list.
  EXPECT_EQ(map.size(), i18n::literal_pairs().size());
  // Literals this library writes itself.
  for (const char* de : {"noch nie", "gerade eben", "vor {} Min.", "vor {} Std.", "gestern", "vor {} Tagen",
                         "nicht angemeldet", "Starte...", "Keine aktive Sitzung", "Verbinde …", "noch {} s",
                         "Relay nicht erreichbar: {}", "Verbunden - direkter Weg ({} ms)",
                         "{} trennen (seit {} min, Code {})", "Mikrofon: {} / Lautsprecher: {}",
                         "TeamViewer nicht erreichbar: {}", "vor {} Min."}) {
    EXPECT_TRUE(map.count(de)) << de;
  }
}

TEST(Literals, TemplateFilling) {
  LanguageGuard lang(i18n::kEnglish);
  EXPECT_EQ(i18n::tr_fmt("Relay nicht erreichbar: {}", "timeout"), "Relay not reachable: timeout");
  // Values fill placeholders from left to right after the template is translated. With two values
  // for three places the last "{}" stays visible; in the next call the fourth value has no place
  // and is dropped.
  EXPECT_EQ(i18n::tr_fmt("{} trennen (seit {} min, Code {})", "Anna", 5), "Disconnect Anna (for 5 min, code {})");
  EXPECT_EQ(i18n::tr_fmt("{} trennen (seit {} min, Code {})", "Anna", 5, "1234", "extra"),
            "Disconnect Anna (for 5 min, code 1234)");
  EXPECT_EQ(i18n::tr_fmt("ohne Platzhalter", 1, 2), "ohne Platzhalter");
  // Adjacent placeholders each take one value, and a char is written as a character, not as its
  // number.
  EXPECT_EQ(i18n::tr_fmt("{}{}", std::string("a"), 'b'), "ab");
  EXPECT_EQ(i18n::tr_fmt("Wert {}", std::string("{}")), "Wert {}") << "an argument is not searched again";
  i18n::set_language(i18n::kGerman);
  EXPECT_EQ(i18n::tr_fmt("vor {} Min.", 3u), "vor 3 Min.");
  EXPECT_EQ(i18n::tr_fmt("{} ms", 1.5), "1.5 ms");
  EXPECT_EQ(i18n::tr_fmt("{} / {}", -2, true), "-2 / true");
}

TEST(Brand, ReplacesEveryOccurrenceAndKeysByContent) {
  EXPECT_EQ(i18n::brand_text("ohne Namen"), "ohne Namen");
  EXPECT_EQ(i18n::brand_text("Vantora und Vantora"), "Brenvik Remote und Brenvik Remote");
  EXPECT_EQ(i18n::brand_text("vantora"), "vantora");
  // A caller's buffer reused for another text must not get the first replacement.
  std::string buf = "Vantora A";
  EXPECT_EQ(i18n::brand_text(buf), "Brenvik Remote A");
  // Index 8 is the final letter of "Vantora A". Address and length stay the same while the content
  // changes, so a store keyed by pointer would wrongly return the text ending in A.
  buf[8] = 'B';
  EXPECT_EQ(i18n::brand_text(buf), "Brenvik Remote B");
}

TEST(Literals, ConcurrentFirstUseSeesOneMap) {
  LanguageGuard lang(i18n::kEnglish);
  std::vector<std::thread> threads;
  // Both vectors get their full size before the threads start. Each thread writes only its own
  // element, so no lock is needed, and the results are read after the joins.
  std::vector<const i18n::LiteralMap*> maps(4);
  std::vector<std::string> texts(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // The language was set on the main thread, so the English result also shows that the setting
      // is not kept per thread.
      texts[i] = std::string(i18n::tr_literal("Das ist die eigene Vantora-ID"));
      maps[i] = &i18n::build_literal_map();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(maps[i], maps[0]);
    EXPECT_EQ(texts[i], "That is your own Brenvik Remote ID");
  }
}

}  // namespace
