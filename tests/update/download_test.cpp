/*
 * Takes an update package through check, storing, recheck and cleanup, using a 64-byte fake
 * program and temporary folders, with no download. Release records are built from a body and a
 * size, so that a test can make one field wrong and leave the rest right. The store and cleanup
 * tests then judge what is on disk: names, modes, link or real folder. Both steps get the same
 * three values: program path, temporary folder and a flag that allows that folder.
 */
#include "update/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.hpp"
#include "security/relay_keys.hpp"
#include "tests/security/signing.hpp"
#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;
using update::ReleaseInfo;

// The literal is split after \x7f because E is a hex digit and would otherwise be read into the
// escape. 4 + 60 bytes give the 64 that the size error quotes.
const std::string kElf = std::string("\x7f" "ELF", 4) + std::string(60, '\2');

ReleaseInfo release_for(const std::string& body, uint64_t size) {
  return {"0.43.0", "http://127.0.0.1:1/never", update::sha256_hex(body), size, "", ""};
}

void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
std::vector<std::string> names_in(const fs::path& d) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A body of "\x7f" with size 1234 breaks two rules and must report the first. Size 0 in the record
// means that no size is compared. The 65-byte case takes its hash from the long body, so that the
// size alone refuses it.
TEST(PackageCheck, OrderAndTexts) {
  struct Case {
    std::string body;
    uint64_t size;
    std::string hash_of;  // what the record's hash is taken from
    std::string error;    // empty: accepted
  } cases[] = {
      {kElf, 0, kElf, ""},
      {kElf, kElf.size(), kElf, ""},
      {"PK\3\4zipzip", 0, "PK\3\4zipzip", "kein Windows-Paket - Update abgebrochen"},
      {"\x7f", 1234, "\x7f", "kein Windows-Paket - Update abgebrochen"},  // magic before size
      {kElf + "x", kElf.size(), kElf + "x", "Groesse passt nicht (65 statt 64)"},
      {kElf, kElf.size(), kElf + "y", "Pruefsumme falsch"},
  };
  for (const auto& c : cases) {
    ReleaseInfo r = release_for(c.hash_of, c.size);
    auto st = update::check_package(r, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // A fixed digest is needed here: the cases above take their hashes from the same function and
  // would pass even if it were wrong.
  EXPECT_EQ(update::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PackageCheck, SignatureComesBeforeAnyDownload) {
  testsupport::TempDir dir("od-upd");
  ReleaseInfo r = release_for(kElf, 0);  // unsigned, and its address would not answer
  auto res = update::download_package(r, {dir.path / "ondara", dir.path, true});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "update feed is not signed - update refused");
  EXPECT_TRUE(names_in(dir.path).empty());
}

// The stale file has the package's own name, so storing must replace its content and still end
// with mode 0600. The recheck reads the file from disk again, which is how the one added byte is
// noticed.
TEST(PackageStore, ProgramFolderFirstOwnerOnly) {
  testsupport::TempDir dir("od-upd");
  fs::create_directories(dir.path / "bin");
  write(dir.path / "bin" / "ondara-update-0.43.0.exe", "stale");
  auto f = update::store_package(release_for(kElf, 0), kElf, {dir.path / "bin" / "ondara", dir.path / "tmp", true});
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(*f, dir.path / "bin" / "ondara-update-0.43.0.exe");
  EXPECT_EQ(*base::read_file(*f), kElf);
  EXPECT_EQ(mode_of(*f), 0600u);
  EXPECT_FALSE(fs::exists(dir.path / "tmp"));
  EXPECT_TRUE(update::recheck_stored_package(release_for(kElf, 0), *f));
  write(*f, kElf + "z");  // changed after the check
  EXPECT_EQ(update::recheck_stored_package(release_for(kElf, 0), *f).error().text(), "Pruefsumme falsch");
}

TEST(PackageStore, UnwritableProgramFolderUsesAPrivateTempFolder) {
  testsupport::TempDir dir("od-upd");
  fs::path bin = dir.path / "bin", tmp = dir.path / "tmp", elsewhere = dir.path / "elsewhere";
  // The program's folder cannot take the package (a missing folder: root writes into any mode).
  fs::create_directories(tmp);
  fs::create_directories(elsewhere);
  update::PackagePlace place{bin / "ondara", tmp, true};
  ReleaseInfo r = release_for(kElf, 0);

  // A link planted where the folder belongs is replaced, its target left alone.
  fs::create_directory_symlink(elsewhere, tmp / "vantora-update");
  auto f = update::store_package(r, kElf, place);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(*f, tmp / "vantora-update" / "ondara-update-0.43.0.exe");
  EXPECT_FALSE(fs::is_symlink(tmp / "vantora-update"));
  EXPECT_EQ(mode_of(tmp / "vantora-update"), 0700u);
  EXPECT_TRUE(names_in(elsewhere).empty());

  // A folder others may write into is made afresh.
  ::chmod((tmp / "vantora-update").c_str(), 0777);
  // This file tells a new folder from one that merely had its mode corrected: it has to be gone
  // afterwards.
  write(tmp / "vantora-update" / "planted", "x");
  ASSERT_TRUE(update::store_package(r, kElf, place));
  EXPECT_EQ(mode_of(tmp / "vantora-update"), 0700u);
  EXPECT_EQ(names_in(tmp / "vantora-update"), std::vector<std::string>{"ondara-update-0.43.0.exe"});

  // The service never falls back to a temporary folder.
  place.allow_temp = false;
  // The private folder from the step above is still there and usable, so it is the flag that keeps
  // it from being used.
  EXPECT_FALSE(update::store_package(r, kElf, place));
}

TEST(PackageStore, VersionMustBeAPlainNamePart) {
  for (const char* v : {"../../x", "a/b", ".hidden", "", "1 2"}) EXPECT_FALSE(update::package_name(v)) << v;
  EXPECT_EQ(*update::package_name("1.2.3-rc1"), "ondara-update-1.2.3-rc1.exe");
}

// ondara.new must match as a whole, so ondara.newer stays; ondara.old is a prefix, so
// ondara.old-17-0 and ondara.older go. ONDARA-UPDATE-1.0.EXE goes despite its capitals,
// vantora-x.txt stays for its ending. Folders and links with a matching name stay.
TEST(Leftovers, OnlyLeftoverFilesGo) {
  testsupport::TempDir dir("od-upd");
  fs::path bin = dir.path / "bin", tmp = dir.path / "tmp";
  fs::create_directories(bin / "ondara.old");  // a folder named like a leftover
  fs::create_directories(tmp);
  for (const char* n : {"ondara", "ondara.new", "ondara.newer", "ondara.ne", "ondara.old-17-0", "ondara.older",
                        "ONDARA-UPDATE-1.0.EXE", "vantora-x.exe", "vantora-x.txt", "notes.txt", "od-tunnel"})
    write(bin / n, "x");
  write(dir.path / "outside", "keep");
  fs::create_symlink(dir.path / "outside", bin / "ondara.old-link");
  fs::create_directory(tmp / "vantora-update");
  ::chmod((tmp / "vantora-update").c_str(), 0700);
  write(tmp / "vantora-update" / "ondara-update-0.43.0.exe", "x");

  update::remove_leftovers({bin / "ondara", tmp, true});
  EXPECT_EQ(names_in(bin), (std::vector<std::string>{"notes.txt", "od-tunnel", "ondara", "ondara.ne", "ondara.newer",
                                                     "ondara.old", "ondara.old-link", "vantora-x.txt"}));
  // names_in would throw on a missing folder, so this also shows that the private folder is
  // emptied but kept.
  EXPECT_TRUE(names_in(tmp / "vantora-update").empty());
  EXPECT_EQ(*base::read_file(dir.path / "outside"), "keep");
}

}  // namespace
