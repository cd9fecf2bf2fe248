/*
 * Runs the command host's file operations (list, read, write) on throwaway folders and compares
 * the answers with literal text, so a change of wording, spacing or byte count fails here.
 * Successful answers are checked through text, refusals through error or ok. The last test points
 * two environment variables at temporary folders, fills them with protected names, and reaches
 * those names directly, through links and through "..", expecting the same refusal by each route.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "assist/aihost.hpp"
#include "assist/aihost_files.hpp"
#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::EnvGuard;
using testsupport::TempDir;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are on disk before the next call. The parent folder must already exist: a failed open is not
// reported.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Files come first by ascending size, equal sizes by name (a9 before c9), then folders by name.
// The link to zdir counts as a file of size 0 and is not followed. Sizes are right-aligned to 12
// columns. Creation order differs from the expected order, so unsorted output would fail.
TEST(AiHostFiles, ListDirOrderAndTruncation) {
  TempDir tmp("od-aihost");
  put(tmp.path / "b10", std::string(10, 'x'));
  put(tmp.path / "a9", std::string(9, 'x'));
  put(tmp.path / "c9", std::string(9, 'x'));
  fs::create_directory(tmp.path / "zdir");
  fs::create_directory(tmp.path / "Adir");
  fs::create_directory_symlink(tmp.path / "zdir", tmp.path / "link");
  auto a = aihost::list_dir(tmp.path.string());
  ASSERT_TRUE(a.ok) << a.error;
  std::string p = tmp.path.string();
  EXPECT_EQ(a.text, p + " (6 entries)\n" +
                        "           0  link\n"
                        "           9  a9\n"
                        "           9  c9\n"
                        "          10  b10\n"
                        "[DIR]  Adir\n"
                        "[DIR]  zdir");

  // The limit is inclusive: 500 entries give no note, and the 501st adds it while the heading
  // still says 500, the number shown rather than the number present.
  TempDir big("od-aihost");
  for (int i = 0; i < 500; ++i) put(big.path / ("f" + std::to_string(i)), "");
  auto full = aihost::list_dir(big.path.string());
  EXPECT_TRUE(full.text.starts_with(big.path.string() + " (500 entries)\n"));
  EXPECT_EQ(full.text.find("only the first"), std::string::npos);
  put(big.path / "f500", "");
  auto cut = aihost::list_dir(big.path.string());
  EXPECT_TRUE(cut.text.starts_with(big.path.string() + " (500 entries)\n"));
  EXPECT_TRUE(cut.text.ends_with("\n… only the first 500 entries"));

  auto missing = aihost::list_dir((tmp.path / "nope").string());
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.error.starts_with((tmp.path / "nope").string() + ": ")) << missing.error;
}

TEST(AiHostFiles, ReadFileForms) {
  using namespace std::string_literals;
  TempDir tmp("od-aihost");
  auto f = [&](const char* n) { return (tmp.path / n).string(); };
  put(f("empty"), "");
  put(f("text"), "grün\n");
  // The s suffix keeps the embedded zeros. The eight bytes are the two-byte mark and three 16-bit
  // units: h, U+0000 and i. The heading counts the bytes on disk, not the decoded text.
  put(f("utf16"), "\xFF\xFEh\0\0\0i\0"s);                  // zero bytes, but UTF-16
  put(f("bin"), "\xFE\xFFh\0"s);                          // another mark is not recognised
  put(f("late-zero"), std::string(5000, 'a') + '\0');     // past the binary test's 4096 bytes
  put(f("long"), std::string(70000, 'b'));
  EXPECT_EQ(aihost::read_file(f("empty")).text, f("empty") + " (0 bytes)\n");
  // Six bytes for five characters, because ü takes two in UTF-8.
  EXPECT_EQ(aihost::read_file(f("text")).text, f("text") + " (6 bytes)\ngrün\n");
  EXPECT_EQ(aihost::read_file(f("utf16")).text, f("utf16") + " (8 bytes)\nh\0i"s);
  EXPECT_EQ(aihost::read_file(f("bin")).text, f("bin") + ": binary file, 4 bytes - not shown");
  EXPECT_TRUE(aihost::read_file(f("late-zero")).text.starts_with(f("late-zero") + " (5001 bytes)\naaa"));
  // The note about the size comes before the cut, so the cut mark wins on a long file.
  auto longer = aihost::read_file(f("long"));
  EXPECT_TRUE(longer.text.starts_with(f("long") + " (70000 bytes)\nbbb"));
  EXPECT_TRUE(longer.text.ends_with("b\n… (cut)"));
  // The heading counts towards the limit and the cut mark does not, so the whole answer is exactly
  // the limit plus the mark.
  EXPECT_EQ(longer.text.size(), aihost::kAnswerTextBytes + std::string("\n… (cut)").size());
  auto missing = aihost::read_file(f("nope"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, f("nope") + ": No such file or directory");
}

TEST(AiHostFiles, WriteFileLimitsAndMissingFolder) {
  TempDir tmp("od-aihost");
  auto p = (tmp.path / "w.txt").string();
  auto ok = aihost::write_file(p, std::string(aihost::kMaxWriteBytes, 'x'));
  EXPECT_EQ(ok.text, "written: " + p + " (204800 bytes)");
  EXPECT_EQ(fs::file_size(p), aihost::kMaxWriteBytes);
  // One byte over the limit. The size has to be checked before the file is opened for writing, or
  // the earlier content would be truncated; the file size below shows it is intact.
  auto big = aihost::write_file(p, std::string(aihost::kMaxWriteBytes + 1, 'x'));
  EXPECT_EQ(big.error, "content too large (204801 bytes, max 204800)");
  EXPECT_EQ(fs::file_size(p), aihost::kMaxWriteBytes);
  auto deep = tmp.path / "no" / "such";
  auto nodir = aihost::write_file((deep / "f").string(), "x");
  // The message names the parent folder, not the file, and no part of the missing folder chain is
  // created.
  EXPECT_EQ(nodir.error, "folder does not exist: " + deep.string());
  EXPECT_FALSE(fs::exists(tmp.path / "no"));
  EXPECT_EQ(aihost::write_file(" ", "x").error, "path missing");
}

TEST(AiHostFiles, SecretsRefusedAlsoThroughLinksAndDotDot) {
  TempDir cfg("od-aihost-cfg"), tun("od-aihost-tun"), other("od-aihost");
  EnvGuard env({"VN_CONFIG", "OD_TUNNEL_DIR"});
  setenv("VN_CONFIG", cfg.path.c_str(), 1);
  setenv("OD_TUNNEL_DIR", tun.path.c_str(), 1);
  put(cfg.path / "identity.txt", "secret-id");
  put(cfg.path / "account.json", "{}");
  put(cfg.path / "protect-user.key", "k");
  fs::create_directory(cfg.path / "svc-private");
  put(cfg.path / "svc-private" / "x", "s");
  put(tun.path / "device.key", "dk");
  put(cfg.path / "settings.json", "{}");
  fs::create_symlink(cfg.path / "identity.txt", other.path / "innocent.txt");
  fs::create_directory_symlink(cfg.path, other.path / "cfglink");
  // Gives the ".." path below a real folder to climb out of.
  fs::create_directory(other.path / "sub");

  const std::string refused = ": protected file of the program - request refused";
  // The paths cover protected files, a protected folder and its content, a link to a file, and a
  // link to the folder above. The error repeats the path as requested, not the resolved target.
  for (std::string p : {(cfg.path / "identity.txt").string(), (cfg.path / "account.json").string(),
                        (cfg.path / "protect-user.key").string(), (cfg.path / "svc-private").string(),
                        (cfg.path / "svc-private" / "x").string(), (tun.path / "device.key").string(),
                        (other.path / "innocent.txt").string(), (other.path / "cfglink" / "account.json").string(),
                        (other.path / "sub" / ".." / "cfglink" / "identity.txt").string()}) {
    auto r = aihost::read_file(p);
    EXPECT_EQ(r.error, p + refused) << p;
    EXPECT_EQ(aihost::write_file(p, "x").error, p + refused) << p;
  }
  EXPECT_EQ(aihost::list_dir((other.path / "cfglink" / "svc-private").string()).error,
            (other.path / "cfglink" / "svc-private").string() + refused);
  // The secret is unchanged; an ordinary file of the same folder is served.
  std::ifstream in(cfg.path / "identity.txt");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "secret-id");
  // Protection goes by entry, not by the whole configuration folder.
  EXPECT_TRUE(aihost::read_file((cfg.path / "settings.json").string()).ok);
  // A new secret file name cannot be planted through a link either.
  fs::remove(cfg.path / "account.json");
  // The target no longer exists, so the refusal cannot depend on finding the file; the linked
  // folder still has to be resolved before the name is judged.
  EXPECT_FALSE(aihost::write_file((other.path / "cfglink" / "account.json").string(), "{}").ok);
  EXPECT_FALSE(fs::exists(cfg.path / "account.json"));
}

}  // namespace
