// Who asks to connect: cleaning by characters, the relay's statement, the JSON
// form of the consent file and the display forms in both languages.
#include "app/viewer_identity.hpp"

#include <gtest/gtest.h>

#include "app/i18n.hpp"
#include "base/json.hpp"
#include "host/host_auth.hpp"

namespace {

using account::clean_identity_text;
using account::ViewerIdentity;
using nlohmann::json;

// Repeats the whole string, not a byte, so multi-byte characters and pairs such as a letter with
// an invisible mark can be counted out.
std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The language is a global setting. The destructor returns to German, not to the previous value,
// so nested use would not restore an outer English scope.
struct Lang {
  explicit Lang(uint8_t l) { i18n::set_language(l); }
  ~Lang() { i18n::set_language(i18n::kGerman); }
};

// The steps run in a fixed order: drop invisibles, cut by characters, trim. Three spaces and 64 b
// make 67 characters; the cut keeps the spaces and 61 b, and the trim leaves 61. Zero-width marks
// go before the count, so 64 c survive complete. U+2028 is treated as a space, trimmed at the ends
// and kept inside, while U+2065 stays although its neighbours U+2060 and U+2066 go.
TEST(ViewerIdentityText, CleaningDropsInvisiblesAndCountsCharacters) {
  const std::string zw = "\u200B";
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {zw + "Vada\u202E", 64, "Vada"},
      {"An\tn\na\u0085", 64, "Anna"},  // removed, not turned into spaces
      {rep("a", 70), 64, rep("a", 64)},
      {"   " + rep("b", 64), 64, rep("b", 61)},  // the cut comes before the trim
      {rep("c" + zw, 64) + rep(zw, 10), 64, rep("c", 64)},
      {rep("中", 64), 64, rep("中", 64)},  // 192 bytes, 64 characters
      {"A\u2028B", 64, "A\u2028B"},
      {"\u2028AB\u2028", 64, "AB"},
      {"x\u2065y", 64, "x\u2065y"},
      {"\u00A0\u3000 Bo \u202F", 64, "Bo"},
      {"\uFEFF\u2066\u2069\u2060\u007F\u009F", 64, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_identity_text(c.in, c.limit), c.out) << c.in;
}

// verified must be the boolean true; the string "true" does not count. A name of the wrong type is
// treated as absent, so the mail address can still carry the identity. A bad organisation number
// becomes 0 without discarding the viewer: 4294967295 still fits into 32 bits, 4294967296 does
// not.
TEST(ViewerIdentityMessage, OnlyAVerifiedViewerWithANameOrMailCounts) {
  struct Case {
    std::string msg;
    bool some;
    uint32_t org = 0;
  } cases[] = {
      {R"({"t":"incoming"})", false},
      {R"({"viewer":"Ann"})", false},
      {R"({"viewer":{"name":"Ann"}})", false},
      {R"({"viewer":{"name":"Ann","verified":false}})", false},
      {R"({"viewer":{"name":"Ann","verified":"true"}})", false},
      {R"({"viewer":{"verified":true,"org":7,"org_name":"Ost"}})", false},
      {R"({"viewer":{"verified":true,"name":" \t\u200b","email":"\n ","org":7}})", false},
      {R"({"viewer":{"verified":true,"name":5,"email":"a@b.de"}})", true},
      {R"({"viewer":{"verified":true,"name":"Ann","org":4294967295}})", true, 4294967295u},
      {R"({"viewer":{"verified":true,"name":"Ann","org":4294967296}})", true, 0},
      {R"({"viewer":{"verified":true,"name":"Ann","org":-1}})", true, 0},
      {R"({"viewer":{"verified":true,"name":"Ann","org":7.5}})", true, 0},
      {R"({"viewer":{"verified":true,"name":"Ann","org":"7"}})", true, 0},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    auto id = ViewerIdentity::from_message(json::parse(c.msg));
    ASSERT_EQ(id.has_value(), c.some) << c.msg;
    if (!id) continue;
    EXPECT_TRUE(id->verified);
    EXPECT_EQ(id->org, c.org) << c.msg;
  }
  // Dumping and parsing again sends the values through real JSON text, as a message would arrive.
  auto id = ViewerIdentity::from_message(json::parse(
      json{{"viewer", {{"verified", true}, {"name", rep("n", 70)}, {"email", "\u202Ea@b.de"}, {"org_name", rep("o", 90)}}}}
          .dump()));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->name, rep("n", 64));
  EXPECT_EQ(id->email, "a@b.de");
  // The organisation name is cut at 80 characters, the person's name above at 64.
  EXPECT_EQ(id->org_name, rep("o", 80));
}

