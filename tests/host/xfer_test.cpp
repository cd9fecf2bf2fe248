/*
 * Tests sending and receiving files at three levels: name cleaning and the row list on their own,
 * one FileTransfers whose peer is played by the test, and two of them joined by a FilePair.
 * Results are checked in three places: the messages that went out, the rows in the shared state
 * and the files on disk. send_file works on another thread, so sender tests poll with a time
 * limit; an incoming message is dealt with inside handle_message, so receiver tests look at the
 * folder right after the call. A sender's FileEnd goes out before its row is finished, which is
 * why several tests wait for one and then the other.
 */
#include "app/xfer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "app/i18n.hpp"
#include "app/xfer_send.hpp"
#include "base/files.hpp"
#include "tests/support/env.hpp"
#include "tests/support/file_pair.hpp"

namespace {

using namespace std::chrono_literals;
using app_core::TransferRow;
using testsupport::FilePair;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The same seed gives the same bytes on each run, so a failure can be repeated. Files in one test
// get different seeds or sizes, so content landing under the wrong name shows up in the
// comparison.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the bytes
// are on disk before the next line runs.
void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
// A file that can't be read yields the text "<missing>", so a comparison fails with a readable
// message instead of the test dying on an empty optional.
std::string read(const fs::path& p) { return base::read_file(p, 1u << 30).value_or("<missing>"); }

// Returns the list by value. The caller holds a snapshot and must call again to see later changes.
std::vector<TransferRow> rows(app_core::HostState& s) { return s.file_list.get(); }

// Waits until `pred` holds, at most 20 s of real time.
template <class P>
bool eventually(P pred) {
  // 4000 rounds of 5 ms make up the 20 s.
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

// The count must match exactly. Without that check an empty list would pass as finished before the
// first row exists, and a surplus row would go unnoticed.
bool all_finished(app_core::HostState& s, size_t n) {
  auto r = rows(s);
  if (r.size() != n) return false;
  for (auto& x : r)
    if (!x.finished) return false;
  return true;
}

// The table pins the rules of clean_name: both kinds of slash cut off what stands before them,
// dots and spaces at the ends are trimmed, reserved and control characters become underscores, and
// a name with nothing left becomes "datei". For "dir/" the part after the last slash is empty,
// hence "datei"; for "../x/y\bericht.pdf" it is "bericht.pdf".
TEST(FileNames, CleaningTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"../x/y\\bericht.pdf", "bericht.pdf"},
      {"bericht.pdf", "bericht.pdf"},
      {"a:b?.txt", "a_b_.txt"},
      {"  ..geheim..  ", "geheim"},
      {"...", "datei"},
      {"", "datei"},
      {".profil", "profil"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      {"über <grün>.txt", "über _grün_.txt"},
      {"dir/", "datei"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(xfer::clean_name(in), want) << in;
}

TEST(TransferRows, FortyOneRowsAtMostOldestGoesFirst) {
  TempDir dir;
  auto s = testsupport::state_with_folder(dir.path);
  // The fields are name, error, size, done, id, incoming, finished. 42 unfinished outgoing rows go
  // in, one more than the list keeps, so id 1 drops out and ids 2 to 42 remain.
  for (uint32_t i = 1; i <= 42; ++i) xfer::upsert_row(*s, {"f", "", 1, 0, i, false, false});
  auto r = rows(*s);
  ASSERT_EQ(r.size(), 41u);
  EXPECT_EQ(r.front().id, 2u);
  EXPECT_EQ(r.back().id, 42u);
  // Same id and direction replaces in place; the other direction is another row.
  xfer::upsert_row(*s, {"g", "", 1, 1, 10, false, true});
  r = rows(*s);
  ASSERT_EQ(r.size(), 41u);
  // With id 2 at index 0, id 10 sits at index 8: the update kept its place and the length stayed
  // 41.
  EXPECT_EQ(r[8].name, "g");
  xfer::upsert_row(*s, {"h", "", 1, 0, 10, true, false});
  r = rows(*s);
  ASSERT_EQ(r.size(), 41u);
  // The incoming row with id 10 is new, so it goes to the back and pushes out id 2. Everything
  // moves up by one, and the outgoing id 10 is now at index 7.
  EXPECT_EQ(r[7].name, "g");
  EXPECT_EQ(r.back().name, "h");
}

// Both directions at once over one channel, with the receiver's cadence of acknowledgements.
TEST(FileTransfersPair, BothDirectionsAtOnceLandByteIdentical) {
  TempDir da, db, src;
  FilePair pair(da.path, db.path);
  // Neither size is a multiple of the 64 KiB chunk, so both files end in a short chunk; the second
  // one leaves a rest of 17 bytes.
  std::string one = random_bytes(1'200'000, 1), two = random_bytes(3 * 1024 * 1024 + 17, 2);
  write(src.path / "bericht.pdf", one);
  write(src.path / "archiv", two);
  std::vector<uint64_t> acks_to_a;
  size_t max_open = 0;
  uint64_t sent_a = 0, acked_a = 0;
  // The tap sees each message on its way and returns whether it may pass. Here it notes how far
  // A's chunks reach beyond the last count B confirmed; the largest such distance is what the
  // window must bound.
  pair.tap = [&](bool from_a, const proto::Msg& m) {
    if (from_a) {
      if (auto* c = std::get_if<proto::FileChunk>(&m)) {
        EXPECT_LE(c->data.size(), xfer::kChunkBytes);
        sent_a = c->off + c->data.size();
        max_open = std::max<size_t>(max_open, sent_a - acked_a);
      }
    } else if (auto* a = std::get_if<proto::FileAck>(&m)) {
      acks_to_a.push_back(a->got);
      acked_a = a->got;
    }
    return true;
  };
  pair.a.loop.call([&] { pair.a.ft->send_file(src.path / "bericht.pdf"); });
  pair.b.loop.call([&] { pair.b.ft->send_file(src.path / "archiv"); });
  // Each side ends with two rows, one for the file it sent and one for the file it received.
  ASSERT_TRUE(eventually([&] { return all_finished(*pair.a.shared, 2) && all_finished(*pair.b.shared, 2); }));
  EXPECT_EQ(read(db.path / "bericht.pdf"), one);
  EXPECT_EQ(read(da.path / "archiv"), two);
  for (auto* s : {pair.a.shared.get(), pair.b.shared.get()}) {
    for (auto& r : rows(*s)) {
      EXPECT_EQ(r.error, "") << r.name;
      // This holds for the outgoing rows too: their done reaches the size only when the receiver
      // has confirmed the last byte.
      EXPECT_EQ(r.done, r.size) << r.name;
    }
  }
  {
    // The tap's variables are written from other threads, so the final read takes the tap's lock.
    std::lock_guard lk(pair.tap_mu);
    // An acknowledgement comes after each 512 KiB, that is 8 chunks, and once more at the end.
    // 1,200,000 bytes give 524288, then 1048576, then the total with the remaining 151,424.
    EXPECT_EQ(acks_to_a, (std::vector<uint64_t>{524288, 1048576, 1200000}));
    EXPECT_LE(max_open, xfer::kWindowBytes);
  }
}

// The receiver giving up one side's file while the other direction runs: its
// FileEnd names only an id, so that id must not be the other direction's file.
TEST(FileTransfersPair, AFileGivenUpByItsReceiverLeavesTheOtherDirectionAlone) {
  TempDir da, src;
  fs::path not_a_folder = src.path / "kein-ordner";
  write(not_a_folder, "x");  // B cannot store anything
  FilePair pair(da.path, not_a_folder);
  std::string big = random_bytes(3 * 1024 * 1024, 5);
  write(src.path / "gross.bin", big);
  write(src.path / "klein.txt", "hallo");
  // Set from the tap and polled by the test thread, hence atomic.
  std::atomic<bool> b_offered{false};
  pair.tap = [&](bool from_a, const proto::Msg& m) {
    if (!from_a && std::holds_alternative<proto::FileOffer>(m)) b_offered = true;
    return true;
  };
  pair.b.loop.call([&] { pair.b.ft->send_file(src.path / "gross.bin"); });
  // A's file starts only after B's offer has passed, so that A already has an incoming transfer
  // open when B refuses the outgoing one.
  ASSERT_TRUE(eventually([&] { return b_offered.load(); }));
  pair.a.loop.call([&] { pair.a.ft->send_file(src.path / "klein.txt"); });
  // The lambda runs only when the assertion fails; it then prints the state of each row, which a
  // bare timeout would not show.
  ASSERT_TRUE(eventually([&] { return all_finished(*pair.a.shared, 2); })) << [&] {
    std::string t;
    for (auto& r : rows(*pair.a.shared))
      t += r.name + " in=" + std::to_string(r.incoming) + " done=" + std::to_string(r.done) + "/" +
           std::to_string(r.size) + " fin=" + std::to_string(r.finished) + " err=" + r.error + "\n";
    return t;
  }();
  EXPECT_EQ(read(da.path / "gross.bin"), big);
  // On A's side the incoming file must end without error, while the outgoing one, which B could
  // not store, must carry some error text.
  for (auto& r : rows(*pair.a.shared)) {
    if (r.incoming) EXPECT_EQ(r.error, "") << "the file from B was ended by B's word about A's file";
    else EXPECT_NE(r.error, "");
  }
}

// A peer that records what it gets and acknowledges only what the test says.
struct Peer {
  // Guards got, which the sending thread fills while the test thread reads it.
  std::mutex mu;
  std::vector<proto::Msg> got;
  size_t count_chunks() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& m : got) n += std::holds_alternative<proto::FileChunk>(m);
    return n;
  }
  // Gives a copy of the first FileEnd, so the result stays valid after the lock is released and
  // got grows. Until one has been sent it is empty, which lets tests use it as a condition to wait
  // for.
  std::optional<proto::FileEnd> end() {
    std::lock_guard lk(mu);
    for (auto& m : got)
      if (auto* e = std::get_if<proto::FileEnd>(&m)) return *e;
    return std::nullopt;
  }
};

// One FileTransfers with its own download folder and source folder, and a recorded peer in place
// of a connection. The send callback holds `this`, so the object must stay where it was built.
struct OneSide {
  TempDir dir, src;
  std::shared_ptr<app_core::HostState> shared = testsupport::state_with_folder(dir.path);
  Peer peer;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::unique_ptr<xfer::FileTransfers> ft;
  // Read without a lock, so a test sets it before its first send_file.
  std::function<void(const proto::Msg&)> on_send;  // runs on the sending thread
  // With the manual clock a sender's timeout does not cost its length in real time; tests that
  // expect no timeout pass false and get the system clock.
  explicit OneSide(bool manual = true) {
    std::shared_ptr<base::Clock> c = manual ? std::shared_ptr<base::Clock>(clock) : base::system_clock();
    // The last argument makes this side's first file carry id 1, which the acknowledgements in the
    // sender tests rely on.
    ft = std::make_unique<xfer::FileTransfers>(
        shared,
        [this](proto::Msg m) {
          {
            std::lock_guard lk(peer.mu);
            peer.got.push_back(m);
          }
          // Called after the lock on the peer is released, so the handler may send an answer back
          // through handle_message or look at the peer without blocking itself.
          if (on_send) on_send(m);
        },
        c, 1);
  }
  std::vector<proto::Msg> sent() {
    std::lock_guard lk(peer.mu);
    return peer.got;
  }
};

TEST(FileSender, WindowOfFourMiBThenGivesUpAfterNinetySecondsWithoutProgress) {
  OneSide s;
  // 6 MiB would be 96 chunks. Nothing is acknowledged, so the sender stops after 64 and the other
  // 32 stay unsent.
  write(s.src.path / "big.bin", random_bytes(6 << 20, 3));
  s.ft->send_file(s.src.path / "big.bin");
  ASSERT_TRUE(eventually([&] { return s.peer.end().has_value(); }));
  EXPECT_EQ(s.peer.count_chunks(), 64u);  // 4 MiB in 64 KiB chunks, then the window is full
  EXPECT_FALSE(s.peer.end()->ok);
  EXPECT_EQ(s.peer.end()->msg, "Gegenstelle antwortet nicht");
  // The row is finished after the FileEnd has gone out, so it needs a wait of its own.
  ASSERT_TRUE(eventually([&] { return all_finished(*s.shared, 1); }));
  EXPECT_EQ(rows(*s.shared)[0].error, "Gegenstelle antwortet nicht");
}

TEST(FileSender, FinalAcknowledgementShortOfTheSentBytes) {
  OneSide s;
  write(s.src.path / "f.txt", random_bytes(5000, 4));
  // The receiver confirms 3000 bytes as the end arrives, then falls silent.
  s.on_send = [&](const proto::Msg& m) {
    if (std::holds_alternative<proto::FileEnd>(m)) s.ft->handle_message(proto::FileAck{1, 3000});
  };
  s.ft->send_file(s.src.path / "f.txt");
  ASSERT_TRUE(eventually([&] { return s.peer.end().has_value(); }));
  // The end says ok because the sender did send its 5000 bytes. The shortfall concerns only what
  // the receiver confirmed, and so it shows in the row alone.
  EXPECT_TRUE(s.peer.end()->ok);
  ASSERT_TRUE(eventually([&] { return all_finished(*s.shared, 1); }));
  auto r = rows(*s.shared)[0];
  EXPECT_EQ(r.error, "nur 3000 von 5000 Bytes bestaetigt");
  EXPECT_EQ(r.done, 3000u);
}

// Ids are given out even for files that are refused: the folder and the missing file use up 1 and
// 2, so the empty file is offered as 3. The refused ones leave a finished row with an error but
// send no message.
TEST(FileSender, FoldersMissingFilesAndEmptyFiles) {
  OneSide s(false);
  fs::create_directory(s.src.path / "ordner");
  write(s.src.path / "leer", "");
  s.ft->send_file(s.src.path / "ordner");
  s.ft->send_file(s.src.path / "fehlt");
  s.ft->send_file(s.src.path / "leer");
  ASSERT_TRUE(eventually([&] { return s.peer.end().has_value(); }));
  ASSERT_TRUE(eventually([&] { return all_finished(*s.shared, 3); }));
  auto r = rows(*s.shared);
  EXPECT_EQ(r[0].error, "Ordner werden (noch) nicht übertragen");
  EXPECT_EQ(r[1].error, "No such file or directory");
  EXPECT_EQ(r[2].error, "");
  EXPECT_EQ(r[2].id, 3u);
  // Only the empty file went out: an offer of size 0 and its end.
  auto sent = s.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<proto::FileOffer>(sent[0]), (proto::FileOffer{3, "leer", 0}));
  EXPECT_TRUE(std::get<proto::FileEnd>(sent[1]).ok);
}

