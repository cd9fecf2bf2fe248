#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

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
                              "LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TEMP", "TMP", "TMPDIR"};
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

}  // namespace
