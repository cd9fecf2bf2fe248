// The host bar's thread and the red frame's thread: overlay windows on their own
// X connections, laid out again when what they show changes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <thread>

#include "app/logs.hpp"
#include "base/thread.hpp"
#include "host/hostbar.hpp"
#include "host/hostbar_thread.hpp"
#include "host/input_gate.hpp"

namespace hostbar {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Overlay;
using platform::OverlayEvent;
using platform::RawEvent;

struct Content {
  std::vector<std::string> names;
  bool paused = false;
  std::optional<std::string> notice;
  bool operator==(const Content&) const = default;
};

void paint(Overlay& ov, const BarLayout& l) {
  auto S = [&](int32_t k) { return (l.dpi * k + 48) / 96; };
  ov.fill({0, 0, l.width, l.height}, l.paused ? kBarBgPaused : kBarBg);
  int32_t dot = S(10);
  ov.fill({S(14), (l.height - dot) / 2, dot, dot}, l.paused ? kDotPaused : l.notice ? kDotNotice : kDotLive);
  const platform::Rgb white{255, 255, 255};
  int px = S(14);
  ov.text({l.label_left, 0, l.label_right + S(2) - l.label_left, l.height}, l.label, white, px, false);
  int32_t bh = l.button_bottom - l.button_top;
  ov.fill({l.button1_left, l.button_top, l.button1_right - l.button1_left, bh}, l.paused ? kPauseBtnPaused : kPauseBtn);
  ov.text({l.button1_left, l.button_top, l.button1_right - l.button1_left, bh}, l.button1_text, white, px, true);
  ov.fill({l.button2_left, l.button_top, l.button2_right - l.button2_left, bh}, kEndBtn);
  ov.text({l.button2_left, l.button_top, l.button2_right - l.button2_left, bh}, l.button2_text, white, px, true);
  ov.present();
}

uint64_t now_ms() { return uint64_t(base::to_ms(base::system_clock()->now())); }

// The end menu: one item per session and "Alle Verbindungen beenden"; blocks until a choice.
void show_session_menu(const Rect& bar) {
  auto entries = sessions();
  auto items = session_menu_items(entries, base::system_clock()->now());
  auto menu = Overlay::create("BrenvikRemoteHostBarMenu", "Brenvik Remote");
  if (!menu) {
    end_all_sessions();
    return;
  }
  Overlay& m = **menu;
  const int px = 14, row = 26, pad = 12, sep = 9;
  int w = 0;
  for (auto& it : items) w = std::max(w, m.text_width(it, px));
  w += 2 * pad;
  int h = int(items.size()) * row + sep;
  Rect at{bar.x + bar.w - 10 - w, bar.y + bar.h, w, h};
  m.place(at);
  m.set_hand_cursor();
  auto draw = [&] {
    m.fill({0, 0, w, h}, {248, 248, 248});
    int y = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i + 1 == items.size()) {
        m.fill({pad / 2, y + sep / 2, w - pad, 1}, {200, 200, 200});
        y += sep;
      }
      m.text({pad, y, w - 2 * pad, row}, items[i], {20, 20, 20}, px, false);
      y += row;
    }
    m.present();
  };
  draw();
  bool grabbed = m.grab_pointer();
  auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    for (const auto& e : m.events(100)) {
      if (e.kind == OverlayEvent::Kind::Redraw) draw();
      if (e.kind != OverlayEvent::Kind::Release) continue;
      if (grabbed) m.ungrab_pointer();
      bool inside = e.root_x >= at.x && e.root_x < at.x + w && e.root_y >= at.y && e.root_y < at.y + h;
      if (!inside) return;
      int y = e.root_y - at.y;
      size_t k = size_t(y / row);
      if (y >= int(items.size() - 1) * row) {
        if (y < int(items.size() - 1) * row + sep) return;  // the separator
        k = items.size() - 1;
      }
      if (k + 1 == items.size()) {
        end_all_sessions();
      } else if (k < entries.size()) {
        end_session(entries[k].id);
        main::capture_log("host bar: the local user ends session " + std::to_string(entries[k].id));
      }
      return;
    }
  }
  if (grabbed) m.ungrab_pointer();
}

class Bar {
 public:
  explicit Bar(std::unique_ptr<Overlay> ov) : ov_(std::move(ov)) {}