TEST(FileSender, AFileThatChangesWhileSendingIsGivenUp) {
  // The file on disk has 2000 bytes. An offer of 1000 stands for a file that grew after the offer,
  // an offer of 3000 for one that shrank.
  for (uint64_t offered : {uint64_t(1000), uint64_t(3000)}) {
    OneSide s(false);
    write(s.src.path / "f", random_bytes(2000, 5));
    auto counter = std::make_shared<xfer::OutgoingCounter>();
    auto sender = std::make_shared<const xfer::SendFn>([&](proto::Msg m) {
      std::lock_guard lk(s.peer.mu);
      s.peer.got.push_back(std::move(m));
    });
    // Called directly on the test thread, because only this way can the offered size differ from
    // the real one. It returns when the transfer is over, so the checks below need no waiting.
    xfer::send_thread({7, "f", s.src.path / "f", offered, sender, s.shared,
                       std::make_shared<std::atomic<bool>>(false), counter, base::system_clock()});
    ASSERT_TRUE(s.peer.end());
    EXPECT_FALSE(s.peer.end()->ok);
    EXPECT_EQ(s.peer.end()->msg, "Datei hat sich beim Senden geändert") << offered;
    // Never more bytes than offered.
    uint64_t sent = 0;
    for (auto& m : s.sent())
      if (auto* c = std::get_if<proto::FileChunk>(&m)) sent += c->data.size();
    // For the grown file this is the limit that matters: the receiver was promised 1000 bytes and
    // must not get the other 1000.
    EXPECT_LE(sent, offered);
  }
}

