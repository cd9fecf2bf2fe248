// `ondara --shot` on the Friends page under Xvfb: the store loads freunde.json at
// the first frame, the page lays out its rows, and the window is read back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "contacts/records.hpp"
#include "tests/contacts/ondara_shot.hpp"
#include "tests/support/jpeg_file.hpp"
#include "tests/support/slurp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::slurp;

// The child is pointed at loopback port 1, where this test starts no relay, so the rows it draws
// have to come from the cache file written here.
TEST(FriendsPageX11, TheShotOfTheFriendsPageShowsTheCachedFriendsAndRequests) {
  char tmpl[] = "/tmp/od-friends-x11-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path cfg = dir / "cfg";
  fs::create_directories(cfg);

  friends::Buch book;
  book.version = 1;
  book.freunde = {{.vnid = "123456789", .name = "Ana", .online = true},
                  {.vnid = "987654321", .name = "Bo", .gesehen = 0}};
  book.anfragen = {{.vnid = "555666777", .name = "Cleo", .richtung = friends::Richtung::Ausgehend}};
  // Kept so that the file can be compared byte for byte after the run.
  const std::string cache = friends::cache_text(book);
  std::ofstream(cfg / "freunde.json", std::ios::binary) << cache;

  const fs::path shot = dir / "shot.jpg";
  auto status = contacts_test::run_ondara_shot(cfg, {"VN_RELAY=ws://127.0.0.1:1/vn/ws", "VN_ALLOW_INSECURE_RELAY=1"},
                                               {shot.string(), "--tab", "3", "--shotwait", "240"});
  ASSERT_TRUE(status) << slurp(cfg / "stderr.txt");
  // The value is a wait status: a child ended by a signal has no exit code, so WIFEXITED is asked
  // first.
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp(cfg / "stderr.txt");

  const std::string items = slurp(cfg / "items.txt");
  // The tab after the name makes the match end there, so a longer item name with the same
  // beginning does not count.
  for (const char* name : {"friends:heading", "friends:input", "friends:requests", "friends:outgoing:555666777",
                           "friend:connect:123456789", "friend:connect:987654321"})
    EXPECT_NE(items.find(std::string(name) + "\t"), std::string::npos) << name << "\n" << items;
  EXPECT_EQ(items.find("friends:empty"), std::string::npos);

  auto picture = testsupport::decode_jpeg_file(shot);
  ASSERT_TRUE(picture) << "the screenshot is no JPEG";
  EXPECT_EQ(picture->w, 1100);
  EXPECT_EQ(picture->h, 720);

  // Loading left the cache as it was.
  EXPECT_EQ(slurp(cfg / "freunde.json"), cache);
  // A backup file would mean that loading had rewritten or set aside the cache.
  EXPECT_FALSE(fs::exists(cfg / "freunde.bak.json"));
  // With an error code, remove_all reports a failed clean-up instead of throwing.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