// Unlike the relay message, this form refuses the whole text for one wrong field: a quoted,
// negative or too large number, a null or a repeated key. Missing fields take their defaults and
// unknown keys are skipped.
TEST(ViewerIdentityJson, ReadsTheConsentFileFormStrictly) {
  auto only_name = ViewerIdentity::deserialize(R"({"name":"Ann"})");
  ASSERT_TRUE(only_name);
  EXPECT_EQ(*only_name, (ViewerIdentity{"Ann", "", "", 0, false}));
  auto full = ViewerIdentity::deserialize(R"({"name":"A","email":"e","org_name":"O","org":9,"verified":true,"x":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ViewerIdentity{"A", "e", "O", 9, true}));
  // Writing and reading back must give an equal value, so the writer may not produce anything the
  // strict reader refuses.
  EXPECT_EQ(ViewerIdentity::deserialize(full->serialize()), *full);
  for (const char* bad : {R"({"name":"A","name":"B"})", R"({"org":5000000000})", R"({"org":"5"})", R"({"verified":1})",
                          R"({"name":null})", R"({"org":-1})", R"([])", R"({"name":"A"} x)"})
    EXPECT_FALSE(ViewerIdentity::deserialize(bad)) << bad;
}

TEST(ViewerIdentityForms, DisplayDescribeLabelAndLogInBothLanguages) {
  const ViewerIdentity full{"Ann", "ann@ost.de", "", 7, true};
  const ViewerIdentity mail_only{"", "ann@ost.de", "Ost GmbH", 0, true};
  const ViewerIdentity unverified{"Ann", "", "Ost GmbH", 7, false};
  const ViewerIdentity nobody{"", "", "Ost", 3, true};
  // The organisation's name is preferred, and its number appears when the name is empty, as in
  // "Organisation 7". Unverified viewers and those without name and mail get no organisation at
  // all. The log form is the same in both languages, prefers the mail address, and puts an
  // unverified name in quotes.
  struct Case {
    uint8_t lang;
    ViewerIdentity id;
    std::string display, describe, label, log;
  } cases[] = {
      {i18n::kGerman, full, "Ann", "Ann (ann@ost.de) · Organisation 7", "Ann <ann@ost.de>", "ann@ost.de (verified)"},
      {i18n::kGerman, mail_only, "ann@ost.de", "ann@ost.de · Ost GmbH", "ann@ost.de", "ann@ost.de (verified)"},
      {i18n::kGerman, unverified, "Ann", "Ann – nicht bestätigt", "Ann", "\"Ann\" (unverified)"},
      {i18n::kEnglish, unverified, "Ann", "Ann – not verified", "Ann", "\"Ann\" (unverified)"},
      {i18n::kGerman, nobody, "Unbekannter Benutzer", "Unbekannter Benutzer", "", "unknown (verified)"},
      {i18n::kEnglish, nobody, "Unknown user", "Unknown user", "", "unknown (verified)"},
      {i18n::kEnglish, ViewerIdentity{}, "Unknown user", "Unknown user", "", "unknown (unverified)"},
  };
  for (const auto& c : cases) {
    // Created anew in each round, so the language falls back to German before the next row sets
    // its own.
    Lang l(c.lang);
    EXPECT_EQ(ViewerIdentity::display_name(c.id), c.display);
    EXPECT_EQ(ViewerIdentity::describe(c.id), c.describe);
    EXPECT_EQ(ViewerIdentity::label(c.id), c.label);
    EXPECT_EQ(ViewerIdentity::log_label(c.id), c.log);
  }
}

TEST(ViewerIdentityForms, TheHostReadsTheRelayStatementByTheSameRule) {
  // Raw texts from the relay link are cleaned; an unverified statement names nobody.
  net::ViewerInfo raw{true, "Ann\u202E\n", "ann@ost.de\u200B", "Ost", int64_t(7)};
  EXPECT_EQ(hostside::identity_log_label(raw), "ann@ost.de (verified)");
  EXPECT_EQ(hostside::identity_label(raw), "Ann <ann@ost.de>");
  EXPECT_EQ(hostside::identity_describe(raw), "Ann (ann@ost.de) · Ost");
  raw.verified = false;
  // Compare the unverified row above, where a ViewerIdentity built directly keeps its quoted name.
  // Coming from the relay, an unverified statement loses its name and mail altogether.
  EXPECT_EQ(hostside::identity_log_label(raw), "unknown (unverified)");
  raw = {true, "Ann", "", "", int64_t(-4)};
  // The relay's number is a signed 64-bit value and the field has 32 unsigned bits, so a plain
  // cast would turn -4 into 4294967292. Out of range means 0, no organisation.
  EXPECT_EQ(hostside::who_of(raw).org, 0u);
}

}  // namespace
