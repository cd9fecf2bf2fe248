#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;

struct Var {
  const char* name;
  std::string value;
};

// Sets exactly the given variables (all others of the table unset) for one case.
struct Vars {
  testsupport::EnvGuard guard{"ProgramData", "ProgramW6432", "ProgramFiles", "APPDATA", "XDG_CONFIG_HOME",
                              "LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TEMP", "TMP", "TMPDIR", "VN_CONFIG"};
  explicit Vars(const std::vector<Var>& set) {
    for (const auto& v : set) ::setenv(v.name, v.value.c_str(), 1);
  }
};

TEST(KnownFolders, EachFolderWithAndWithoutItsVariables) {
  struct Case {
    std::vector<Var> set;
    fs::path machine, programs;
    std::optional<fs::path> roaming, local;
    fs::path temp;
  } cases[] = {
      {{}, "/var/lib", "/opt", std::nullopt, std::nullopt, "/tmp"},
      {{{"HOME", "/home/u"}}, "/var/lib", "/opt", "/home/u/.config", "/home/u/.local/share", "/tmp"},
      {{{"ProgramData", "/srv/pd"}, {"ProgramFiles", "/srv/pf"}, {"HOME", "/home/u"}},
       "/srv/pd", "/srv/pf", "/home/u/.config", "/home/u/.local/share", "/tmp"},
      // ProgramW6432 wins over ProgramFiles; set but empty still counts.
      {{{"ProgramW6432", "/w64"}, {"ProgramFiles", "/pf"}, {"ProgramData", ""}}, "", "/w64", std::nullopt,
       std::nullopt, "/tmp"},
      // The Windows variables win over XDG, which wins over HOME; a relative XDG path does not count.
      {{{"APPDATA", "/a/roam"}, {"LOCALAPPDATA", "/a/local"}, {"XDG_CONFIG_HOME", "/x/c"}, {"HOME", "/home/u"}},
       "/var/lib", "/opt", "/a/roam", "/a/local", "/tmp"},
      {{{"XDG_CONFIG_HOME", "/x/c"}, {"XDG_DATA_HOME", "rel/d"}, {"HOME", "/home/u"}},
       "/var/lib", "/opt", "/x/c", "/home/u/.local/share", "/tmp"},
      {{{"TMPDIR", "/t3"}, {"TMP", ""}}, "/var/lib", "/opt", std::nullopt, std::nullopt, "/t3"},
      {{{"TEMP", "/t1"}, {"TMP", "/t2"}, {"TMPDIR", "/t3"}}, "/var/lib", "/opt", std::nullopt, std::nullopt, "/t1"},
      // A value that is not UTF-8 counts as not set.
      {{{"ProgramData", "/bad\xff"}, {"HOME", "/home/\xfe"}}, "/var/lib", "/opt", std::nullopt, std::nullopt, "/tmp"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Vars vars(c.set);
    EXPECT_EQ(known_folders::machine_data(), c.machine) << "case " << i;
    EXPECT_EQ(known_folders::programs(), c.programs) << "case " << i;
    EXPECT_EQ(known_folders::roaming_data(), c.roaming) << "case " << i;
    EXPECT_EQ(known_folders::local_data(), c.local) << "case " << i;
    EXPECT_EQ(known_folders::temp(), c.temp) << "case " << i;
  }
}

// The program's own folders stand on the ones above: the user's folder follows XDG_CONFIG_HOME,
// the machine folder and the stand-ins' folder ProgramData, and the configuration folder is the
// machine one exactly when it holds identity.txt.
TEST(KnownFolders, TheProgramsFoldersFollowTheVariables) {
  testsupport::TempDir pd{"od-kf"};
  struct Case {
    std::vector<Var> set;
    bool machine_identity;
    fs::path user, config, machine, own;
  } cases[] = {
      {{{"HOME", "/home/u"}}, false, "/home/u/.config/vantora", "/home/u/.config/vantora", "/var/lib/Ondara",
       "/var/lib/ondara"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/c"}}, false, "/x/c/vantora", "/x/c/vantora", "/var/lib/Ondara",
       "/var/lib/ondara"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/c"}, {"APPDATA", "/a/roam"}}, false, "/a/roam/Ondara",
       "/a/roam/Ondara", "/var/lib/Ondara", "/var/lib/ondara"},
      {{}, false, ".vantora", ".vantora", "/var/lib/Ondara", "/var/lib/ondara"},
      {{{"HOME", "/home/u"}, {"ProgramData", pd.path.string()}}, false, "/home/u/.config/vantora",
       "/home/u/.config/vantora", pd.path / "Ondara", pd.path / "ondara"},
      {{{"HOME", "/home/u"}, {"ProgramData", pd.path.string()}}, true, "/home/u/.config/vantora", pd.path / "Ondara",
       pd.path / "Ondara", pd.path / "ondara"},
      // VN_CONFIG wins over both; blank does not count.
      {{{"HOME", "/home/u"}, {"ProgramData", pd.path.string()}, {"VN_CONFIG", "/v"}}, true, "/home/u/.config/vantora",
       "/v", pd.path / "Ondara", pd.path / "ondara"},
      {{{"HOME", "/home/u"}, {"VN_CONFIG", "  "}}, false, "/home/u/.config/vantora", "/home/u/.config/vantora",
       "/var/lib/Ondara", "/var/lib/ondara"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::error_code ec;
    fs::remove_all(pd.path / "Ondara", ec);
    if (c.machine_identity) {
      fs::create_directories(pd.path / "Ondara");
      std::ofstream(pd.path / "Ondara" / "identity.txt") << "x";
    }
    Vars vars(c.set);
    EXPECT_EQ(known_folders::user_config_dir(), c.user) << "case " << i;
    EXPECT_EQ(known_folders::config_dir(), c.config) << "case " << i;
    EXPECT_EQ(known_folders::machine_config_dir(), c.machine) << "case " << i;
    EXPECT_EQ(known_folders::machine_or_config_dir(), c.machine) << "case " << i;
    EXPECT_EQ(known_folders::machine_program_data(), c.own) << "case " << i;
  }
}

}  // namespace