// The receiving side driven message by message.
struct Receiver : OneSide {
  Receiver() : OneSide(false) {}
  // Messages are handled on the calling thread; when this returns, the file and the row already
  // show the effect.
  void offer(uint32_t id, std::string name, uint64_t size) { ft->handle_message(proto::FileOffer{id, name, size}); }
  void chunk(uint32_t id, uint64_t off, const std::string& d) {
    ft->handle_message(proto::FileChunk{id, off, proto::Bytes(d.begin(), d.end())});
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path)) out.push_back(e.path().filename().string());
    // The order of a directory iterator is unspecified, so the names are sorted to compare with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// After cleaning, offers 1 to 3 have the same name, so the later two get a number before the
// extension, or at the end where there is none, as with "archiv". An existing symbolic link counts
// as a taken name: writing through it would replace "keep" in the outside folder, so the file
// becomes "link (2).txt".
TEST(FileReceiver, NumbersCollisionsAndNeverFollowsLinks) {
  Receiver r;
  TempDir outside;
  write(outside.path / "target", "keep");
  fs::create_symlink(outside.path / "target", r.dir.path / "link.txt");
  r.offer(1, "bericht.pdf", 0);
  r.offer(2, "../bericht.pdf", 0);
  r.offer(3, "sub\\bericht.pdf", 0);
  r.offer(4, "archiv", 0);
  r.offer(5, "archiv", 0);
  r.offer(6, "link.txt", 2);
  r.chunk(6, 0, "xx");
  // The files of size 0 become complete by the end message alone, with no chunk.
  for (uint32_t id = 1; id <= 6; ++id) r.ft->handle_message(proto::FileEnd{id, true, ""});
  EXPECT_EQ(r.files(), (std::vector<std::string>{"archiv", "archiv (2)", "bericht (2).pdf", "bericht (3).pdf",
                                                 "bericht.pdf", "link (2).txt", "link.txt"}));
  EXPECT_EQ(read(outside.path / "target"), "keep");
  EXPECT_EQ(read(r.dir.path / "link (2).txt"), "xx");
}

