/*
 * Exercises the clipboard exchange in both directions against a fake clipboard and a hand-driven
 * clock. Polling offers local text that changed, and applying writes text that came from the other
 * side. Both share one sync state that remembers the last text, which keeps a received text from
 * being sent straight back.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "host/clipboard_sync.hpp"

namespace hosttest {
namespace {

using namespace std::chrono_literals;

class ClipboardSyncTest : public ::testing::Test {
 protected:
  FakeClipboard cb;
  base::ManualClock clock;
  // Built from cb and clock, so it has to be declared after them.
  ClipboardSync sync = make_clipboard_sync(&cb, clock.now());

  // The default step equals the poll interval, so each plain call is one poll that is due.
  std::optional<std::string> poll_later(std::chrono::milliseconds d = 150ms) {
    clock.advance(d);
    return poll_clipboard(sync, clock.now());
  }
};

TEST_F(ClipboardSyncTest, OffersTheCurrentTextFirstThenOnlyChanges) {
  cb.set("hello");
  EXPECT_EQ(poll_clipboard(sync, clock.now()), "hello");
  EXPECT_EQ(poll_later(), std::nullopt);
  cb.set("hello");  // copied again: new number, same text
  EXPECT_EQ(poll_later(), std::nullopt);
  cb.set("world");
  EXPECT_EQ(poll_later(10ms), std::nullopt);  // not before the next poll time
  // 10 ms + 140 ms reach the 150 ms interval; the early call did not push the next poll time back.
  EXPECT_EQ(poll_later(140ms), "world");
}

TEST_F(ClipboardSyncTest, AnUnchangedSequenceNumberSkipsTheRead) {
  cb.set("a");
  poll_clipboard(sync, clock.now());
  // Counting reads tells a skipped read apart from one that found the same text, since both return
  // nullopt.
  int reads = cb.reads;
  for (int i = 0; i < 5; ++i) poll_later();
  EXPECT_EQ(cb.reads, reads);
}

TEST_F(ClipboardSyncTest, WrittenTextWithOtherLineEndsIsNotSentBack) {
  // Applying remembers the text, so the changed clipboard below is read but recognised as the
  // same.
  apply_clipboard_text(sync, "one\ntwo");
  ASSERT_EQ(cb.written, std::vector<std::string>{"one\ntwo"});
  cb.set("one\r\ntwo");  // the clipboard hands it back with CR LF
  EXPECT_EQ(poll_later(), std::nullopt);
  apply_clipboard_text(sync, "one\r\ntwo");  // and the same text arriving again is not rewritten
  EXPECT_EQ(cb.written.size(), 1u);
}

TEST_F(ClipboardSyncTest, SizeLimitAndOneLogLinePerRecord) {
  LogCapture log;
  // The limit is inclusive: 262144 bytes pass and one more is refused.
  cb.set(std::string(kClipboardMax, 'x'));
  EXPECT_TRUE(poll_clipboard(sync, clock.now()).has_value());
  cb.set(std::string(kClipboardMax + 1, 'y'));
  EXPECT_EQ(poll_later(), std::nullopt);
  cb.set(std::string(kClipboardMax + 2, 'z'));
  EXPECT_EQ(poll_later(), std::nullopt);
  EXPECT_EQ(log.count("clipboard too big to sync (262145 bytes, max 262144)"), 1);
  // Counts the prefix as well, so the second oversized text, with its different size, is shown to
  // add no line.
  EXPECT_EQ(log.count("clipboard too big"), 1);
}

TEST_F(ClipboardSyncTest, NoTextIsRecordedButBusyIsRetried) {
  cb.text.reset();  // a picture, say
  // The number is raised by hand because the text was cleared without set(); otherwise the poll
  // would have no change to look at.
  ++cb.seq;
  EXPECT_EQ(poll_clipboard(sync, clock.now()), std::nullopt);
  int reads = cb.reads;
  EXPECT_EQ(poll_later(), std::nullopt);
  EXPECT_EQ(cb.reads, reads);  // not read again until it changes

  cb.set("busy text");
  // A busy clipboard must not count as handled, or this text would stay unsent until the next
  // copy.
  cb.error = ClipReadError::Occupied;
  EXPECT_EQ(poll_later(), std::nullopt);
  cb.error.reset();
  EXPECT_EQ(poll_later(), "busy text");  // the next poll tries again
}

TEST_F(ClipboardSyncTest, WithoutSequenceNumbersReadsEvery600Ms) {
  // Zero stands for a clipboard without change numbers. The text is assigned directly so that the
  // number stays zero.
  cb.seq = 0;
  cb.text = "same";
  EXPECT_EQ(poll_clipboard(sync, clock.now()), "same");
  int reads = cb.reads;
  EXPECT_EQ(poll_later(300ms), std::nullopt);
  EXPECT_EQ(cb.reads, reads);
  // 600 ms after the first read the clipboard is read again, but the unchanged text is not offered
  // a second time.
  EXPECT_EQ(poll_later(300ms), std::nullopt);
  EXPECT_EQ(cb.reads, reads + 1);
}

TEST_F(ClipboardSyncTest, BadTextsFromTheNetworkAreNotWritten) {
  apply_clipboard_text(sync, "");
  apply_clipboard_text(sync, std::string("\xff\xfe bad", 6));
  // These bytes would decode to U+D800, which UTF-8 does not allow.
  apply_clipboard_text(sync, std::string("\xed\xa0\x80", 3));  // a surrogate
  apply_clipboard_text(sync, std::string(kClipboardMax + 1, 'a'));
  EXPECT_TRUE(cb.written.empty());
  // Valid text beyond ASCII passes, so the refusals above are not caused by high bytes as such.
  apply_clipboard_text(sync, "gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(cb.written.size(), 1u);
}

TEST_F(ClipboardSyncTest, InvalidLocalTextIsNotOffered) {
  // 0xC3 announces a two-byte character, but 0x28 is no continuation byte.
  cb.set(std::string("\xc3\x28", 2));
  EXPECT_EQ(poll_clipboard(sync, clock.now()), std::nullopt);
}

TEST_F(ClipboardSyncTest, AFailedWriteIsLoggedAndNotRepeated) {
  LogCapture log;
  cb.fail_write = true;
  apply_clipboard_text(sync, "t");
  // The same text again after the failure must not add a second log line.
  apply_clipboard_text(sync, "t");
  EXPECT_EQ(log.count("Zwischenablage schreiben fehlgeschlagen: occupied"), 1);
}

TEST_F(ClipboardSyncTest, WithoutAClipboardNothingHappens) {
  ClipboardSync none = make_clipboard_sync(nullptr, clock.now());
  EXPECT_FALSE(none.available);
  EXPECT_EQ(poll_clipboard(none, clock.now()), std::nullopt);
  apply_clipboard_text(none, "x");
  // The text is remembered even though there was nowhere to write it.
  EXPECT_EQ(none.last_text, "x");
}

TEST(SameClipboardText, LineEnds) {
  EXPECT_TRUE(same_clipboard_text("a\r\nb", "a\nb"));
  EXPECT_TRUE(same_clipboard_text("a", "a"));
  // Only CR LF equals LF; a lone CR stays a different character, and an extra line break counts
  // too.
  EXPECT_FALSE(same_clipboard_text("a\rb", "a\nb"));
  EXPECT_FALSE(same_clipboard_text("a\nb", "a\n\nb"));
  EXPECT_FALSE(same_clipboard_text("", "x"));
}

}  // namespace
}  // namespace hosttest
