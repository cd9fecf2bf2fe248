// The web-view library's write-out: a copy is loaded only when it holds exactly the
// carried bytes, the folder is private and the user's own, the temporary file
// cannot be redirected, the plain name is taken only from the program's folder,
// and concurrent callers share one attempt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/webpanel_loader.hpp"
#include "base/files.hpp"
#include "tests/support/env.hpp"
#include "webview/blob/od_webview_blob.hpp"

namespace {

namespace fs = std::filesystem;
using webview2_loader::Inputs;

struct Loader : ::testing::Test {
  testsupport::TempDir tmp{"od-wvload"};
  fs::path local = tmp.path / "local";
  fs::path folder = local / "Ondara" / "webview2";
  std::span<const unsigned char> carried = webview_blob::bytes();
  std::string name = webview2_loader::copy_name(carried.size());

  Inputs inputs() const {
    Inputs in;
    in.localappdata = local.string();
    in.bytes = carried;
    in.program_dir = tmp.path / "program";
    in.pid = 4242;
    return in;
  }
  std::string copy() const { return base::read_file(folder / name, 64u << 20).value_or(""); }
  std::string carried_text() const { return std::string(reinterpret_cast<const char*>(carried.data()), carried.size()); }
  static ino_t inode(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(Loader, WritesAPrivateCopyOnceAndLoadsIt) {
  ASSERT_GT(carried.size(), 1000u);
  auto a = webview2_loader::load(inputs());
  ASSERT_TRUE(a.module) << "the carried library does not load";
  EXPECT_TRUE(a.wrote);
  EXPECT_EQ(a.module->path, (folder / name).string());
  ASSERT_NE(a.module->api, nullptr);
  EXPECT_EQ(a.module->api->abi, OD_WEBVIEW_ABI);
  EXPECT_EQ(copy(), carried_text());
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(folder / name), 0600u);
  EXPECT_FALSE(fs::exists(folder / webview2_loader::temp_name(carried.size(), 4242)));

  // A valid copy from an earlier run is loaded as it is.
  ino_t before = inode(folder / name);
  auto again = webview2_loader::load(inputs());
  ASSERT_TRUE(again.module);
  EXPECT_FALSE(again.wrote);
  EXPECT_EQ(inode(folder / name), before);
}

TEST_F(Loader, ReplacesACopyThatDiffers) {
  fs::create_directories(folder);
  std::string damaged = carried_text();
  damaged[damaged.size() / 2] ^= 0x55;  // same length, other bytes
  for (const std::string& planted : {damaged, std::string("short")}) {
    // A new file: the loaded copy must never change under the process that mapped it.
    fs::remove(folder / name);
    std::ofstream(folder / name, std::ios::binary) << planted;
    auto a = webview2_loader::load(inputs());
    EXPECT_TRUE(a.wrote);
    EXPECT_TRUE(a.module);
    EXPECT_EQ(copy(), carried_text());
  }
  // A link planted at the final name is replaced, not followed.
  fs::remove(folder / name);
  std::ofstream(tmp.path / "victim") << "keep";
  fs::create_symlink(tmp.path / "victim", folder / name);
  auto a = webview2_loader::load(inputs());
  EXPECT_TRUE(a.module);
  EXPECT_FALSE(fs::is_symlink(folder / name));
  EXPECT_EQ(base::read_file(tmp.path / "victim", 100).value_or(""), "keep");
}

TEST_F(Loader, TheTemporaryFileCannotBeRedirected) {
  fs::create_directories(folder);
  std::ofstream(tmp.path / "victim") << "keep";
  fs::create_symlink(tmp.path / "victim", folder / webview2_loader::temp_name(carried.size(), 4242));
  auto a = webview2_loader::load(inputs());
  EXPECT_TRUE(a.module);
  EXPECT_EQ(base::read_file(tmp.path / "victim", 100).value_or(""), "keep");
  EXPECT_EQ(copy(), carried_text());
}

TEST_F(Loader, FolderRootsInOrder) {
  struct Case {
    std::optional<std::string> local, xdg, home;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"/l", "/x", "/h", "/l/Ondara"},
      {std::nullopt, "/x", "/h", "/x/Ondara"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share/Ondara"},
      {"", "relative", "/h", "/h/.local/share/Ondara"},  // only absolute roots count
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"rel", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    Inputs in;
    in.localappdata = c.local, in.xdg_data_home = c.xdg, in.home = c.home;
    auto f = webview2_loader::ondara_folder(in);
    EXPECT_EQ(f ? std::optional<std::string>(f->string()) : std::nullopt, c.folder);
  }

  // LOCALAPPDATA unset: the copy goes below XDG_DATA_HOME.
  Inputs in = inputs();
  in.localappdata.reset();
  in.xdg_data_home = (tmp.path / "xdg").string();
  auto a = webview2_loader::load(in);
  EXPECT_TRUE(a.module);
  EXPECT_TRUE(fs::exists(tmp.path / "xdg" / "Ondara" / "webview2" / name));
}

TEST_F(Loader, ABlockedFolderLeavesOnlyTheProgramsOwnCopy) {
  fs::create_directories(local / "Ondara");
  std::ofstream(local / "Ondara" / "webview2") << "not a folder";
  const fs::path plain = tmp.path / "program" / webview2_loader::kPlainName;

  auto a = webview2_loader::load(inputs());
  EXPECT_FALSE(a.module);
  EXPECT_EQ(a.candidates, std::vector<std::string>{plain.string()});

  fs::create_directories(plain.parent_path());
  std::ofstream(plain, std::ios::binary) << carried_text();
  a = webview2_loader::load(inputs());
  ASSERT_TRUE(a.module);
  EXPECT_EQ(a.module->path, plain.string());

  // Without a program folder no bare name is handed to the library search.
  Inputs none = inputs();
  none.program_dir.clear();
  EXPECT_TRUE(webview2_loader::load(none).candidates.empty());
}

TEST_F(Loader, AFolderThatIsNotOursIsNotUsed) {
  // A link where the folder belongs.
  fs::create_directories(local / "Ondara");
  fs::create_directories(tmp.path / "elsewhere");
  fs::create_directory_symlink(tmp.path / "elsewhere", folder);
  auto a = webview2_loader::load(inputs());
  EXPECT_FALSE(a.module);
  EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));
  fs::remove(folder);