TEST(FileReceiver, ChunkOffsetsAcknowledgementsAndBadIds) {
  Receiver r;
  r.offer(9, "a.bin", 10);
  // Messages for ids that were not offered must cause no reply; the count of sent messages below
  // would show one.
  r.chunk(77, 0, "zz");  // unknown id: dropped
  r.ft->handle_message(proto::FileAck{77, 5});
  r.ft->handle_message(proto::FileEnd{78, true, ""});
  r.chunk(9, 4, "4567");  // beyond the written count: written at its offset
  r.chunk(9, 0, "0123");
  r.chunk(9, 8, "89");
  r.ft->handle_message(proto::FileEnd{9, true, ""});
  EXPECT_EQ(read(r.dir.path / "a.bin"), "0123456789");
  auto sent = r.sent();
  // Three small chunks bring a single acknowledgement, with the total of 10, since none of them
  // reaches the 512 KiB step.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<proto::FileAck>(sent[0]), (proto::FileAck{9, 10}));
  auto row = rows(*r.shared)[0];
  EXPECT_TRUE(row.finished);
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.done, 10u);
}

TEST(FileReceiver, OverrunShortFileAndAbandonedFile) {
  Receiver r;
  // A chunk ending beyond the offer ends the transfer like a write failure.
  r.offer(1, "over.bin", 4);
  r.chunk(1, 0, "ab");
  // Bytes 2 to 5 of a file offered with 4: the chunk is refused as a whole, so "ab" stays and not
  // even the two bytes that would fit are written.
  r.chunk(1, 2, "cde");
  r.chunk(1, 5, "f");  // after the end: dropped
  // The sender ends early: the bytes stay as an unfinished file.
  r.offer(2, "short.bin", 10);
  r.chunk(2, 0, "123");
  r.ft->handle_message(proto::FileEnd{2, true, ""});
  // The sender gives up: the partial file is removed.
  r.offer(3, "gone.bin", 10);
  r.chunk(3, 0, "123");
  r.ft->handle_message(proto::FileEnd{3, false, ""});
  EXPECT_EQ(r.files(), (std::vector<std::string>{"over.bin.unvollstaendig", "short.bin.unvollstaendig"}));
  EXPECT_EQ(read(r.dir.path / "over.bin.unvollstaendig"), "ab");
  auto sent = r.sent();
  // The overrun yields an acknowledgement of the 2 good bytes and a failed FileEnd. The other two
  // files yield just an acknowledgement, as there the sender had already ended the transfer.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(std::get<proto::FileAck>(sent[0]), (proto::FileAck{1, 2}));
  EXPECT_EQ(std::get<proto::FileEnd>(sent[1]).id, 1u);
  EXPECT_FALSE(std::get<proto::FileEnd>(sent[1]).ok);
  EXPECT_EQ(std::get<proto::FileAck>(sent[2]), (proto::FileAck{2, 3}));
  EXPECT_EQ(std::get<proto::FileAck>(sent[3]), (proto::FileAck{3, 3}));
  auto rs = rows(*r.shared);
  ASSERT_EQ(rs.size(), 3u);
  for (auto& x : rs) EXPECT_TRUE(x.finished);
  EXPECT_NE(rs[0].error, "");
  EXPECT_EQ(rs[1].error, "unvollständig: 3 von 10 Bytes");
  EXPECT_EQ(rs[2].error, "abgebrochen");
  // The row says it in the window's language.
  i18n::set_language(i18n::kEnglish);
  Receiver english;
  english.offer(4, "short.bin", 10);
  english.chunk(4, 0, "123");
  english.ft->handle_message(proto::FileEnd{4, true, ""});
  // Set back before the assertions, so that a failure can't leave English on for later tests. The
  // row still reads English afterwards: its text is made when the transfer ends, not when it is
  // shown.
  i18n::set_language(i18n::kGerman);
  ASSERT_EQ(rows(*english.shared).size(), 1u);
  EXPECT_EQ(rows(*english.shared)[0].error, "incomplete: 3 of 10 bytes");
}