  void run() {
    // Nothing is looked at by the clock: the bar wakes for its X events (a window that
    // covers it among them) and for changes of what it shows.
    uint64_t seen = shown_changes();
    if (!tick()) return end();
    for (;;) {
      int wait = shown_change_fd() < 0 ? 150 : -1;  // without a wake descriptor it looks
      if (raise_at_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*raise_at_ - Clock::now()).count();
        wait = int(std::clamp<int64_t>(left, 0, wait < 0 ? INT32_MAX : wait));
      }
      std::vector<RawEvent> raw;
      auto events = ov_->events(wait, &raw, shown_change_fd());
      if (ov_->broken()) {
        main::capture_log("host bar: the X connection broke - the bar ends, the sessions go on");
        bar_thread_ended();  // a later session may open a bar on a server that is back
        break;
      }
      for (const auto& r : raw) on_raw(r);
      for (const auto& e : events) on_event(e);
      // Emptied before the count is read: a change after this reads as ready again.
      drain_shown_change_fd();
      if (const uint64_t now = shown_changes(); now != seen) {
        seen = now;
        if (!tick()) break;
      }
      if (raise_at_ && Clock::now() >= *raise_at_) {
        raise_at_.reset();
        if (ov_->shown()) {
          ov_->raise();
          ov_->present();  // what lay over it took its pixels
          impl::store_bar_rect(ov_->geometry());
          on_top_ = Clock::now();
        }
      }
    }
    end();
  }

 private:
  void end() {
    if (frame_) frame_->close();
    frame_.reset();
    impl::click_through = false;
    impl::publish_layout(std::nullopt);
    impl::store_bar_rect(std::nullopt);
  }

 private:
  void on_raw(const RawEvent& r) {
    if (r.kind == RawEvent::Kind::Key) {
      if (!r.injected) note_local_input(now_ms());
      return;
    }
    auto [x, y] = ov_->pointer();
    if (!r.injected) {
      if (r.kind != RawEvent::Kind::Motion) {
        note_local_input(now_ms());
      } else if (!last_pos_) {
        last_pos_ = {x, y};
      } else if (std::abs(x - last_pos_->first) > 2 || std::abs(y - last_pos_->second) > 2) {
        last_pos_ = {x, y};
        note_local_input(now_ms());
      }
    }
    if (!ov_->shown()) return;
    // Injected pointers over the bar make it click-through: a remote click falls to the window beneath.
    Rect b = ov_->geometry();
    if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h && r.injected != impl::click_through.load()) {
      impl::click_through = r.injected;
      ov_->set_click_through(r.injected);
      main::capture_log(r.injected ? "host bar: remote pointer over the bar - clicks pass through"
                                   : "host bar: local pointer over the bar - clickable again");
    }
    if (r.kind == RawEvent::Kind::Press && r.button == 1) down_injected_ = r.injected;
  }

  void on_event(const OverlayEvent& e) {
    if (e.kind == OverlayEvent::Kind::Covered) {
      // Back on top, at most once a second: another top-most window that does the same
      // (the red frame's strips where they meet the bar) would otherwise take turns with it.
      if (!raise_at_) raise_at_ = std::max(Clock::now(), on_top_ + 1s);
      return;
    }
    auto layout = current_layout();
    if (e.kind == OverlayEvent::Kind::Redraw) {
      if (layout) paint(*ov_, *layout);
      return;
    }
    if (!layout) return;
    if (e.kind == OverlayEvent::Kind::Press && e.button == 1) {
      if (hit_button(*layout, e.x, e.y) == 0) {
        Rect g = ov_->geometry();
        drag_ = std::pair{e.root_x - g.x, e.root_y - g.y};
        dragging_grab_ = ov_->grab_pointer();
      }
      return;
    }
    if (e.kind == OverlayEvent::Kind::Motion && drag_) {
      Rect g = ov_->geometry();
      ov_->place({e.root_x - drag_->first, e.root_y - drag_->second, g.w, g.h});
      return;
    }
    if (e.kind != OverlayEvent::Kind::Release || e.button != 1) return;
    if (drag_) {
      drag_.reset();
      if (dragging_grab_) ov_->ungrab_pointer();
      impl::store_bar_rect(ov_->geometry());
      return;
    }
    if (down_injected_) return;
    int hit = hit_button(*layout, e.x, e.y);
    if (hit == 1) {
      auto& paused = hostside::process_host_bar_flags().paused;
      bool was = paused.load();
      while (!paused.compare_exchange_weak(was, !was)) {
      }
      note_shown_change();
      main::capture_log(!was ? "host bar: control paused by the local user"
                             : "host bar: control released again by the local user");
    } else if (hit == 2) {
      if (session_count() < 2) {
        end_all_sessions();
      } else {
        show_session_menu(ov_->geometry());
      }
    }
  }

  // After a change of what the bar shows; false when the thread ends.
  bool tick() {
    auto& flags = hostside::process_host_bar_flags();
    if (!flags.bar_wanted.load()) {
      bar_thread_ended();
      if (!flags.bar_wanted.load()) return false;
      if (!claim_bar_thread()) return false;  // a newer bar thread runs
    }
    if (!any_session_live()) {
      if (ov_->shown()) ov_->hide();
      shown_.reset();
      region_applied_ = false;
      if (frame_) frame_->close();  // its thread ends now, not at its next look
      frame_.reset();
      return true;
    }
    Content now{shown_session_names(), control_paused(), assistant_notice()};
    std::optional<Rect> region = capture_region();
    if (region) {
      if (!(region_applied_ && applied_ == region)) {
        if (frame_) {
          frame_->set_area(*region);
        } else if (region->w > 0 && region->h > 0) {
          frame_ = spawn_share_frame(*region);
        }
      }
    }
    bool region_same = (region && region_applied_ && applied_ == region) || (!region && !applied_);
    bool keep_place = false;
    if (!ov_->shown()) {
      keep_place = false;
    } else if (shown_ && !(*shown_ == now)) {
      keep_place = region_same;
    } else if (!region_same) {
      keep_place = false;
    } else {
      return true;
    }
    lay_out_bar(now, region, keep_place);
    shown_ = now;
    applied_ = region;
    region_applied_ = region.has_value();
    on_top_ = Clock::now();
    return true;
  }

  void lay_out_bar(const Content& c, const std::optional<Rect>& region, bool keep_place) {
    platform::MonitorArea mon = platform::monitor_for_area(region);
    int32_t d = mon.dpi;
    size_t entries = session_count();
    std::string label = bar_label(c.names, c.paused, c.notice, entries, current_session_code());
    std::string b1 = pause_text(c.paused), b2 = end_text(entries);
    int px = (d * 14 + 48) / 96;
    BarLayout l = lay_out(label, b1, b2, ov_->text_width(label, px), ov_->text_width(b1, px), ov_->text_width(b2, px),
                          d, mon.work.w, c.paused, c.notice.has_value());
    int32_t x, y;
    auto kept = bar_rect();
    if (keep_place && kept) {
      x = kept->x, y = kept->y;
    } else {
      std::tie(x, y) = default_position(mon.work, l.width, d);
    }
    ov_->place({x, y, l.width, l.height});
    if (!shown_logged_) {
      main::capture_log(ov_->excluded() ? "host bar: shown, excluded from capture"
                                        : "host bar: shown, NOT excluded from capture (the display refused the mark)");
      shown_logged_ = true;
    }
    ov_->shape_rounded(l.height / 4);
    paint(*ov_, l);
    // The place first: whoever sees the new layout also finds the bar where it is drawn.
    impl::store_bar_rect(ov_->geometry());
    impl::publish_layout(l);
  }

  std::unique_ptr<Overlay> ov_;
  std::optional<Clock::time_point> raise_at_;  // covered: raised again then
  std::optional<Content> shown_;
  std::optional<Rect> applied_;
  bool region_applied_ = false;
  std::shared_ptr<ShareFrame> frame_;
  Clock::time_point on_top_ = Clock::now();
  std::optional<std::pair<int32_t, int32_t>> last_pos_;
  std::optional<std::pair<int32_t, int32_t>> drag_;
  bool dragging_grab_ = false;
  bool down_injected_ = false;
  bool shown_logged_ = false;
};

