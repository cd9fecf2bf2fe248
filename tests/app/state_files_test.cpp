/*
 * Checks two small settings kept as text files in the configuration folder: the device name and
 * the viewer's zoom mode. Tests that touch files get a folder of their own through ConfigFolder,
 * which points VN_CONFIG at it, so the functions under test look there. They either save through
 * the program and read the raw bytes, or plant bytes with put and check what loading makes of
 * them. Unusable content leads to a default value, not to an error.
 */
#include "app/state_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/device_name.hpp"
#include "test_env.hpp"

namespace {

using apptest::ConfigFolder;
namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

TEST(NameFile, StoresCleanNameAndReadsItBack) {
  ConfigFolder f(false);
  ASSERT_TRUE(main::set_device_name(std::string(60, 'k')));  // creates the folder
  EXPECT_EQ(base::read_file(main::device_name_path()).value(), std::string(40, 'k'));
  EXPECT_EQ(main::device_name(), std::string(40, 'k'));
  ASSERT_TRUE(main::set_device_name("  Büro #3 "));
  EXPECT_EQ(base::read_file(f.cfg / "name.txt").value(), "Büro 3");
}

TEST(NameFile, EmptyNameRemovesFileTwice) {
  ConfigFolder f;
  put(f.cfg / "name.txt", "Alt");
  EXPECT_TRUE(main::set_device_name(" ** "));
  EXPECT_FALSE(fs::exists(f.cfg / "name.txt"));
  EXPECT_TRUE(main::set_device_name(" ** "));
}

TEST(NameFile, HandEditedAndBadFilesFallBackToPcName) {
  ConfigFolder f;
  put(f.cfg / "name.txt", "Küche\r\n");
  EXPECT_EQ(main::device_name(), "Küche");
  const std::string pc = browser_login::clean_device_name(browser_login::device_name());
  // In turn: an empty file, one with nothing left after cleaning, a lone Latin-1 byte that is not
  // UTF-8, and an oversized file, which is rejected whole and not cut to 40 letters as a long name
  // is on saving.
  for (std::string bad : {std::string(""), std::string("***\n"), std::string("K\xfc" "che"),
                          std::string(5000, 'a')}) {
    put(f.cfg / "name.txt", bad);
    EXPECT_EQ(main::device_name(), pc) << bad.size();
  }
  fs::remove(f.cfg / "name.txt");
  EXPECT_EQ(main::device_name(), pc);
  fs::create_directory(f.cfg / "name.txt");  // a folder in its place
  EXPECT_EQ(main::device_name(), pc);
  EXPECT_FALSE(main::set_device_name("Neu")) << "cannot replace a folder";
}

TEST(ViewFile, TextForms) {
  EXPECT_EQ(main::viewer_view_text(0), "fit");
  EXPECT_EQ(main::viewer_view_text(1), "1:1");
  EXPECT_EQ(main::viewer_view_text(150), "z150");
  struct Case {
    const char* text;
    uint16_t mode;
  };
  // A plus sign is accepted and a minus is not; 120 is a valid number but not an accepted zoom
  // step, so it gives 0 (fit).
  for (const auto& c : {Case{"z150", 150}, Case{"z+75", 75}, Case{"z50", 50}, Case{"z200", 200},
                        Case{"z100", 100}, Case{"z120", 0}, Case{"z-50", 0}, Case{"z", 0}, Case{"z+", 0},
                        Case{"Z150", 0}, Case{"fit", 0}, Case{"  1:1 \n", 1}, Case{"1:2", 0}, Case{"", 0},
                        Case{"z99999999999999999999", 0}, Case{"z 150", 0}, Case{"z150x", 0}}) {
    EXPECT_EQ(main::parse_viewer_view(c.text), c.mode) << c.text;
  }
}

TEST(ViewFile, SaveAndLoad) {
  ConfigFolder f;
  EXPECT_EQ(main::load_viewer_view(), 0);
  main::save_viewer_view(100);
  EXPECT_EQ(base::read_file(f.cfg / "viewer-view.txt").value(), "z100");
  EXPECT_EQ(main::load_viewer_view(), 100);
  main::save_viewer_view(1);
  EXPECT_EQ(main::load_viewer_view(), 1);
  put(f.cfg / "viewer-view.txt", std::string(10000, 'z'));
  EXPECT_EQ(main::load_viewer_view(), 0);
}

TEST(ViewFile, NoFolderNoFile) {
  // Unlike set_device_name, saving the view does not create a missing folder.
  ConfigFolder f(false);
  main::save_viewer_view(150);
  EXPECT_FALSE(fs::exists(f.cfg));
  EXPECT_EQ(main::load_viewer_view(), 0);
}

}  // namespace