// What a folder holds, name → content, for the tables below.
std::map<std::string, std::string> contents(const fs::path& folder) {
  // The whole folder is compared at once, so a leftover file fails a test just as a missing one
  // does.
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = e.is_regular_file() ? read(e.path()) : "<dir>";
  return out;
}

// A received file stands under its final name only once it is complete: while it
// arrives, and after any failure, its bytes carry the ".unvollstaendig" suffix.
TEST(FileReceiver, TheFinalNameOnlyEverHoldsACompleteFile) {
  using Files = std::map<std::string, std::string>;
  // Fails "a.txt" with an overrun after two bytes.
  auto fail_a = [](Receiver& r, uint32_t id) {
    r.offer(id, "a.txt", 4);
    r.chunk(id, 0, "ab");
    // 2 + 3 bytes exceed the offered 4.
    r.chunk(id, 2, "cde");
  };
  struct Case {
    const char* what;
    Files before;
    std::function<void(Receiver&)> run;
    Files after;
  };
  const Case cases[] = {
      {"first failure", {}, [&](Receiver& r) { fail_a(r, 1); }, {{"a.txt.unvollstaendig", "ab"}}},
      {"second failure",
       {},
       [&](Receiver& r) {
         fail_a(r, 1);
         // The first partial file still holds its name, so the second attempt moves on to number
         // 2.
         fail_a(r, 2);
       },
       {{"a.txt.unvollstaendig", "ab"}, {"a (2).txt.unvollstaendig", "ab"}}},
      {"existing partial",
       {{"a.txt.unvollstaendig", "alt"}},
       [&](Receiver& r) {
         // "a.txt" itself is free here, but its partial name is not. A number is used only if both
         // names are free, otherwise the older partial file would be overwritten.
         r.offer(1, "a.txt", 4);
         r.chunk(1, 0, "neu!");
         r.ft->handle_message(proto::FileEnd{1, true, ""});
       },
       {{"a.txt.unvollstaendig", "alt"}, {"a (2).txt", "neu!"}}},
      {"failure after an existing complete file",
       {{"a.txt", "ganz"}},
       [&](Receiver& r) { fail_a(r, 1); },
       {{"a.txt", "ganz"}, {"a (2).txt.unvollstaendig", "ab"}}},
      {"final name taken while the file arrives",
       {},
       [&](Receiver& r) {
         r.offer(1, "a.txt", 4);
         r.chunk(1, 0, "neu!");
         // Someone else creates the file after the name was chosen. The finished transfer must
         // then take the next number instead of replacing it.
         write(r.dir.path / "a.txt", "fremd");
         r.ft->handle_message(proto::FileEnd{1, true, ""});
       },
       {{"a.txt", "fremd"}, {"a (2).txt", "neu!"}}},
      {"sender ends early",
       {},
       [&](Receiver& r) {
         r.offer(1, "a.txt", 4);
         r.chunk(1, 0, "ab");
         r.ft->handle_message(proto::FileEnd{1, true, ""});
       },
       {{"a.txt.unvollstaendig", "ab"}}},
      {"sender gives up after the row left the list",
       {},
       [&](Receiver& r) {
         r.offer(1, "a.txt", 4);
         r.chunk(1, 0, "ab");
         // Enough new rows to push the transfer's own row out of the list. Removing the partial
         // file must therefore not depend on finding that row.
         for (uint32_t i = 100; i < 100 + xfer::kMaxRows; ++i) xfer::upsert_row(*r.shared, {"x", "", 1, 0, i, false, false});
         r.ft->handle_message(proto::FileEnd{1, false, ""});
       },
       {}},
      {"session ends",
       {},
       [&](Receiver& r) {
         r.offer(1, "a.txt", 4);
         r.chunk(1, 0, "ab");
         // Closing keeps the partial file, whereas a sender that gives up has it removed.
         r.ft->close();
       },
       {{"a.txt.unvollstaendig", "ab"}}},
  };
  for (const Case& c : cases) {
    // A fresh receiver and folder for each case, so ids can start at 1 again and no file carries
    // over.
    Receiver r;
    for (auto& [n, d] : c.before) write(r.dir.path / n, d);
    c.run(r);
    EXPECT_EQ(contents(r.dir.path), c.after) << c.what;
  }
  // While a file arrives only its partial name exists.
  Receiver r;
  r.offer(1, "a.txt", 4);
  r.chunk(1, 0, "ab");
  EXPECT_EQ(contents(r.dir.path), (Files{{"a.txt.unvollstaendig", "ab"}}));
  r.chunk(1, 2, "cd");
  r.ft->handle_message(proto::FileEnd{1, true, ""});
  EXPECT_EQ(contents(r.dir.path), (Files{{"a.txt", "abcd"}}));
  EXPECT_EQ(rows(*r.shared)[0], (TransferRow{"a.txt", "", 4, 4, 1, true, true}));
}

