/*
 * Checks the file helpers against a real temporary folder: atomic writes and copies replace the
 * target whole or leave it alone, and reads report failure instead of returning partial data.
 * Permissions are read back with stat, and leftover temporaries are found by counting the folder's
 * entries.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  TempDir d;
  auto p = d.path / "state.json";
  ASSERT_TRUE(base::write_file_atomic(p, "one"));
  ASSERT_TRUE(base::write_file_atomic(p, "two", {.mode = fs::perms::owner_read | fs::perms::owner_write}));
  EXPECT_EQ(base::read_file(p).value(), "two");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask drops the file type bits, leaving 0600: the mode given with the second write applies
  // although the file already existed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, WriteIntoMissingFolderFailsUnlessAsked) {
  TempDir d;
  auto p = d.path / "a" / "b" / "x.txt";
  // The plain write has to come first; once the other call has created a/b, it would succeed.
  EXPECT_FALSE(base::write_file_atomic(p, "x"));
  EXPECT_TRUE(base::write_file_atomic(p, "x", {.create_parents = true}));
}

TEST(Files, ReadRefusesMissingOversizedAndFolders) {
  TempDir d;
  EXPECT_FALSE(base::read_file(d.path / "none"));
  EXPECT_FALSE(base::read_file(d.path));
  ASSERT_TRUE(base::write_file_atomic(d.path / "big", std::string(100, 'x')));
  // The limit is inclusive: 100 bytes are refused at 99 and read at 100.
  EXPECT_FALSE(base::read_file(d.path / "big", 99));
  EXPECT_TRUE(base::read_file(d.path / "big", 100));
}

// Larger than one copy chunk and not a multiple of it, so the last partial chunk counts.
TEST(Files, CopyIsWholeAtomicAndLeavesTheTargetOnFailure) {
  TempDir d;
  // 3 MiB plus 12345 bytes, 3158073 in all.
  std::string big((3u << 20) + 12345, '\0');
  // The varied contents make a skipped, repeated or swapped chunk show up in the comparison, which
  // a constant fill would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  ASSERT_TRUE(base::write_file_atomic(d.path / "from", big));
  ASSERT_TRUE(base::write_file_atomic(d.path / "to", "old"));
  ASSERT_TRUE(base::copy_file_atomic(d.path / "from", d.path / "to", {.mode = fs::perms::owner_all}));
  EXPECT_EQ(base::read_file(d.path / "to").value(), big);
  struct stat st {};
  ASSERT_EQ(stat((d.path / "to").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A missing source or a folder as source: the target stays as it was, no temporary left.
  ASSERT_TRUE(base::write_file_atomic(d.path / "to", "kept"));
  // Both failing copies aim at the existing target, so the checks below cover it after each kind
  // of bad source.
  EXPECT_FALSE(base::copy_file_atomic(d.path / "none", d.path / "to"));
  EXPECT_FALSE(base::copy_file_atomic(d.path, d.path / "to"));
  EXPECT_EQ(base::read_file(d.path / "to").value(), "kept");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d.path)) ++entries;
  // Just "from" and "to"; a third entry would be a temporary left by one of the copies.
  EXPECT_EQ(entries, 2);
}

TEST(Files, TailIsTheLastBytesOrTheWholeSmallFile) {
  TempDir d;
  ASSERT_TRUE(base::write_file_atomic(d.path / "f", "0123456789"));
  struct Case {
    uint64_t max;
    const char* want;
  };
  // A limit of 0 gives an empty string, which is still a success; a failed read would show as "?"
  // through value_or.
  for (const Case& c : {Case{4, "6789"}, Case{10, "0123456789"}, Case{4096, "0123456789"}, Case{0, ""}})
    EXPECT_EQ(base::read_file_tail(d.path / "f", c.max).value_or("?"), c.want) << c.max;
  ASSERT_TRUE(base::write_file_atomic(d.path / "empty", ""));
  EXPECT_EQ(base::read_file_tail(d.path / "empty", 16).value_or("?"), "");
  EXPECT_FALSE(base::read_file_tail(d.path / "none", 16));
  EXPECT_FALSE(base::read_file_tail(d.path, 16));
}

TEST(Files, AppendNeverTruncates) {
  TempDir d;
  auto p = d.path / "log";
  // The first append also creates the file, but as the last check shows, a missing folder is not
  // created.
  ASSERT_TRUE(base::append_file(p, "a\n"));
  ASSERT_TRUE(base::append_file(p, "b\n"));
  EXPECT_EQ(base::read_file(p).value(), "a\nb\n");
  EXPECT_FALSE(base::append_file(d.path / "missing" / "log", "x"));
}

TEST(Files, Trim) {
  EXPECT_EQ(base::trim("  a b \r\n"), "a b");
  EXPECT_EQ(base::trim("   "), "");
}

}  // namespace
