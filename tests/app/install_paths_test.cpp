/*
 * Checks where the program is installed, where its shortcuts go and what a shortcut file contains.
 * The paths come from environment variables, which are shared by the whole process, so tests that
 * change them hold an EnvGuard. Within a test the variables build on one another, so the order of
 * the setenv calls matters. The shortcut tests read the written Exec line back with parse_exec and
 * compare arguments rather than escaped text.
 */
#include "app/install_paths.hpp"

#include <gtest/gtest.h>

#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;

// Variables are added without clearing the earlier ones, so each step shows which one wins:
// ProgramW6432 over ProgramFiles, and PUBLIC over HOME. With neither program variable the base is
// /opt.
TEST(InstallPaths, FromEnvironment) {
  apptest::EnvGuard env{"ProgramW6432", "ProgramFiles", "PUBLIC", "HOME"};
  EXPECT_EQ(main::installed_exe_path(), fs::path("/opt/Ondara/ondara"));
  setenv("ProgramFiles", "/d/apps", 1);
  EXPECT_EQ(main::install_dir(), fs::path("/d/apps/Ondara"));
  setenv("ProgramW6432", "/w64", 1);
  EXPECT_EQ(main::install_dir(), fs::path("/w64/Ondara"));
  // The byte 0xff never occurs in UTF-8, so this value is skipped and the ProgramFiles value set
  // earlier applies again.
  setenv("ProgramW6432", "/bad\xff", 1);
  EXPECT_EQ(main::install_dir(), fs::path("/d/apps/Ondara")) << "not Unicode counts as unset";

  EXPECT_EQ(main::start_menu_shortcut_path().filename(), "Brenvik Remote.desktop");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(main::desktop_shortcut_path(), fs::path("/home/u/Desktop/Brenvik Remote.desktop"));
  setenv("PUBLIC", "/pub", 1);
  EXPECT_EQ(main::desktop_shortcut_path(), fs::path("/pub/Desktop/Brenvik Remote.desktop"));
  auto old = main::old_shortcut_paths();
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[0], main::start_menu_dir() / "Ondara.desktop");
  EXPECT_EQ(old[1], fs::path("/pub/Desktop/Ondara.desktop"));
}

TEST(InstallPaths, InstalledCopy) {
  apptest::EnvGuard env{"ProgramW6432", "ProgramFiles"};
  apptest::TempDir d;
  setenv("ProgramFiles", d.path.c_str(), 1);
  EXPECT_FALSE(main::is_installed());
  fs::create_directories(main::install_dir());
  // The content does not matter: one byte at the expected path is enough for is_installed to turn
  // true.
  ASSERT_TRUE(base::write_file_atomic(main::installed_exe_path(), "x"));
  EXPECT_TRUE(main::is_installed());
  EXPECT_FALSE(main::runs_installed_copy()) << "the test binary is a copy elsewhere";
  // Pointing the install folder at the running program's own folder makes it the installed copy
  // only when the names match exactly.
  EXPECT_FALSE(main::same_path("/opt/Ondara/ondara", "/opt/ondara/ondara"));
  // A trailing slash gives the path an empty last element, so the two differ.
  EXPECT_FALSE(main::same_path("/opt/Ondara/ondara", "/opt/Ondara/ondara/"));
  EXPECT_TRUE(main::same_path("/opt/Ondara/ondara", "/opt/Ondara/ondara"));
}

// Undoes the desktop entry string escapes and Exec quoting, as a launcher would.
std::vector<std::string> parse_exec(std::string_view value) {
  // Two layers of escaping are undone in the reverse order of writing, so the passes cannot be
  // merged. In the file a dollar sign stands as two backslashes and "$"; this pass leaves one
  // backslash and "$", and the second pass leaves "$".
  std::string unesc;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      unesc += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      unesc += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  // in_arg is kept apart from cur so that an empty pair of quotes still yields an empty argument,
  // while repeated blanks yield none.
  bool quoted = false, in_arg = false;
  for (size_t i = 0; i < unesc.size(); ++i) {
    char c = unesc[i];
    if (quoted) {
      if (c == '\\' && i + 1 < unesc.size()) {
        cur += unesc[++i];
      } else if (c == '"') {
        quoted = false;
      } else if (c == '%' && i + 1 < unesc.size() && unesc[i + 1] == '%') {
        // Inside quotes a doubled percent sign stands for one, so "%%u" reads back as the plain
        // text "%u" and not as a field code.
        cur += '%';
        ++i;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = in_arg = true;
    } else if (c == ' ') {
      if (in_arg) args.push_back(cur), cur.clear(), in_arg = false;
    } else {
      cur += c, in_arg = true;
    }
  }
  // The last argument has no blank after it to trigger the push in the loop.
  if (in_arg) args.push_back(cur);
  return args;
}

TEST(Shortcuts, ExecLineRoundTripsHostileArguments) {
  const std::vector<std::string> args = {"--open", "a b", "$(rm -rf ~)", "`id`", "back\\slash", "quo\"te",
                                         "100%", "%u", "semi;colon", "Grüße"};
  main::DesktopEntry e{"Brenvik Remote", "Fernwartung", "/opt/My Apps/Ondara/ondara", args, "/opt/x/icon.png"};
  auto text = main::desktop_entry_text(e);
  ASSERT_TRUE(text) << text.error().text();
  // The leading line break ties the match to the start of a line. It is part of the six characters
  // skipped below, and the search for the end starts one past it so as not to find it again.
  auto pos = text->find("\nExec=");
  ASSERT_NE(pos, std::string::npos);
  auto end = text->find('\n', pos + 1);
  auto got = parse_exec(std::string_view(*text).substr(pos + 6, end - pos - 6));
  // The program path is the first word of an Exec line, so it precedes the arguments.
  std::vector<std::string> want = {e.exec.string()};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(got, want);
  // The C++ literal is two backslashes and a dollar sign, so the sign sits 2 past the match.
  // Equality means the first "$" after Exec= carries both backslashes.
  EXPECT_EQ(text->find('$', pos), text->find("\\\\$", pos) + 2) << "every $ is escaped";
}

TEST(Shortcuts, RefusesWhatCannotBeCarriedAndWritesAtomically) {
  main::DesktopEntry bad{"N", "", "/opt/x", {"line\nbreak"}, {}};
  EXPECT_FALSE(main::desktop_entry_text(bad));
  bad.args = {"\xff"};
  EXPECT_FALSE(main::desktop_entry_text(bad));
  // A line break in the name is accepted, unlike one in an argument, but must not come out as a
  // real line break.
  main::DesktopEntry name_nl{"Zeile\nName=Evil", "", "/opt/x", {}, {}};
  auto t = main::desktop_entry_text(name_nl);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->find("\nName=Evil"), std::string::npos) << "a line break in a text cannot start a new key";

  apptest::TempDir d;
  auto path = d.path / "Brenvik Remote.desktop";
  ASSERT_TRUE(main::write_shortcut(path, {"Brenvik Remote", "", "/opt/Ondara/ondara", {}, {}}));
  auto body = base::read_file(path).value();
  // rfind with position 0 can only match at the start, so this tests the prefix.
  EXPECT_EQ(body.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(body.find("Exec=\"/opt/Ondara/ondara\"\n"), std::string::npos);
  // bad still holds the argument that is not UTF-8, so the write is refused before the existing
  // file is touched.
  EXPECT_FALSE(main::write_shortcut(path, bad));
  EXPECT_EQ(base::read_file(path).value(), body) << "a refused entry leaves the old file";
}

}  // namespace