TEST(FileReceiver, AnUnwritableFolderRefusesTheOfferAndCreatesNothing) {
  Receiver r;
  write(r.dir.path / "kein-ordner", "x");
  // The download folder is a regular file, so nothing can be created below it.
  r.shared->download_dir.set(r.dir.path / "kein-ordner");
  r.offer(1, "a.txt", 4);
  r.chunk(1, 0, "abcd");
  r.ft->handle_message(proto::FileEnd{1, true, ""});
  EXPECT_EQ(contents(r.dir.path), (std::map<std::string, std::string>{{"kein-ordner", "x"}}));
  auto sent = r.sent();
  // The offer is answered at once with a failed FileEnd carrying the system's error text. The id
  // is then unknown, so the chunk and the end that follow are dropped without a reply.
  ASSERT_EQ(sent.size(), 1u);
  auto end = std::get<proto::FileEnd>(sent[0]);
  EXPECT_EQ(end.id, 1u);
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.msg, "Not a directory");
  EXPECT_EQ(rows(*r.shared)[0], (TransferRow{"a.txt", "Not a directory", 4, 0, 1, true, true}));
}

// Names that try to leave the download folder land inside it, cleaned.
TEST(FileReceiver, NamesThatTryToLeaveTheFolderLandInsideIt) {
  TempDir root;
  fs::path folder = root.path / "empfang";
  Receiver r;
  // The test does not create this folder; the receiver has to, and the last check on root expects
  // it to be the only entry there.
  r.shared->download_dir.set(folder);
  const std::pair<std::string, const char*> cases[] = {
      {"../../../../tmp/flucht.txt", "flucht.txt"},
      {"/etc/od-passwd", "od-passwd"},
      {"..\\..\\windows.ini", "windows.ini"},
      {"..", "datei"},
      {"a/../..", "datei (2)"},
      {"unter/ordner/", "datei (3)"},
      {std::string("nul\0l.txt", 9), "nul_l.txt"},
      {"\xff\xfe.txt", "\xef\xbf\xbd\xef\xbf\xbd.txt"},
  };
  uint32_t id = 1;
  for (auto& [name, _] : cases) {
    r.offer(id, name, 1);
    r.chunk(id, 0, "x");
    r.ft->handle_message(proto::FileEnd{id, true, ""});
    ++id;
  }
  std::map<std::string, std::string> want;
  for (auto& [_, landed] : cases) want[landed] = "x";
  EXPECT_EQ(contents(folder), want);
  EXPECT_EQ(contents(root.path), (std::map<std::string, std::string>{{"empfang", "<dir>"}}));
  EXPECT_FALSE(fs::exists("/tmp/flucht.txt"));
  EXPECT_FALSE(fs::exists("/etc/od-passwd"));
}