  // A folder open to others is made private.
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  EXPECT_TRUE(webview2_loader::load(inputs()).module);
  EXPECT_EQ(mode(folder), 0700u);

  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to set up";
  fs::remove_all(folder);
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  a = webview2_loader::load(inputs());
  EXPECT_FALSE(a.module);
  EXPECT_FALSE(fs::exists(folder / name));
}

TEST_F(Loader, BytesThatAreNoLibraryLoadNothing) {
  static const unsigned char junk[] = "this is no shared object";
  Inputs in = inputs();
  in.bytes = std::span<const unsigned char>(junk, sizeof junk);
  auto a = webview2_loader::load(in);
  EXPECT_FALSE(a.module);
  EXPECT_EQ(a.candidates.size(), 2u);
}

TEST_F(Loader, ManyThreadsShareOneAttempt) {
  webview2_loader::Loader loader([this] { return inputs(); });
  std::vector<const webview2_loader::Module*> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = loader.ensure_loaded(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loader.attempts(), 1);
  ASSERT_NE(seen[0], nullptr);
  for (auto* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_TRUE(loader.attempt().wrote);
  // A later call neither writes nor loads again.
  fs::remove(folder / name);
  EXPECT_EQ(loader.ensure_loaded(), seen[0]);
  EXPECT_EQ(loader.attempts(), 1);
  EXPECT_FALSE(fs::exists(folder / name));
}

}  // namespace
