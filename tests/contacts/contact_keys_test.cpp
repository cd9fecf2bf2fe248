/*
 * Checks the rules by which typed contact text becomes a key, and how keys are shown, matched and
 * put into error texts. Each table runs through the helpers row by row. The language is
 * process-wide state, with 0 for German and 1 for English, so a test that switches it has to go
 * back to 0 before it ends, or German expectations after it would fail.
 */
#include "contacts/contact_keys.hpp"

#include <gtest/gtest.h>

#include "app/i18n.hpp"

namespace {

TEST(ContactKeys, NormalizeAndShow) {
  struct Case {
    const char* in;
    const char* key;
    const char* shown;
  };
  // An empty key means that the text names no contact. Handles are folded to lower case, while the
  // part after k: keeps its case. Digits are grouped in threes from the right: 1234567890 shows as
  // 1 234 567 890.
  const Case cases[] = {
      {"  @Rot.Blau ", "@rot.blau", "@rot.blau"},
      {"@äöü", "", ""},
      {"@", "", ""},
      {"k:Ab_9-x!", "k:Ab_9-x", "dieser Kontakt"},
      {"K:abc", "", ""},
      {"123 456 789", "123456789", "123 456 789"},
      {"\u00A0123-456-7890\u2003", "1234567890", "1 234 567 890"},
      {"wort", "", ""},
      {"k:", "", ""},
      {"@ a_B-9 ", "@a_b-9", "@a_b-9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friends::normalize_id(c.in), c.key) << c.in;
    EXPECT_EQ(friends::display_id(c.in), c.shown) << c.in;
  }
  i18n::set_language(1);
  EXPECT_EQ(friends::display_id("k:abc"), "dieser Kontakt");
  i18n::set_language(0);
}

TEST(ContactKeys, KeysMatchingAndValidity) {
  // The ID wins over the person, and the person over the handle.
  EXPECT_EQ(friends::contact_key("1", "p", "h"), "1");
  EXPECT_EQ(friends::contact_key("", "p", "h"), "k:p");
  EXPECT_EQ(friends::contact_key("", "", "h"), "@h");
  EXPECT_EQ(friends::contact_key("", "", ""), "");

  struct Match {
    const char* key;
    const char* id;
    const char* person;
    const char* handle;
    bool want;
  };
  // Empty parts do not match each other, so k: does not fit an empty person. Handles match in any
  // case, but @röt has no valid key to match with, and persons are compared exactly.
  const Match m[] = {
      {"@ROT", "", "", "rot", true},   {"k:", "", "", "", false},        {"k:abc", "", "abc", "", true},
      {"k:abc", "k:abc", "", "", false}, {"", "", "", "", false},       {"123", "123", "", "", true},
      {"@rot", "", "", "", false},     {"@röt", "", "", "rÖt", false},  {"k:abc", "", "ABC", "", false},
  };
  for (const auto& c : m) EXPECT_EQ(friends::contact_matches(c.key, c.id, c.person, c.handle), c.want) << c.key;

  // Nine or ten digits make an ID, spaces not counted; eight or eleven do not.
  for (const char* ok : {"@x", "k:y", "123456789", "1234567890", "12 345 678 9"}) EXPECT_TRUE(friends::is_contact_id(ok)) << ok;
  for (const char* bad : {"@", "12345678", "12345678901", "", "k:"}) EXPECT_FALSE(friends::is_contact_id(bad)) << bad;
}

TEST(ContactKeys, ErrorTextsInBothLanguages) {
  using K = friends::ContactError::Kind;
  struct Case {
    K kind;
    const char* de;
    const char* en;
  };
  const Case cases[] = {
      {K::OwnId, "Das ist die eigene Vantora-ID", "That is your own Vantora ID"},
      {K::AlreadyFriends, "Ihr seid schon befreundet", "You are already friends"},
      {K::RequestPending, "Die Anfrage läuft schon", "The request is already pending"},
      {K::NoRequest, "Von dieser ID liegt keine Anfrage vor", "There is no request from this ID"},
      {K::NotAFriend, "Diese ID steht nicht in der Freundesliste", "This ID is not in the friends list"},
      {K::Blocked, "Diese ID steht auf der Blockliste", "This ID is on the block list"},
      {K::InvalidId, "Das ist keine gültige Vantora-ID oder kein @Name", "That is not a valid Vantora ID or @name"},
      {K::NeedsSignIn, "Für @Namen bitte zuerst mit dem Quarnel-Konto anmelden",
       "For @names please sign in with the Quarnel account first"},
      {K::InvitationsUnsupported, "Der Relay kann noch keine Einladungen zustellen", "The relay cannot deliver invitations yet"},
      {K::NoDevice, "Dieser Freund hat noch keinen Vantora-PC", "This friend has no Vantora PC yet"},
      {K::KeyInLink, "Ein Link mit Schlüssel geht nicht über den Relay", "A link with a key cannot go through the relay"},
  };
  for (const auto& c : cases) {
    // Product names in the texts show as the brand.
    EXPECT_EQ(friends::error_text({c.kind}), i18n::brand_text(c.de));
    i18n::set_language(1);
    EXPECT_EQ(friends::error_text({c.kind}), i18n::brand_text(c.en));
    i18n::set_language(0);
  }
  // Kind Other has no fixed text and passes on the one it carries.
  EXPECT_EQ(friends::error_text({K::Other, "Relay nicht erreichbar: x"}), "Relay nicht erreichbar: x");
}

}  // namespace