// A peer whose acknowledgements name unknown ids or come out of order: the counter only
// rises, unknown ids change nothing, and the file still ends without error.
TEST(FileSender, AcknowledgementsForUnknownIdsOrOutOfOrderChangeNothing) {
  OneSide s(false);
  write(s.src.path / "f.bin", random_bytes(1'200'000, 8));
  s.on_send = [&](const proto::Msg& m) {
    // Sent before the file's first real acknowledgement. Had the huge count for id 0 reached this
    // file's counter, the window and the final count would be wrong.
    if (auto* c = std::get_if<proto::FileChunk>(&m); c && c->off == 0) {
      s.ft->handle_message(proto::FileAck{999, 5});
      s.ft->handle_message(proto::FileAck{0, UINT64_MAX});
    }
    // The final count, then a stale lower one: a counter that followed the last word
    // would fall short of the sent bytes.
    if (std::holds_alternative<proto::FileEnd>(m)) {
      s.ft->handle_message(proto::FileAck{1, 1'200'000});
      s.ft->handle_message(proto::FileAck{1, 524'288});
    }
  };
  // The file is smaller than the 4 MiB window, so it goes out completely without an
  // acknowledgement, and the counts that matter arrive with the FileEnd.
  s.ft->send_file(s.src.path / "f.bin");
  ASSERT_TRUE(eventually([&] { return all_finished(*s.shared, 1); }));
  EXPECT_EQ(rows(*s.shared)[0], (TransferRow{"f.bin", "", 1'200'000, 1'200'000, 1, false, true}));
  ASSERT_TRUE(s.peer.end());
  EXPECT_TRUE(s.peer.end()->ok);
}

// The user interface sends a second and a third file from its own thread while the
// session loop handles acknowledgements (run under ThreadSanitizer as well): the loop
// acknowledges every id, the new ones too before they exist.
TEST(FileSender, FilesSentFromAnotherThreadWhileAcknowledgementsArrive) {
  OneSide s(false);
  const std::vector<std::string> data = {random_bytes(2 << 20, 11), random_bytes(700'000, 12), random_bytes(5, 13)};
  const char* names[] = {"eins.bin", "zwei.bin", "drei.txt"};
  for (size_t i = 0; i < 3; ++i) write(s.src.path / names[i], data[i]);
  s.ft->send_file(s.src.path / names[0]);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    for (uint64_t n = 1; !stop.load(); ++n) {
      // Counts rise by 4096 per round and are capped at the file's size. An acknowledgement for an
      // id that does not exist yet is lost, so the loop repeats them until it is stopped.
      for (uint32_t id = 1; id <= 3; ++id) s.ft->handle_message(proto::FileAck{id, std::min<uint64_t>(n * 4096, data[id - 1].size())});
      std::this_thread::yield();
    }
  });
  std::thread ui([&] {
    s.ft->send_file(s.src.path / names[1]);
    s.ft->send_file(s.src.path / names[2]);
  });
  ui.join();
  auto ends = [&] {
    size_t n = 0;
    for (auto& m : s.sent())
      if (auto* e = std::get_if<proto::FileEnd>(&m)) n += e->ok;
    return n;
  };
  // The result is kept and asserted only after the join: a failing ASSERT leaves the function, and
  // destroying a thread that is still joinable ends the whole program. The acknowledgements must
  // also go on until here, or the senders would wait for their last bytes to be confirmed.
  bool done = eventually([&] { return ends() == 3 && all_finished(*s.shared, 3); });
  stop = true;
  loop.join();
  ASSERT_TRUE(done);
  // What went out for each id is the file, byte for byte.
  std::vector<std::string> got(3);
  for (auto& m : s.sent()) {
    if (auto* c = std::get_if<proto::FileChunk>(&m)) {
      ASSERT_TRUE(c->id >= 1 && c->id <= 3);
      // Chunks of different files may be mixed, but within one id each must start where the last
      // one ended, which rules out gaps, repeats and swapped chunks.
      ASSERT_EQ(c->off, got[c->id - 1].size());
      got[c->id - 1].append(c->data.begin(), c->data.end());
    }
  }
  EXPECT_EQ(got, data);
  for (auto& r : rows(*s.shared)) EXPECT_EQ(r.error, "") << r.name;
}

TEST(FileTransfersPair, CloseMidTransferKeepsThePartAndEndsBothRows) {
  TempDir da, db, src;
  FilePair pair(da.path, db.path);
  write(src.path / "gross.bin", random_bytes(8 << 20, 6));
  // B's acknowledgements never reach A, so A stops at its window.
  std::atomic<uint64_t> chunks{0};
  pair.tap = [&](bool from_a, const proto::Msg& m) {
    if (from_a && std::holds_alternative<proto::FileChunk>(m)) ++chunks;
    // Lets A's messages through and drops B's. Of the 128 chunks in 8 MiB, A can send 64, so the
    // transfer can't complete before it is closed.
    return from_a;
  };
  pair.a.loop.call([&] { pair.a.ft->send_file(src.path / "gross.bin"); });
  // 20 chunks are 1.25 MiB, so the transfer is well under way when both sides close.
  ASSERT_TRUE(eventually([&] { return chunks.load() >= 20; }));
  pair.b.loop.call([&] { pair.b.ft->close(); });
  pair.a.loop.call([&] { pair.a.ft->close(); });
  ASSERT_TRUE(eventually([&] { return all_finished(*pair.a.shared, 1) && all_finished(*pair.b.shared, 1); }));
  EXPECT_EQ(rows(*pair.a.shared)[0].error, "Sitzung beendet");
  EXPECT_EQ(rows(*pair.b.shared)[0].error, "Sitzung beendet");
  EXPECT_TRUE(fs::exists(db.path / "gross.bin.unvollstaendig"));
  EXPECT_FALSE(fs::exists(db.path / "gross.bin"));
}

}  // namespace
