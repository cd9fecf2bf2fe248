/*
 * Runs the tray icon on a thread of its own. start_tray keeps the host state and starts run, which
 * opens the icon, handles clicks and menu commands after each pump, and once a second rebuilds the
 * state and tooltip, redrawing only on a change. Other threads reach it through the atomics in
 * state(): `started` admits one tray thread at a time, `remove_requested` ends its loop, and
 * `window_open` lets balloon send notifications. tooltip only gathers inputs; tooltip_for picks
 * the text.
 */
#include "service/tray.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/host_state.hpp"
#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "app/instance_guard.hpp"
#include "base/thread.hpp"
#include "host/hostbar_registry.hpp"
#include "host/published.hpp"
#include "host/service_bits.hpp"
#include "platform/desktop_notify.hpp"
#include "platform/x11_clipboard.hpp"
#include "service/agent_world.hpp"
#include "service/autostart.hpp"
#include "service/install_service.hpp"
#include "service/procs.hpp"
#include "service/supervise.hpp"
#include "service/tray_state.hpp"

namespace tray {
namespace {

using namespace std::chrono_literals;

// Indexed by the value of TrayState, so the order must stay NoId, Ready, Remote. The values are
// 0xRRGGBB; dot_icon adds the alpha.
constexpr uint32_t kStateColour[3] = {0x8B95AB, 0x38BDF8, 0x22C55E};
constexpr int kTitleUnits = 63, kTextUnits = 255;

std::mutex kept_mu;
std::shared_ptr<app_core::HostState> kept;
// A session was live in this process once: from then on the host-bar registry counts.
std::atomic<bool> registry_used{false};

// Returns a copy of the pointer, so callers read the host state without holding kept_mu. Null
// until start_tray has stored one.
std::shared_ptr<app_core::HostState> host() {
  std::lock_guard lock(kept_mu);
  return kept;
}

int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

std::string brand(std::string_view german) { return std::string(i18n::tr_literal(german)); }

platform::X11Clipboard* clipboard() {
  // The tray thread's own; it serves the copied ID for the life of the process.
  static std::unique_ptr<platform::X11Clipboard> clip;
  // A failed open leaves `clip` null, so the next copy command tries again.
  if (!clip) {
    if (auto c = platform::X11Clipboard::open()) clip = std::move(*c);
  }
  return clip.get();
}

}  // namespace

platform::TrayPicture dot_icon(uint32_t rgb) {
  platform::TrayPicture p;
  const int n = platform::TrayPicture::kSize;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Distance from the centre of pixel (15, 15). Along row 15, x = 20 gives 5 and is white, x =
      // 21 gives 6 and is dark, x = 24 gives 9 and is ring, and x = 31 gives 16 and stays
      // transparent.
      double d = std::hypot(x + 0.5 - 15.5, y + 0.5 - 15.5);
      uint32_t px = 0;
      if (d <= 5) {
        px = 0xFFFFFFFFu;
      } else if (d <= 8.5) {
        px = 0xFF0B111Du;
      } else if (d <= 15) {
        // The mask keeps a stray top byte in `rgb` out of the alpha, which is set to opaque.
        px = 0xFF000000u | (rgb & 0xFFFFFFu);
      }
      p.argb[size_t(y) * n + size_t(x)] = px;
    }
  }
  return p;
}

platform::TrayPicture state_picture(TrayState s) { return dot_icon(kStateColour[size_t(s)]); }

std::pair<TrayState, std::string> tooltip() {
  auto h = host();
  TooltipInputs in;
  if (!h) return tooltip_for(in);
  in.host_kept = true;
  in.id = h->host_id.get();
  in.net_status = h->status.get();
  in.session_status = h->session_status.get();
  in.live_names = hostbar::controller_names();
  bool live = hostbar::any_session_live();
  if (live) registry_used = true;
  // Until a session has been live in this process, an empty registry proves nothing, so
  // tooltip_for goes on to look at the published record and the status text.
  in.idle_host = registry_used && !live;
  // The stored record stands in for live names only in the window program; the agent relies on its
  // own registry.
  if (in.live_names.empty() && !state().agent) {
    if (auto p = hostside::Published::load_store()) in.published = PublishedNames{int64_t(p->at), p->remote, p->names};
  }
  in.controlling = h->live.load() != 0 || state().live_children.load() != 0;
  in.now = unix_now();
  return tooltip_for(in);
}

