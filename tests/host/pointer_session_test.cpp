/*
 * Checks how sessions share one pointer watch and what happens to the Mouse Keys setting
 * meanwhile. The first `begin_pointer_session` deals with a leftover restore file, and without a
 * mouse it switches Mouse Keys on and saves the old values to that file. Each returned handle
 * counts as a user, and releasing the last one puts the values back and deletes the file.
 * `watch_pointer` is then called over and over and decides by the clock what to read again. A fake
 * platform records the settings written and the reads made, so a leftover file has to exist before
 * the first session begins.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fakes.hpp"
#include "host/input_injector.hpp"
#include "host/pointer_session.hpp"

namespace hosttest {
namespace {

using namespace std::chrono_literals;

// The temporary stream closes at the end of the statement, so the content is in the file when the
// function returns.
void write_file(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(PointerSession, OnlyTheFirstUserRestoresALeftoverAndLogsTheStart) {
  TestWatch tw;
  FakeInput input;
  LogCapture log;
  // Numbers are picked out wherever they stand: the `x` is skipped and the line break separates,
  // which leaves 1, 2, 3, 4.
  write_file(tw.watch.restore_path, "1 2 x 3\n4");
  auto a = begin_pointer_session(input, tw.watch);
  ASSERT_EQ(tw.platform->sets.size(), 1u);
  EXPECT_EQ(tw.platform->sets[0], (MouseKeysSettings{1, 2, 3, 4}));
  EXPECT_FALSE(std::filesystem::exists(tw.watch.restore_path));
  EXPECT_EQ(log.count("pointer: Mouse Keys restored after an earlier crash (true)"), 1);
  // The first user is still there, so this second file is not read and no further setting is
  // written.
  write_file(tw.watch.restore_path, "9 9 9 9");
  auto b = begin_pointer_session(input, tw.watch);
  EXPECT_EQ(tw.platform->sets.size(), 1u);
  EXPECT_EQ(log.count("pointer at session start:"), 1);
  EXPECT_EQ(tw.watch.users, 2u);
}

TEST(PointerSession, AFileWithThreeNumbersIsDeletedWithoutARestore) {
  TestWatch tw;
  FakeInput input;
  write_file(tw.watch.restore_path, "1 2 3");
  auto a = begin_pointer_session(input, tw.watch);
  EXPECT_TRUE(tw.platform->sets.empty());
  EXPECT_FALSE(std::filesystem::exists(tw.watch.restore_path));
}

// The target holds four valid numbers, which would be restored from a plain file. That leaves the
// link itself as the reason why nothing is set.
TEST(PointerSession, ALinkInPlaceOfTheRestoreFileIsNotFollowed) {
  TestWatch tw;
  FakeInput input;
  auto target = tw.watch.restore_path.parent_path() / "elsewhere.txt";
  write_file(target, "1 2 3 4");
  std::filesystem::create_symlink(target, tw.watch.restore_path);
  auto a = begin_pointer_session(input, tw.watch);
  EXPECT_TRUE(tw.platform->sets.empty());
}

TEST(PointerSession, WithoutAMouseMouseKeysIsOnUntilTheLastUserEnds) {
  TestWatch tw;
  FakeInput input;
  LogCapture log;
  tw.platform->mouse = false;
  auto a = begin_pointer_session(input, tw.watch);
  ASSERT_EQ(tw.platform->sets.size(), 1u);
  EXPECT_EQ(tw.platform->sets[0], (MouseKeysSettings{3, 10, 1000, 0}));
  // The file holds the values from before the switch, and the same four come back once the last
  // user has gone.
  EXPECT_EQ(read_file(tw.watch.restore_path), "2 7 800 0");
  EXPECT_EQ(log.count("pointer: Mouse Keys switched on for the session (no mouse present) - pointer:"), 1);
  auto b = begin_pointer_session(input, tw.watch);
  a.reset();
  EXPECT_EQ(tw.platform->sets.size(), 1u);  // the second user still runs
  b.reset();
  ASSERT_EQ(tw.platform->sets.size(), 2u);
  EXPECT_EQ(tw.platform->sets[1], (MouseKeysSettings{2, 7, 800, 0}));
  EXPECT_FALSE(std::filesystem::exists(tw.watch.restore_path));
  EXPECT_EQ(log.count("pointer: Mouse Keys restored (true)"), 1);
}

TEST(PointerSession, MouseKeysIsLeftAloneWithAMouseOrWhenAlreadyOn) {
  for (bool mouse : {true, false}) {
    TestWatch tw;
    FakeInput input;
    tw.platform->mouse = mouse;
    // The first number holds the flags, and its lowest bit means on: 3 is on, while the 2 in the
    // test above is off.
    if (!mouse) tw.platform->mk = MouseKeysSettings{3, 5, 500, 0};
    {
      auto a = begin_pointer_session(input, tw.watch);
      // Moving the mouse during the session must not touch the setting either. The block ends
      // right after it, so the checks below also cover the end of the session.
      inject_input(*a, *std::make_unique<ClipboardSync>(), proto::MouseMove{1, 1}, {0, 0, 100, 100}, false);
    }
    EXPECT_TRUE(tw.platform->sets.empty());
    EXPECT_FALSE(std::filesystem::exists(tw.watch.restore_path));
  }
}

TEST(PointerSession, TheWatchRunsTwiceASecondAndListsToolsEvery15Seconds) {
  TestWatch tw;
  FakeInput input;
  tw.platform->procs = {"TeamViewer_Service", "bash", "anydesk", "anydesk"};
  auto a = begin_pointer_session(input, tw.watch);
  // Names are lower-cased, sorted and listed once, and `bash` is left out.
  EXPECT_EQ(tw.watch.remote_tools, (std::vector<std::string>{"anydesk", "teamviewer_service"}));
  int facts = tw.platform->facts_reads, procs = tw.platform->process_reads;
  // Twenty calls at 0 to 1900 ms, well inside the 15 seconds between process listings, so only the
  // pointer facts are read again.
  for (int i = 0; i < 20; ++i) {
    watch_pointer(tw.watch);
    tw.clock->advance(100ms);
  }
  EXPECT_EQ(tw.platform->facts_reads - facts, 4);  // at 0, 500, 1000, 1500 ms
  EXPECT_EQ(tw.platform->process_reads, procs);
  tw.clock->advance(15s);
  watch_pointer(tw.watch);
  EXPECT_EQ(tw.platform->process_reads, procs + 1);
}

TEST(PointerSession, ChangeLinesStopAfterThirty) {
  TestWatch tw;
  FakeInput input;
  LogCapture log;
  auto a = begin_pointer_session(input, tw.watch);
  for (int i = 0; i < 32; ++i) {
    tw.platform->mouse = !tw.platform->mouse;
    if (!tw.platform->mouse) tw.platform->mk = MouseKeysSettings{3, 10, 1000, 0};  // keep it from switching
    // 600 ms is more than the half second between reads, so each of the 32 calls sees its flip.
    // Thirty lines are logged, the thirtieth carries the closing note, and the last two flips add
    // nothing.
    tw.clock->advance(600ms);
    watch_pointer(tw.watch);
  }
  EXPECT_EQ(log.count("pointer changed:"), 30);
  EXPECT_EQ(log.count("(further changes not logged)"), 1);
  auto lines = log.lines();
  EXPECT_TRUE(lines.back().ends_with(" (further changes not logged)"));
}

// A value of -1 stands for unknown: it prints as `?` beside its unsigned form, 4294967295 or
// 0xffffffff. Cursor flags 3 are 1 + 2, showing and suppressed. 0x3e has its lowest bit clear, so
// Mouse Keys is off. The tool `tv_w32` alone is enough for teamviewer=yes.
TEST(DescribePointer, FillsEveryField) {
  PointerSnapshot s;
  s.remote_tools = {"tv_w32", "x11vnc"};
  s.protocol = 2;
  s.buttons = 5;
  s.raw_mice = 2;
  s.cursor_flags = 3;
  s.mouse_keys_flags = -1;
  s.os_build = 19045;
  s.mouse_present = true;
  EXPECT_EQ(describe_pointer(s),
            "pointer: mouse_present=1 buttons=5 raw_mice=2 cursor_flags=3 (showing+suppressed) mousekeys=? "
            "(0xffffffff) remote_session=0 session=rdp rdp_echo=1 teamviewer=yes remote_tools=[tv_w32,x11vnc] "
            "os_build=19045");
  s.protocol.reset();
  s.cursor_flags = -1;
  s.mouse_keys_flags = 0x3e;
  s.remote_tools.clear();
  s.remote_session = true;
  EXPECT_EQ(describe_pointer(s),
            "pointer: mouse_present=1 buttons=5 raw_mice=2 cursor_flags=4294967295 (?) mousekeys=off (0x3e) "
            "remote_session=1 session=? rdp_echo=1 teamviewer=no remote_tools=[] os_build=19045");
}

}  // namespace
}  // namespace hosttest