void bar_thread() {
  auto ov = Overlay::create("BrenvikRemoteHostBar", "Brenvik Remote", true);
  if (!ov) {
    main::capture_log("host bar: window not created: " + ov.error().text());
    bar_thread_ended();
    return;
  }
  (*ov)->set_opacity(245);
  (*ov)->set_hand_cursor();
  (*ov)->exclude_from_capture();
  Bar bar(std::move(*ov));
  bar.run();
}

// Four strips rather than one ring-shaped window over the whole area: a window
// whose box covers the shared screen kept the capture from seeing changes under it.
std::vector<Rect> frame_strips(const Rect& a, int32_t t) {
  if (a.w <= 2 * t || a.h <= 2 * t) return {a};
  return {{a.x, a.y, a.w, t}, {a.x, a.y + a.h - t, a.w, t}, {a.x, a.y + t, t, a.h - 2 * t},
          {a.x + a.w - t, a.y + t, t, a.h - 2 * t}};
}

void frame_thread(std::shared_ptr<ShareFrame> frame) {
  std::vector<std::unique_ptr<Overlay>> strips;
  for (int i = 0; i < 4; ++i) {
    auto made = Overlay::create("VantoraTeilrahmen", "VantoraTeilrahmen");
    if (!made) {
      main::capture_log("red frame: window not created: " + made.error().text());
      return;
    }
    (*made)->set_opacity(235);
    (*made)->set_click_through(true);
    (*made)->exclude_from_capture();
    strips.push_back(std::move(*made));
  }
  bool refusal_logged = false;
  std::optional<Rect> placed;
  auto on_top = Clock::now() - 1s;
  constexpr auto kNoRaise = Clock::time_point::max();
  auto raise_at = kNoRaise;  // a strip is covered: all are raised then
  for (;;) {
    for (auto& s : strips)
      for (const auto& e : s->events(0)) {
        // Uncovered again: the server has only the background, the back buffer the red.
        if (e.kind == OverlayEvent::Kind::Redraw) s->present();
        if (e.kind == OverlayEvent::Kind::Covered && raise_at == kNoRaise) raise_at = std::max(Clock::now(), on_top + 1s);
      }
    if (strips[0]->broken()) break;
    frame->changed.drain();
    std::optional<Rect> area;
    {
      std::lock_guard lk(frame->mu);
      area = frame->area;
    }
    if (!area || frame.use_count() == 1) break;
    if (!frame_area_valid(*area)) {
      for (auto& s : strips) s->hide();
      placed.reset();
    } else if (placed == area) {
      if (Clock::now() >= raise_at) {
        // Drawn again right behind the raise: what lay over them took their red.
        for (auto& s : strips) {
          s->raise();
          s->present();
        }
        on_top = Clock::now();
        raise_at = kNoRaise;
      }
    } else {
      auto parts = frame_strips(*area, frame_thickness(platform::monitor_for_area(*area).dpi));
      for (size_t i = 0; i < strips.size(); ++i) {
        if (i >= parts.size()) {
          strips[i]->hide();
          continue;
        }
        strips[i]->place(parts[i]);
        if (!strips[i]->excluded() && !refusal_logged) {
          main::capture_log("red frame: the display refused the capture mark - frame stays visible in a screen capture");
          refusal_logged = true;
        }
        strips[i]->fill({0, 0, parts[i].w, parts[i].h}, kFrameRed);
        strips[i]->present();
      }
      placed = area;
      on_top = Clock::now();
      raise_at = kNoRaise;
      continue;  // placing may have read events of the strips: they are taken first
    }
    // Until the area changes, the owner lets go (which closes it) or a strip is covered.
    std::vector<pollfd> fds;
    for (auto& s : strips) fds.push_back({s->connection_fd(), POLLIN, 0});
    fds.push_back({frame->changed.fd(), POLLIN, 0});
    int wait = frame->changed.fd() < 0 ? 250 : -1;  // without a wake descriptor it looks
    if (raise_at != kNoRaise) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(raise_at - Clock::now()).count();
      wait = int(std::clamp<int64_t>(left, 0, wait < 0 ? INT32_MAX : wait));
    }
    (void)::poll(fds.data(), nfds_t(fds.size()), wait);
  }
}

}  // namespace

bool start_bar_thread() {
  try {
    std::thread([] {
      base::set_current_thread_name("host-bar");
      bar_thread();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::shared_ptr<ShareFrame> spawn_share_frame(const Rect& area) {
  auto f = std::make_shared<ShareFrame>();
  f->area = area;
  try {
    std::thread([f]() mutable {
      base::set_current_thread_name("rahmen");
      frame_thread(std::move(f));
    }).detach();
  } catch (const std::system_error&) {
  }
  // The owner's handle closes the frame when its last copy goes, so that the thread,
  // which waits for changes only, learns of it.
  return std::shared_ptr<ShareFrame>(f.get(), [f](ShareFrame*) { f->close(); });
}

}  // namespace hostbar