void remove_icon() {
  // The tray thread takes the icon down within its next pump and clears the
  // started mark as it ends, so a new start cannot overlap the old thread.
  state().remove_requested = true;
  state().shown = false;
}

void balloon(std::string_view title, std::string_view text) {
  // Notifications are dropped before run has opened the icon and after it has ended.
  if (!state().window_open) return;
  std::string t = cut_utf16(title, kTitleUnits), b = cut_utf16(text, kTextUnits);
  // A notification server that hangs must not stall the caller.
  try {
    // The strings are captured by value because the detached thread can outlive the caller's
    // views. If no thread can be started, the notification is dropped.
    base::spawn_named("tray-notify", [t, b] { (void)platform::desktop_notify(kProductName, t, b); }).detach();
  } catch (const std::system_error&) {
  }
}

void hide_main_window() { state().hidden_to_tray = true; }

void set_notice(std::string text) { state().status_text.set(std::move(text)); }

// Built anew for each right click, so the autostart tick is current. The ids must match the cases
// in run_command; 0 falls to its default and does nothing.
std::vector<platform::TrayMenuItem> menu_items() {
  std::string product(kProductName);
  platform::TrayMenuItem autostart_item{3, brand("Mit Windows starten"), false, false};
  if (service::is_installed()) {
    // With the service installed the entry shows ticked and greyed, whatever the run entry says.
    autostart_item.checked = autostart_item.greyed = true;
  } else {
    autostart_item.checked = autostart::run_entry().has_value();
  }
  return {{1, i18n::tr_fmt("{} öffnen", product)},
          {2, brand("Meine ID kopieren")},
          autostart_item,
          {0, ""},
          {4, i18n::tr_fmt("{} beenden", product)}};
}

// Outside the agent this only asks the main window to show. An agent running as root starts the
// program in the matching user session; any other agent signals a running window or starts the
// program itself, falling back to the show request when that fails.
void left_click() {
  bool agent = state().agent;
  if (!agent) {
    main::request_show_window();
    return;
  }
  if (procs::is_local_system()) {
    // Never a window as root on a user's display: the window program starts as
    // the user of this display's session, or not at all.
    const char* display = std::getenv("DISPLAY");
    for (const auto& s : service::current_sessions()) {
      if (!service::is_user_session(s) || !display || s.display != display) continue;
      auto r = service::spawn_in_session(&s, false, {service::exe_path_text()});
      if (!r) service::log("Tray: UI not started: " + r.error().text());
      // Only the first matching session is tried, whether or not the start worked.
      return;
    }
    service::log("Tray: UI not started: no user session on this display");
    return;
  }
  if (main::ui_running()) {
    main::signal_running_ui();
    return;
  }
  std::string exe = service::exe_path_text();
  if (access(exe.c_str(), X_OK) != 0) {
    main::request_show_window();
    return;
  }
  if (auto r = setup::spawn_cmd({exe}); !r) {
    service::log("Tray: UI not started: " + r.error().text());
    main::request_show_window();
  }
}

void run_command(int command) {
  switch (command) {
    case 1:
      left_click();
      break;
    case 2: {
      auto h = host();
      if (!h) break;
      std::string id = h->host_id.get();
      if (id.empty()) {
        set_notice(brand("Noch keine ID - Vantora ist nicht beim Relay angemeldet"));
        break;
      }
      auto* clip = clipboard();
      // A missing clipboard becomes an error Status, so both failures share the notice below.
      Status r = clip ? clip->write_text(partners::format_id(id)) : Status(base::fail("no X display"));
      if (!r) set_notice(i18n::tr_fmt("ID kopieren ging nicht: {}", r.error().text()));
      break;
    }
    case 3: {
      // `on` is the setting before the toggle, so the balloon text for `on` is the one that says
      // autostart has ended.
      bool on = autostart::has_run_entry();
      if (auto r = autostart::set_enabled(!on); !r) {
        set_notice(i18n::tr_fmt("Autostart ging nicht: {}", r.error().text()));
      } else {
        balloon(kProductName, on ? brand("Startet nicht mehr automatisch mit Windows.")
                                : brand("Startet ab jetzt automatisch mit Windows."));
      }
      break;
    }
    case 4:
      remove_icon();
      // Other threads still run: no static destructors under their feet.
      std::fflush(nullptr);
      std::_Exit(0);
    default:
      break;
  }
}

