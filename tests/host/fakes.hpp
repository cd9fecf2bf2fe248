// Fakes for the host's system facilities: they record what would have been sent.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/clipboard_sync.hpp"
#include "host/display_modes.hpp"
#include "host/host_log.hpp"
#include "host/input_backend.hpp"
#include "host/pointer_session.hpp"

namespace hosttest {

using namespace hostside;

// Events as short texts: "vk 16 down", "vk 91e up", "char 41 down", "move 1,2",
// "rel 3,4", "btn 0 down", "wheel -3", "warp 5,6".
class FakeInput final : public InputBackend {
 public:
  std::vector<std::string> events;
  // Characters missing here have no key on the faked layout, and layout_key answers with none.
  std::map<char32_t, LayoutKey> layout;
  bool caps = false;
  ScreenRect desktop{0, 0, 1920, 1080};
  // Where the cursor ends up after a move: by default where it was sent.
  std::optional<Point> cursor_override;
  Point at{};

  // Known are the codes 8 to 226 except 10, so 7, 10 and 227 are unknown.
  bool knows_vk(uint16_t vk) override { return vk >= 8 && vk <= 0xE2 && vk != 0x0A; }
  // Key codes are logged in decimal and characters in upper-case hex: an extended VkStep for 91
  // gives "vk 91e down", the letter A as a CharStep gives "char 41 down".
  void send_key(const KeyStep& s) override {
    if (const auto* v = std::get_if<VkStep>(&s)) {
      events.push_back("vk " + std::to_string(v->vk) + (v->extended ? "e" : "") + (v->down ? " down" : " up"));
    } else {
      const auto& c = std::get<CharStep>(s);
      char buf[32];
      snprintf(buf, sizeof buf, "char %X %s", static_cast<unsigned>(c.cp), c.down ? "down" : "up");
      events.push_back(buf);
    }
  }
  std::optional<LayoutKey> layout_key(char32_t cp) override {
    auto it = layout.find(cp);
    if (it == layout.end()) return std::nullopt;
    return it->second;
  }
  bool caps_lock() override { return caps; }
  void move_to(int32_t x, int32_t y) override {
    events.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    at = cursor_override ? *cursor_override : Point{x, y};
  }
  // Unlike move_to this leaves at alone, so cursor() still gives the earlier position.
  void move_by(int32_t dx, int32_t dy) override {
    events.push_back("rel " + std::to_string(dx) + "," + std::to_string(dy));
  }
  void button(uint8_t code, bool down) override {
    events.push_back("btn " + std::to_string(code) + (down ? " down" : " up"));
  }
  void wheel(int32_t lines) override { events.push_back("wheel " + std::to_string(lines)); }
  std::optional<Point> cursor() override { return at; }
  // cursor_override has no effect here: the cursor lands exactly where it is set.
  void set_cursor(int32_t x, int32_t y) override {
    events.push_back("warp " + std::to_string(x) + "," + std::to_string(y));
    at = {x, y};
  }
  ScreenRect virtual_desktop() override { return desktop; }
  bool send_sas() override { return false; }
};

class FakeClipboard final : public ClipboardAccess {
 public:
  uint32_t seq = 1;
  std::optional<std::string> text;  // none: no text on the clipboard
  std::optional<ClipReadError> error;
  int reads = 0;
  std::vector<std::string> written;
  bool fail_write = false;
  bool tells = false;  // wakes its waiter at each change, as the X clipboard does
  std::function<void()> wake;

  // The number goes up before wake runs, so a waiter that looks at sequence() at once sees the
  // change.
  void set(std::string t) {
    text = std::move(t);
    ++seq;
    if (tells && wake) wake();
  }
  uint32_t sequence() override { return seq; }
  // The callback is kept in both cases, but set() calls it only when tells is true, which is also
  // the answer given here.
  bool on_change(std::function<void()> f) override {
    wake = std::move(f);
    return tells;
  }
  // The checks go in order: a preset error wins, then missing text, then size. Text of exactly max
  // bytes still passes; a longer one reports its real size. Failed reads count in reads as well.
  std::expected<std::string, ClipReadFailure> read_text(size_t max) override {
    ++reads;
    if (error) return std::unexpected(ClipReadFailure{*error, 0});
    if (!text) return std::unexpected(ClipReadFailure{ClipReadError::NoText, 0});
    if (text->size() > max) return std::unexpected(ClipReadFailure{ClipReadError::TooBig, text->size()});
    return *text;
  }
  // A refused write changes neither text nor seq. A successful one raises seq just as set() does,
  // but does not call wake.
  Status write_text(const std::string& t) override {
    if (fail_write) return base::fail("occupied");
    written.push_back(t);
    text = t;
    ++seq;
    return base::ok();
  }
};

class FakePointerPlatform final : public PointerPlatform {
 public:
  std::optional<MouseKeysSettings> mk = MouseKeysSettings{2, 7, 800, 0};
  bool mouse = true;
  std::vector<std::string> procs;
  std::vector<MouseKeysSettings> sets;
  int process_reads = 0;
  int facts_reads = 0;

  std::optional<MouseKeysSettings> get_mouse_keys() override { return mk; }
  bool set_mouse_keys(const MouseKeysSettings& s) override {
    sets.push_back(s);
    mk = s;
    return true;
  }
  PointerFacts facts() override {
    ++facts_reads;
    PointerFacts f;
    f.protocol = 0;
    f.buttons = 3;
    f.raw_mice = mouse ? 1 : 0;
    f.cursor_flags = 1;
    f.mouse_present = mouse;
    return f;
  }
  std::vector<std::string> process_names() override {
    ++process_reads;
    return procs;
  }
};

// Collects log lines while alive.
class LogCapture {
 public:
  // The hook holds this object's address, so the destructor has to take it out. Lines may arrive
  // from other threads, hence the lock.
  LogCapture() {
    set_log_hook([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { set_log_hook(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Counts lines, not occurrences: a line holding the part twice adds 1. It works on the copy from
  // lines(), so mu_ is not held during the search.
  int count(std::string_view part) const {
    int n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace hosttest

namespace hosttest {

// A pointer watch of its own on fakes, with a restore file in a fresh folder.
struct TestWatch {
  // Shared with the watch, so a test can change the fake and the clock while the watch uses them.
  std::shared_ptr<FakePointerPlatform> platform = std::make_shared<FakePointerPlatform>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  PointerWatch watch;
  TestWatch() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ondara-pw.XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    watch.platform = platform;
    watch.clock = clock;
    watch.restore_path = dir / "ondara-mousekeys.txt";
  }
  ~TestWatch() {
    // With an error code, remove_all reports a file system failure without throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(watch.restore_path.parent_path(), ec);
  }
};

}  // namespace hosttest
