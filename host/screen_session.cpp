/*
 * Runs one screen session on its own detached thread. `screen_thread` opens input and clipboard,
 * starts the picture pipeline, then loops in the input gate until the session ends. Both sides
 * share the session's atomic cells: `ended` stops either one, and the PictureWatch records when
 * pictures went out and input came in. Teardown has an order: the gate finishes, `ended` is set,
 * file transfers close, and the pictures are dropped last.
 */
#include "host/screen_session.hpp"
#include "app/xfer.hpp"

#include <cstdlib>

#include "app/host_state.hpp"
#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "base/thread.hpp"
#include "host/clipboard_sync.hpp"
#include "host/input_backend.hpp"
#include "host/input_gate.hpp"
#include "host/screen_pictures.hpp"
#include "host/system_input.hpp"
#include "net/codec.hpp"

namespace hostside {

namespace {

// Looks only at the first byte, the message tag, so it must see the encoded message before any
// sealing.
bool is_picture(const std::vector<uint8_t>& bytes) {
  static const uint8_t tags[] = {proto::tag_of(proto::Frame{}), proto::tag_of(proto::Tiles{}),
                                 proto::tag_of(proto::Video{}), proto::tag_of(proto::Refine{})};
  if (bytes.empty()) return false;
  for (uint8_t t : tags) {
    if (bytes[0] == t) return true;
  }
  return false;
}

// VN_TEST_FREEZE_MS: the session's pictures stop that many milliseconds after its start,
// so that the stale-picture watchdog can be seen to bring them back.
uint64_t freeze_after_ms() {
  const char* v = std::getenv("VN_TEST_FREEZE_MS");
  if (!v || !*v) return 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  // The whole text must be a number from 1 to 86,399,999, and the result is one higher: "5000"
  // gives 5001, while "5s" and "0" give 0, which means no freeze.
  return (end && *end == 0 && n > 0 && n < 86'400'000) ? n + 1 : 0;
}

// Points at one field but shares ownership of the whole SessionCells, so the cells live as long as
// any thread holds such a pointer.
template <class T>
std::shared_ptr<std::atomic<T>> cell(const std::shared_ptr<authguard::SessionCells>& cells, std::atomic<T>& field) {
  return std::shared_ptr<std::atomic<T>>(cells, &field);
}

void screen_thread(SessionMedia media) {
  auto clock = base::system_clock();
  auto cells = media.cells;
  auto stats = std::make_shared<PictureWatch>(clock->now());
  stats->freeze_at_ms.store(freeze_after_ms());
  stats->viewer_refresh = cell(cells, cells->stale_flag);
  auto rect = std::make_shared<CaptureRect>();
  auto ended = cell(cells, cells->ended);
  const MsgSink sink = media.sink;

  auto backend = open_system_input();
  // Without input there is no session: `ended` tells the other holders of the cells, and nothing
  // else has been started yet.
  if (!backend) {
    main::capture_log("session: no input on this screen: " + backend.error().text());
    cells->ended.store(true);
    return;
  }
  std::unique_ptr<ClipboardAccess> clipboard;
  if (media.clipboard_allowed) {
    if (auto c = open_system_clipboard()) clipboard = std::move(*c);
    else main::capture_log("session: clipboard not available: " + c.error().text());
  }

  ScreenParts parts;
  // Pictures go out unless frozen; each one handed on marks the delivery time.
  parts.send = [sink, stats, clock](std::vector<uint8_t> bytes) {
    bool picture = is_picture(bytes);
    // A frozen picture is dropped, but the result still says whether the sink is open, so the
    // sender does not take the freeze for a lost connection.
    if (picture && stats->frozen.load()) return !sink.closed();
    if (!sink.send_bytes(std::move(bytes))) return false;
    // Marked only after the sink took the picture; a failed send must not count as a delivery.
    if (picture) stats->last_delivery_ms.store(stats->ms(*clock));
    return true;
  };
  parts.ended = ended;
  parts.keyframe_wanted = cells->keyframe_wanted;
  parts.use_h264 = cell(cells, cells->use_h264);
  parts.use_layer = cell(cells, cells->use_layer);
  parts.view_mode = cell(cells, cells->view_mode);
  parts.monitor = cell(cells, cells->monitor);
  parts.stats = stats;
  parts.watch_counter = media.backlog;
  parts.capture_rect = rect;
  parts.host_state = media.shared;
  parts.clock = clock;
  auto pictures = start_screen_pictures(std::move(parts));

  InputGateArgs g;
  g.input = std::move(media.input);
  g.send = [sink](const proto::Msg& m) { return sink(m); };
  g.capture_rect = [rect] { return rect->get(); };
  g.session_stop = ended;
  g.controller_id = new_controller_id();
  g.clipboard_allowed = media.clipboard_allowed && clipboard != nullptr;
  std::shared_ptr<xfer::FileTransfers> files;
  if (auto hs = media.shared) {
    g.clipboard_sync = [hs] { return hs->clipboard_enabled.load() != 0; };
    g.set_status = [hs](std::string t) { hs->set_host_status(std::move(t)); };
    // Files both ways; the main window reaches them through the transfer slot.
    files = std::make_shared<xfer::FileTransfers>(hs, [sink](proto::Msg m) { (void)sink(m); });
    hs->file_list.set({});
    hs->file_transfers.set(files);
    // This session's own transfers: with a second session the slot holds that one's, and
    // our viewer's offers and acks must not land there.
    g.file_message = [files](const proto::Msg& m) { files->handle_message(m); };
  }
  g.input_accepted = [stats, clock] { stats->last_input_ms.store(stats->ms(*clock)); };
  // Plain pointers: `backend` and `clipboard` stay owned by this function and must outlive the
  // gate, which the inner scope ensures.
  g.backend = backend->get();
  g.clipboard = clipboard.get();
  g.clock = clock;
  {
    InputGateLoop gate(std::move(g));
    // The session's end closes the input channel, which wakes the gate.
    while (!cells->ended.load() && gate.cycle(gate.next_wait())) {
    }
    gate.finish();
  }
  // The loop may also stop because the gate gave up, so `ended` is set here for the picture
  // threads before they are waited for.
  cells->ended.store(true);
  if (files) {
    media.shared->file_transfers.with([&](std::shared_ptr<xfer::FileTransfers>& ft) {
      files->close();
      // A newer session may have put its own transfers in the slot; only this session's entry is
      // cleared.
      if (ft == files) ft.reset();
    });
  }
  pictures.reset();
}

}  // namespace

// A returned text means only that the thread was started. Later failures, such as missing input,
// show up in the log and in `ended`.
std::optional<std::string> start_screen_session(SessionMedia media) {
  try {
    base::spawn_named("screen-session", [media = std::move(media)]() mutable { screen_thread(std::move(media)); })
        .detach();
  } catch (const std::exception& e) {
    main::capture_log(std::string("session: screen thread does not start: ") + e.what());
    return std::nullopt;
  }
  return std::string(i18n::tr_literal("Verbunden - Bildschirm wird geteilt"));
}

void install_screen_session() { set_media_starter(start_screen_session); }

}  // namespace hostside
