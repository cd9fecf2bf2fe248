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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, WriteIntoMissingFolderFailsUnlessAsked) {
  TempDir d;
  auto p = d.path / "a" / "b" / "x.txt";
  EXPECT_FALSE(base::write_file_atomic(p, "x"));
  EXPECT_TRUE(base::write_file_atomic(p, "x", {.create_parents = true}));
}

TEST(Files, ReadRefusesMissingOversizedAndFolders) {
  TempDir d;
  EXPECT_FALSE(base::read_file(d.path / "none"));
  EXPECT_FALSE(base::read_file(d.path));
  ASSERT_TRUE(base::write_file_atomic(d.path / "big", std::string(100, 'x')));
  EXPECT_FALSE(base::read_file(d.path / "big", 99));
  EXPECT_TRUE(base::read_file(d.path / "big", 100));
}

TEST(Files, AppendNeverTruncates) {
  TempDir d;
  auto p = d.path / "log";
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
