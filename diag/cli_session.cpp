/*
 * Runs the viewer from the console: the arguments are parsed into a small struct, the connect loop
 * runs on its own thread, and the calling thread polls the shared host state until that loop has
 * returned. Status and code lines arrive through callbacks, while picture sizes and file results
 * are found by polling; both print through one lock. The thread and the callbacks use locals of
 * the calling function by reference, so the thread must be joined before that function returns.
 */
#include "diag/cli_session.hpp"

#include <atomic>
#include <charconv>
#include <mutex>
#include <set>
#include <cstdio>
#include <thread>

#include "app/host_state.hpp"
#include "base/thread.hpp"
#include "app/xfer.hpp"
#include "viewer/session/viewer_connect.hpp"

namespace cli_session {
namespace {

struct Args {
  std::string id, password;
  bool game = false, no_watch = false;
  std::optional<uint8_t> monitor;
  std::optional<std::string> send_file;
};

// Returns the error text, or nothing when `out` is filled. Options it does not know are skipped,
// and the last value of a repeated option wins.
std::optional<std::string> parse(size_t position, const std::vector<std::string>& args, Args& out) {
  if (position + 2 >= args.size() || args[position + 1].starts_with("--") || args[position + 2].starts_with("--"))
    return "--connect needs an ID and a password: --connect ID PASSWORD";
  out.id = args[position + 1];
  out.password = args[position + 2];
  for (size_t i = position + 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--game") {
      out.game = true;
    } else if (a == "--nopic-watch") {
      out.no_watch = true;
    } else if (a == "--monitor") {
      unsigned n = 0;
      const std::string v = i + 1 < args.size() ? args[i + 1] : "";
      // The whole value has to be a number: "2" gives 2, while "2x" stops before the end, "-1"
      // does not parse as unsigned and 256 is above the limit. The cast to uint8_t below therefore
      // loses nothing.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n > 255)
        return "--monitor needs a monitor number from 0 to 255";
      out.monitor = uint8_t(n);
      ++i;
    } else if (a == "--sendfile") {
      if (i + 1 >= args.size()) return "--sendfile needs a file";
      out.send_file = args[++i];
    }
  }
  return std::nullopt;
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int connect(size_t position, const std::vector<std::string>& args, std::shared_ptr<app_core::HostState> shared) {
  return connect(position, args, std::move(shared), ConnectOptions{});
}

int connect(size_t position, const std::vector<std::string>& args, std::shared_ptr<app_core::HostState> shared,
            ConnectOptions options) {
  Args a;
  if (auto err = parse(position, args, a)) {
    std::fprintf(stderr, "%s\n", err->c_str());
    std::this_thread::sleep_for(options.failure_wait);
    return 0;
  }
  if (a.no_watch) options.session.picture_watch = false;
  shared->session_mode.store(a.game ? 1 : 0);

  std::mutex print_mu;
  auto print = [&](const std::string& line) {
    std::lock_guard lk(print_mu);
    say(line);
  };
  viewer::LoopOptions loop;
  // The copy comes first, as the callbacks set below replace those the caller may have put into
  // options.session.
  loop.session = options.session;
  loop.session.on_status = [&](const std::string& text) { print(text); };
  loop.session.on_code = [&](const std::string& code) { print("Code: " + code); };
  // Sub-options that act on the host once the session is admitted.
  loop.session.on_admitted = [&, shared] {
    if (a.game) shared->send_msg(proto::SetMode{1});
    if (a.monitor) shared->send_msg(proto::SetMonitor{*a.monitor});
    if (a.send_file) {
      shared->file_transfers.with([&](std::shared_ptr<xfer::FileTransfers>& ft) {
        if (ft) ft->send_file(*a.send_file);
      });
    }
  };
  viewer::Credential cred{viewer::Credential::Kind::Password, a.password};
  std::atomic<bool> done{false};
  std::jthread runner = base::spawn_named("viewer-connect", [&, shared](std::stop_token st) {
    viewer::connect_loop(a.id, cred, shared, loop, st);
    done.store(true);
  });

  uint32_t shown_w = 0, shown_h = 0;
  std::set<uint32_t> reported_files;
  for (;;) {
    // Read before the shared state: once the loop has ended, this pass still prints the last size
    // and file results before the break. Read afterwards, a result that came in between would be
    // lost.
    bool ended = done.load();
    // The newer of the JPEG and the video picture is the one shown (one sequence for both).
    auto [size, seq] = shared->picture.with([](const std::optional<app_core::Picture>& p) {
      return p ? std::pair{std::pair{p->width, p->height}, p->seq} : std::pair{std::pair{0u, 0u}, uint64_t{0}};
    });
    shared->video_picture.with([&](const app_core::VideoPicture& v) {
      // With a JPEG of seq 8 and a video picture of seq 9 the video size wins. Without a JPEG seq
      // is 0, so a video picture needs at least 1.
      if (v.picture && v.seq > seq) size = {v.picture->width, v.picture->height};
    });
    if (size.first && (size.first != shown_w || size.second != shown_h)) {
      shown_w = size.first;
      shown_h = size.second;
      print("Bild " + std::to_string(shown_w) + "x" + std::to_string(shown_h));
    }
    // Each sent file's outcome, once.
    for (const auto& row : shared->file_list.get()) {
      // The insert comes last in the test, so an id is remembered only once its row is finished.
      // Placed earlier, it would mark a running transfer and its outcome would never be printed.
      if (row.incoming || !row.finished || !reported_files.insert(row.id).second) continue;
      print(row.error.empty() ? "Datei gesendet: " + row.name + " (" + std::to_string(row.done) + " Bytes)"
                              : "Datei nicht gesendet: " + row.name + ": " + row.error);
    }
    if (ended) break;
    std::this_thread::sleep_for(options.poll);
  }
  runner.join();
  std::string status = shared->viewer_status.get();
  if (shared->last_error.get() || shared->password_request.get()) {
    std::fprintf(stderr, "%s\n", status.c_str());
    std::this_thread::sleep_for(options.failure_wait);
  }
  return 0;
}

}  // namespace cli_session
