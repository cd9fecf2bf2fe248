// The link grammar, the hand-over file, the appended set-up marker and the
// URL-handler registration in temporary XDG folders.
#include "service/link.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "net/meetings_api.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace applink;
using testsupport::EnvGuard;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Checks how app links travel: text is parsed into a control, meet or setup link, meeting links
// are built, a link is handed over through an inbox file, a setup code is read from the end of a
// file's content, and the URL schemes are registered with the desktop. The registration tests
// point HOME or the XDG variables at temporary folders before the first call, since the paths are
// derived from them. A bool argument selects the user's folders (false) or the machine's (true).
TEST(LinkParse, Table) {
  struct Case {
    std::string text;
    std::optional<Link> want;
  };
  // Control ids lose blanks and dashes and need at least six digits, so 1-2-3-4-5-6 passes and
  // 12345 does not. For meet links the last pass wins, an incomplete escape such as %4 stays as
  // written, and the invalid byte %ff becomes the replacement character. Setup codes pass at 24
  // characters and fail at 5 and 25. Schemes are case-sensitive.
  std::vector<Case> cases = {
      {"ondara://control/123 456 789", Control{"123456789"}},
      {"  ondara:control/1-2-3-4-5-6 \n", Control{"123456"}},
      {"ondara:control/12345", std::nullopt},
      {"ondara://control/", std::nullopt},
      {"vantora:meet/ABC?x=1&pass=a%20b+c", Meet{"ABC", "a b c"}},
      {"ondara://meet/ABC?pass=1&pass=2", Meet{"ABC", "2"}},
      {"ondara://meet/ABC?pass=", Meet{"ABC", ""}},
      {"ondara://meet/?pass=x", std::nullopt},
      {"ondara://meet/ABC/extra", Meet{"ABC/extra", ""}},
      {"ondara://meet/R?pass=ab%4", Meet{"R", "ab%4"}},
      {"ondara://meet/R?pass=%41", Meet{"R", "A"}},
      {"ondara://meet/R?pass=%ff", Meet{"R", "\xEF\xBF\xBD"}},
      {"ondara://setup/Abc-12_x///", applink::Setup{"Abc-12_x"}},
      {"ondara://setup/Abc12", std::nullopt},
      {"ondara://setup/" + std::string(25, 'a'), std::nullopt},
      {"ondara://setup/" + std::string(24, 'a'), applink::Setup{std::string(24, 'a')}},
      {"ondara://setup/abc.123", std::nullopt},
      {"ondara:///meet/ABC", std::nullopt},
      {"ONDARA://control/123456", std::nullopt},
      {"ondara://other/123456", std::nullopt},
      {"http://control/123456", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(LinkMeeting, UrlAndInvitation) {
  EnvGuard env{"VN_MEET"};
  setenv("VN_MEET", "https://meet.example", 1);
  // Outer blanks are trimmed before encoding; the inner blank becomes %20 and ä its two UTF-8
  // bytes, %C3%A4.
  EXPECT_EQ(meeting_url(" 482-913 ", " p&w ä"), "https://meet.example/?room=482-913&pass=p%26w%20%C3%A4");
  meet::MyMeeting m;
  m.id = "482-913-770";
  m.passwort = " geheim";
  m.titel = "  ";
  m.e2e = " k3y_- ";
  // A title of blanks falls back to the product name. The password line keeps the leading blank,
  // hence two blanks after the colon, while the URL carries the trimmed value. The key follows the
  // # because browsers do not send that part to the server.
  EXPECT_EQ(meeting_invitation(m),
            "Brenvik Remote Meet\nMeeting-ID: 482-913-770\nPasswort:  geheim\n"
            "https://meet.example/?room=482-913-770&pass=geheim#k=k3y_-");
  m.titel = " Jour fixe ";
  m.e2e = "";
  // Without a key the link ends after the password, with no empty #k= left over.
  EXPECT_EQ(meeting_invitation(m),
            "Jour fixe\nMeeting-ID: 482-913-770\nPasswort:  geheim\nhttps://meet.example/?room=482-913-770&pass=geheim");
  unsetenv("VN_MEET");
  EXPECT_EQ(meeting_url("1", "2"), std::string(meet::kBuiltinMeetBase) + "/?room=1&pass=2");
}

TEST(LinkInbox, AWrittenLinkIsTakenOnceAndJunkStays) {
  TempDir d;
  EnvGuard g{"VN_CONFIG"};
  setenv("VN_CONFIG", (d.path / "cfg").c_str(), 1);
  ASSERT_TRUE(post_to_inbox("  ondara://control/111 222 333\n"));
  // Only the outer white space is cut on writing; the blanks inside the id stay until the link is
  // parsed.
  EXPECT_EQ(base::read_file(inbox_file()).value(), "ondara://control/111 222 333");
  ASSERT_TRUE(post_to_inbox("ondara://setup/ABCDEF"));  // a later link replaces the first
  EXPECT_EQ(take_inbox(), (std::optional<Link>(applink::Setup{"ABCDEF"})));
  EXPECT_FALSE(std::filesystem::exists(inbox_file()));
  EXPECT_EQ(take_inbox(), std::nullopt);
  ASSERT_TRUE(base::write_file_atomic(inbox_file(), "ondara://control/\xff\xfe"));
  EXPECT_EQ(take_inbox(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(inbox_file()));  // not UTF-8: tried again later
  // Readable text that is no link is removed, unlike the undecodable bytes above, so it cannot
  // block the inbox.
  ASSERT_TRUE(base::write_file_atomic(inbox_file(), "no link at all"));
  EXPECT_EQ(take_inbox(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(inbox_file()));
}

TEST(LinkMarker, Table) {
  // Stands in for the program bytes in front of the marker; the marker has to be found from the
  // end.
  std::string body(10000, 'x');
  struct Case {
    std::string content;
    std::optional<EmbeddedSetup> want;
  };
  // The last of several markers wins. White space such as a line end may follow the JSON, but
  // other text may not, and 4100 blanks push the marker out of reach. A code of the wrong type
  // voids the marker, whereas a name of the wrong type only leaves the name empty.
  std::vector<Case> cases = {
      {body + "VNSETUP1:{\"code\":\"AB12CD\"}\r\n", EmbeddedSetup{"AB12CD", ""}},
      {body + "VNSETUP1:{\"code\":\"AAAAAA\"}VNSETUP1:{\"code\":\"BBBBBB\",\"name\":\"Kasse 2\"}",
       EmbeddedSetup{"BBBBBB", "Kasse 2"}},
      {"VNSETUP1:{\"code\":\"AB12CD\"}" + std::string(4100, ' '), std::nullopt},
      {body + "VNSETUP1:{\"code\":\"AB12CD\"}x", std::nullopt},
      {body + "VNSETUP1:{\"code\":12}", std::nullopt},
      {body + "VNSETUP1:{\"code\":\"a.b.c.d\"}", std::nullopt},
      // A code the link grammar would only take after trimming or cutting is not the code.
      {body + "VNSETUP1:{\"code\":\" AB12CD\"}", std::nullopt},
      {body + "VNSETUP1:{\"code\":\"AB12CD/\"}", std::nullopt},
      {body + "VNSETUP1:{\"code\":\"AB12CD?x=1\"}", std::nullopt},
      {body + "VNSETUP1:[1,2]", std::nullopt},
      {body + "VNSETUP1:{\"code\":\"AB12CD\",\"name\":5}", EmbeddedSetup{"AB12CD", ""}},
      {body + "VNSETUP1:{\"code\":\"AB12CD\"", std::nullopt},
      {body, std::nullopt},
  };
  // On failure only the last 60 characters are printed, as the filler would bury the marker.
  for (const auto& c : cases) EXPECT_EQ(setup_from_tail(c.content), c.want) << c.content.substr(c.content.size() > 60 ? c.content.size() - 60 : 0);
}

// Redirects both the user's and the machine's folders, so registration cannot touch the real
// desktop settings. Constructing a second one moves all four variables to new empty folders.
struct Xdg {
  TempDir d;
  EnvGuard g{"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"};
  Xdg() {
    setenv("XDG_DATA_HOME", (d.path / "user-data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (d.path / "user-config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (d.path / "machine-data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (d.path / "machine-config").c_str(), 1);
  }
};

TEST(LinkRegistration, HandlersBecomeTheDefaultAndVantoraOnlyWhenUnclaimed) {
  Xdg x;
  // The list already has an entry, so registration has to merge into it rather than write a new
  // file.
  ASSERT_TRUE(base::write_file_atomic(mimeapps_file(false), "[Default Applications]\ntext/html=firefox.desktop\n",
                                      {.create_parents = true}));
  ASSERT_TRUE(register_schemes("/opt/Ondara/ondara", false));
  EXPECT_EQ(default_handler("ondara", false), "/opt/Ondara/ondara %u");
  EXPECT_EQ(default_handler("vantora", false), "/opt/Ondara/ondara %u");
  std::string list = base::read_file(mimeapps_file(false)).value();
  EXPECT_NE(list.find("text/html=firefox.desktop"), std::string::npos);  // other defaults stay
  auto entry = base::read_file(applications_dir(false) / "ondara-ondara-handler.desktop").value();
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/ondara;\n"), std::string::npos);
  EXPECT_NE(entry.find("Name=URL:Brenvik Remote\n"), std::string::npos);

  // Another program owns vantora machine-wide: only ondara is written.
  Xdg y;
  ASSERT_TRUE(base::write_file_atomic(y.d.path / "machine-data" / "applications" / "other.desktop",
                                      "[Desktop Entry]\nExec=/usr/bin/other %u\n", {.create_parents = true}));
  // The owner of a scheme is found in two steps: this list names other.desktop, and that entry's
  // Exec line gives the command. Both files are therefore needed for vantora to count as claimed.
  ASSERT_TRUE(base::write_file_atomic(mimeapps_file(true), "[Default Applications]\nx-scheme-handler/vantora=other.desktop\n",
                                      {.create_parents = true}));
  ASSERT_TRUE(register_schemes("/opt/Ondara/ondara", true));
  EXPECT_EQ(default_handler("ondara", true), "/opt/Ondara/ondara %u");
  EXPECT_EQ(default_handler("vantora", true), "/usr/bin/other %u");
  ASSERT_TRUE(unregister_schemes(true));
  EXPECT_EQ(default_handler("ondara", true), std::nullopt);
  EXPECT_EQ(default_handler("vantora", true), "/usr/bin/other %u");  // not ours: left alone
}

TEST(LinkRegistration, RemovalTakesWhatRegistrationMade) {
  // A user's home without XDG variables: the entries, their folders and the list go.
  TempDir home;
  EnvGuard g{"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  setenv("HOME", home.path.c_str(), 1);
  ASSERT_TRUE(register_schemes("/opt/Ondara/ondara", false));
  // Proves the entry was there, so that its absence below shows a removal and not a registration
  // that wrote elsewhere.
  ASSERT_TRUE(fs::exists(home.path / ".local" / "share" / "applications" / "ondara-ondara-handler.desktop"));
  ASSERT_TRUE(unregister_schemes(false));
  // Registration created .local itself, so the emptied folders go up to that level.
  EXPECT_FALSE(fs::exists(home.path / ".local"));
  EXPECT_FALSE(fs::exists(home.path / ".config" / "mimeapps.list"));

  // What others keep there stays, with the list's other entries.
  Xdg x;
  ASSERT_TRUE(base::write_file_atomic(applications_dir(true) / "other.desktop", "[Desktop Entry]\n", {.create_parents = true}));
  ASSERT_TRUE(base::write_file_atomic(mimeapps_file(true), "[Default Applications]\ntext/html=firefox.desktop\n",
                                      {.create_parents = true}));
  ASSERT_TRUE(register_schemes("/opt/Ondara/ondara", true));
  ASSERT_TRUE(unregister_schemes(true));
  EXPECT_TRUE(fs::exists(applications_dir(true) / "other.desktop"));
  // The foreign default survives unchanged; of the associations section only the bare heading
  // remains.
  EXPECT_EQ(base::read_file(mimeapps_file(true)).value_or(""),
            "[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\n");
}

TEST(LinkRegistration, APathWithBlanksIsQuoted) {
  std::string t = handler_entry_text("ondara", "/opt/Brenvik Remote/ondara");
  // The %u stays outside the quotes, since the desktop entry format does not allow field codes
  // inside a quoted argument.
  EXPECT_NE(t.find("Exec=\"/opt/Brenvik Remote/ondara\" %u\n"), std::string::npos) << t;
  std::string odd = handler_entry_text("ondara", "/opt/a$b/ondara");
  // The file holds two backslashes before the dollar sign: quoting in Exec needs one, and the
  // string escaping of desktop entries doubles it. The C++ literal doubles them once more.
  EXPECT_NE(odd.find("Exec=\"/opt/a\\\\$b/ondara\" %u\n"), std::string::npos) << odd;
}

}  // namespace
