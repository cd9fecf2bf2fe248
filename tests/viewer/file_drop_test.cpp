/*
 * Drives the session's file-drop handler on a bare host state, with no window and no network. The
 * handler returns the note for the user, or nothing when a drop calls for none. Offers come back
 * through the callback given to the transfers object, and the test allows for them coming from
 * another thread.
 */
#include "viewer/file_drop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/channel.hpp"
#include "app/xfer.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace std::chrono_literals;

TEST(FileDrop, NothingWithAPathOrNoSession) {
  auto shared = app_core::make_host_state({});
  EXPECT_FALSE(app_session::handle_file_drop(*shared, {}));
  EXPECT_FALSE(app_session::handle_file_drop(*shared, {""})) << "no path: the note stays";
  EXPECT_EQ(app_session::handle_file_drop(*shared, {"/tmp/a.txt"}), "Keine aktive Sitzung – Datei nicht gesendet");
}

TEST(FileDrop, EveryDroppedFileWithAPathIsOffered) {
  testsupport::TempDir dir("od-drop");
  for (const char* n : {"eins.txt", "zwei.txt"}) std::ofstream(dir.path / n) << n;
  auto shared = app_core::make_host_state({});
  auto [tx, rx] = base::channel<proto::Msg>();
  shared->outgoing.set(tx);
  std::mutex mu;
  std::vector<std::string> offered;
  shared->file_transfers.set(std::make_shared<xfer::FileTransfers>(shared, [&](proto::Msg m) {
    if (auto* o = std::get_if<proto::FileOffer>(&m)) {
      std::lock_guard lk(mu);
      offered.push_back(o->name);
    }
  }));
  // The empty path in the middle is skipped and not counted: three entries give "Sende 2".
  auto note = app_session::handle_file_drop(*shared, {(dir.path / "eins.txt").string(), "",
                                                      (dir.path / "zwei.txt").string()});
  EXPECT_EQ(note, "Sende 2 Datei(en)");
  // Waits at most 200 x 10 ms = 2 s. The lock ends before the sleep so that the callback can take
  // it meanwhile.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(mu);
      if (offered.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Closed before mu is taken, so a callback that runs during close() can still get the lock.
  shared->file_transfers.get()->close();
  std::lock_guard lk(mu);
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"eins.txt", "zwei.txt"}));
}

}  // namespace