void run() {
  auto opened = platform::X11TrayIcon::open();
  if (!opened) {
    // Clearing the mark lets a later start_tray try again.
    state().started = false;
    return;
  }
  auto icon = std::move(*opened);
  state().window_open = true;
  // 255 is no TrayState value, so it means that nothing has been drawn yet.
  uint8_t last_state = 255;
  std::string last_tip;
  uint32_t retries = 0;
  // Shows the icon and, only on success, records what was drawn and resets the retry count. The
  // full tip is recorded, not the cut one, because the tick below compares full tips.
  auto add = [&] {
    auto [st, tip] = tooltip();
    bool ok = icon->add(state_picture(st), cut_utf16(tip, kTipUnits));
    state().shown = ok;
    if (ok) {
      last_state = uint8_t(st);
      last_tip = tip;
      retries = 0;
    }
    return ok;
  };
  if (!add()) service::log("Tray-Symbol: Taskleiste noch nicht bereit - neuer Versuch folgt");
  auto next_tick = std::chrono::steady_clock::now() + 1s;
  while (!state().remove_requested) {
    // The 100 ms wait bounds how long an idle loop takes to notice remove_requested.
    for (const auto& ev : icon->pump(100ms)) {
      if (ev.kind == platform::TrayEventKind::ManagerAppeared) {
        // A new tray (the shell restarted): show the icon there at once.
        state().shown = false;
        last_state = 255;
        // Must be read before add(), which sets `retries` back to 0 on success.
        bool was_retrying = retries > 0 || !icon->docked();
        if (add() && was_retrying) service::log("Tray-Symbol nachtraeglich angezeigt (Taskleiste war noch nicht bereit)");
      } else if (ev.kind == platform::TrayEventKind::LeftClick) {
        left_click();
      } else if (ev.kind == platform::TrayEventKind::RightClick) {
        if (auto c = icon->run_menu(menu_items(), ev.x, ev.y)) run_command(*c);
      }
    }
    if (std::chrono::steady_clock::now() < next_tick) continue;
    // Advancing by a fixed step keeps the rhythm. After a stall of 5 s the missed ticks are made
    // up one per pump, not skipped.
    next_tick += 1s;
    if (state().shown && icon->docked()) {
      auto [st, tip] = tooltip();
      if (uint8_t(st) == last_state && tip == last_tip) continue;
      last_state = uint8_t(st);
      last_tip = tip;
      if (!icon->modify(state_picture(st), cut_utf16(tip, kTipUnits))) {
        // With `shown` cleared, the next tick takes the branch below and adds the icon again.
        state().shown = false;
        last_state = 255;
      }
    } else {
      state().shown = false;
      uint32_t n = ++retries;
      // One try a second for the first 60, then every tenth: 61 to 69 are skipped and 70 tries
      // again.
      if ((n <= 60 || n % 10 == 0) && add())
        service::log("Tray-Symbol nachtraeglich angezeigt (Taskleiste war noch nicht bereit)");
    }
  }
  icon->remove();
  state().window_open = false;
  state().shown = false;
  state().started = false;
}

}  // namespace tray

namespace main {

void start_tray(std::shared_ptr<app_core::HostState> state, bool agent) {
  {
    std::lock_guard lock(tray::kept_mu);
    // A later call cannot swap the host state, but it still updates the agent flag below.
    if (!tray::kept) tray::kept = std::move(state);
  }
  tray::state().agent = agent;
  tray::set_notify_sink(tray::balloon);
  // The exchange lets just one of several simultaneous callers go on to start the thread.
  if (tray::state().started.exchange(true)) return;
  // A request left from an earlier removal would end the new thread's loop at once, so it is
  // cleared before the thread starts.
  tray::state().remove_requested = false;
  try {
    base::spawn_named("tray", [] { tray::run(); }).detach();
  } catch (const std::system_error&) {
    tray::state().started = false;
  }
}

}  // namespace main
