// The product's service table: every hook is set by the program itself, and the
// partner hooks work on the one partners.json of the configuration folder.
#include <gtest/gtest.h>

#include <boost/pfr.hpp>

#include <fstream>
#include <type_traits>

#include "contacts/friends_store.hpp"
#include "contacts/partners/partners.hpp"
#include "tests/app/test_env.hpp"
#include "ui/app.hpp"

namespace {

namespace fs = std::filesystem;

// The two traits sort a member of the service table by its type: is_function matches std::function
// with any signature, is_shared matches std::shared_ptr. Both kinds convert to bool and are false
// when empty, which the walk over the table's members relies on.
template <class T>
struct is_function : std::false_type {};
template <class R, class... A>
struct is_function<std::function<R(A...)>> : std::true_type {};
template <class T>
struct is_shared : std::false_type {};
template <class T>
struct is_shared<std::shared_ptr<T>> : std::true_type {};

// Builds the real table and then takes back its process-wide sync registration. The order matters:
// cleared before real(), the registration would be in force again. Callers create their
// ConfigFolder first.
app_core::Services product_services() {
  auto s = app_core::Services::real();
  // The table registers the friends sync for the process; no store here may start it.
  friends::set_sync_body({});
  return s;
}

TEST(ProductServices, EveryHookIsSetByTheProgram) {
  apptest::ConfigFolder cfg;
  app_core::Services s = product_services();
  size_t fields = 0;
  // Boost.PFR visits the members of the aggregate by position without their names, so a newly
  // added hook is checked without touching this test; a failure can only give the index.
  boost::pfr::for_each_field(s, [&](const auto& field, size_t index) {
    using F = std::decay_t<decltype(field)>;
    // Stops the build for a member of another type, for which bool(field) might compile without
    // meaning "is set".
    static_assert(is_function<F>::value || is_shared<F>::value, "a new kind of member needs a check here");
    ++fields;
    EXPECT_TRUE(bool(field)) << "member #" << index << " of app_core::Services (declaration order) is empty";
  });
  // Guards the walk itself: visiting few or no members would otherwise pass without having checked
  // much.
  EXPECT_GT(fields, 50u);
}

// The older entry stands first, so a list sorted by "last" is told apart from file order. The
// second name is empty to reach the display by ID.
std::string two_partners() {
  return R"({
  "version": 3,
  "entries": [
    {"id": "111222333", "name": "Kasse", "last": 100, "count": 1, "seconds": 0, "favorite": false,
     "secret": null, "group": "", "note": "", "at": 100, "deleted": false},
    {"id": "444555666", "name": "", "last": 200, "count": 2, "seconds": 5, "favorite": false,
     "secret": null, "group": "", "note": "", "at": 200, "deleted": false}
  ]
})";
}

// The temporary stream closes at the end of the statement, so the text is in the file before a
// service reads it. Binary mode keeps the bytes as given.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ProductServices, PartnerHooksReadAndChangeTheOneList) {
  apptest::ConfigFolder cfg;
  write(cfg.cfg / "partners.json", two_partners());
  app_core::Services s = product_services();
  auto live = s.live_partners();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].id, "444555666") << "the most recent first";
  EXPECT_EQ(live[1].name, "Kasse");
  EXPECT_TRUE(s.partner_known("111222333"));
  EXPECT_FALSE(s.partner_known("999888777"));
  EXPECT_EQ(s.partner_display_name("111222333"), "Kasse");
  // A known partner without a name is shown by its ID in groups of three; an ID not in the list
  // gives an empty text, not the ID.
  EXPECT_EQ(s.partner_display_name("444555666"), "444 555 666");
  EXPECT_EQ(s.partner_display_name("999888777"), "");

  // Only the outer spaces go. "##2" and "%n" have to survive in the stored name, although ImGui
  // reads "##" in a label as the start of an ID and printf-style text reads "%n" as a directive.
  app_core::AddDeviceForm form{"", "  Lager ##2 %n  ", "  Filiale ", "geheim 1", ""};
  s.add_partner(form, "777888999");
  EXPECT_EQ(s.saved_password("777888999"), std::optional<std::string>("geheim 1"));
  EXPECT_EQ(s.live_partners().size(), 3u);
  EXPECT_EQ(s.partner_list().get(), s.partner_list().get()) << "one list for the whole window";

  // What a restart finds: the file holds all three, the version unchanged.
  partners::Book again = partners::load();
  EXPECT_EQ(again.version, 3u);
  ASSERT_EQ(again.entries.size(), 3u);
  const partners::Partner* added = partners::find(again.entries, "777888999");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->name, "Lager ##2 %n");
  EXPECT_EQ(added->group, "Filiale");
  EXPECT_EQ(added->count, 1u);
  EXPECT_EQ(partners::saved_password(again, "777888999"), std::optional<std::string>("geheim 1"));
  EXPECT_TRUE(fs::exists(cfg.cfg / "partners.bak.json"));

  // Without a password nothing is sealed.
  s.add_partner(app_core::AddDeviceForm{"", "", "", "", ""}, "123123123");
  EXPECT_FALSE(s.saved_password("123123123"));
}

TEST(ProductServices, ABadPartnerFileGivesTheBackupOrAnEmptyListAndIsKeptAsBackup) {
  struct Case {
    const char* what;
    std::string text;
  };
  std::string control_names = two_partners();
  // These are JSON escapes inside the file's text, so the file itself stays valid and the control
  // characters appear only once it is parsed.
  control_names.replace(control_names.find("Kasse"), 5, "Ka\\u0007s\\u0000se\\n\\t");
  // Three ways to be refused: text cut off after 120 bytes, valid JSON behind 17 MiB of spaces,
  // where only the size is wrong, and an entry that names its id twice.
  std::vector<Case> cases = {
      {"damaged", two_partners().substr(0, 120)},
      {"huge", std::string(17 * 1024 * 1024, ' ') + two_partners()},
      {"a second id key", R"({"version":1,"entries":[{"id":"1","id":"2"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    apptest::ConfigFolder cfg;
    write(cfg.cfg / "partners.json", c.text);
    app_core::Services s = product_services();
    EXPECT_TRUE(s.live_partners().empty());
    s.add_partner(app_core::AddDeviceForm{}, "777888999");
    EXPECT_EQ(s.live_partners().size(), 1u);
    // The unreadable file is the backup now, byte for byte.
    std::string bak;
    {
      std::ifstream in(cfg.cfg / "partners.bak.json", std::ios::binary);
      bak.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(bak.size(), c.text.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 17 MiB of text; the size check
    // above gives the readable hint.
    EXPECT_TRUE(bak == c.text);
  }
  {
    SCOPED_TRACE("a damaged file beside a good backup");
    apptest::ConfigFolder cfg;
    write(cfg.cfg / "partners.json", "{\"version\":");
    write(cfg.cfg / "partners.bak.json", two_partners());
    EXPECT_EQ(product_services().live_partners().size(), 2u);
  }
  {
    SCOPED_TRACE("control characters in names are kept as data");
    apptest::ConfigFolder cfg;
    write(cfg.cfg / "partners.json", control_names);
    auto live = product_services().live_partners();
    ASSERT_EQ(live.size(), 2u);
    // The length has to be given: K, a, \a, s, \0, s, e, \n and \t are 9 bytes, and without it the
    // string would end at the null after 4.
    EXPECT_EQ(live[1].name, std::string("Ka\as\0se\n\t", 9));
  }
}

}  // namespace
