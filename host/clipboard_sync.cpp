/*
 * Moves text between the local clipboard and a peer. Going out, poll_clipboard checks the time and
 * the sequence number before it reads, then hands on a text that is valid, within the limit and
 * new. Coming in, apply_clipboard_text filters in the same way and writes. Both compare with
 * last_text in one ClipboardSync and then set it, which stops a received text from being sent
 * back. The record has no lock, so the two must not run on it at the same time.
 */
#include "host/clipboard_sync.hpp"

#include "base/text_format.hpp"

#include "host/host_log.hpp"
#include "base/utf8.hpp"

namespace hostside {
namespace {

using namespace std::chrono_literals;

std::string crlf_to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays, so "a\r\nb\rc" becomes
    // "a\nb\rc".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

void record_seq(ClipboardSync& sync, uint32_t s) {
  // 0 means there is no number, so it must not count as one already seen.
  sync.has_seq = s != 0;
  sync.last_seq = s;
}

void report_too_big(ClipboardSync& sync, size_t size) {
  if (sync.too_big_reported) return;
  sync.too_big_reported = true;
  log_debug(base::fmt("clipboard too big to sync ({} bytes, max {})", size, kClipboardMax));
}

class SystemClipboard final : public ClipboardAccess {
 public:
  explicit SystemClipboard(std::unique_ptr<platform::X11Clipboard> c) : c_(std::move(c)) {}
  uint32_t sequence() override { return c_->sequence(); }
  bool on_change(std::function<void()> wake) override {
    c_->on_change(std::move(wake));
    return true;
  }
  std::expected<std::string, ClipReadFailure> read_text(size_t max_bytes) override {
    auto r = c_->read_text(max_bytes);
    if (!r) return std::unexpected(r.error());
    return std::move(r->text);
  }
  Status write_text(const std::string& text) override { return c_->write_text(text); }

 private:
  std::unique_ptr<platform::X11Clipboard> c_;
};

}  // namespace

Result<std::unique_ptr<ClipboardAccess>> open_system_clipboard() {
  auto c = platform::X11Clipboard::open();
  if (!c) return base::fail(c.error());
  return std::unique_ptr<ClipboardAccess>(new SystemClipboard(std::move(*c)));
}

ClipboardSync make_clipboard_sync(ClipboardAccess* access, base::Clock::time_point now) {
  ClipboardSync s;
  s.access = access;
  s.available = access != nullptr;
  s.next_poll = now;
  return s;
}

bool same_clipboard_text(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Without a CR on either side folding changes nothing, so the two copies are saved.
  if (a.find('\r') == std::string_view::npos && b.find('\r') == std::string_view::npos) return false;
  return crlf_to_lf(a) == crlf_to_lf(b);
}

std::optional<std::string> poll_clipboard(ClipboardSync& sync, base::Clock::time_point now) {
  if (now < sync.next_poll || !sync.available || !sync.access) return std::nullopt;
  uint32_t s = sync.access->sequence();
  if (s != 0) {
    sync.next_poll = now + 150ms;
    if (sync.has_seq && s == sync.last_seq) return std::nullopt;
  } else {
    // Without a number each look reads the whole text, hence the longer pause.
    sync.next_poll = now + 600ms;
  }
  auto text = sync.access->read_text(kClipboardMax);
  if (!text) {
    switch (text.error().kind) {
      case ClipReadError::NoText:
      case ClipReadError::Conversion: record_seq(sync, s); break;
      case ClipReadError::TooBig:
        // Recording the number keeps the same oversized content from being read again every 150
        // ms.
        record_seq(sync, s);
        report_too_big(sync, text.error().size);
        break;
      default: break;  // occupied or failing: the next poll tries again
    }
    return std::nullopt;
  }
  // Recorded before the checks below, so a text they reject is not read again until the number
  // changes.
  record_seq(sync, s);
  if (text->empty()) return std::nullopt;
  if (text->size() > kClipboardMax) {
    report_too_big(sync, text->size());
    return std::nullopt;
  }
  // The other end writes what we send into its clipboard: only real text goes.
  if (!base::is_valid_utf8(*text)) return std::nullopt;
  if (same_clipboard_text(*text, sync.last_text)) return std::nullopt;
  sync.last_text = *text;
  return std::move(*text);
}

void apply_clipboard_text(ClipboardSync& sync, std::string_view text) {
  if (text.empty()) return;
  if (text.size() > kClipboardMax || !base::is_valid_utf8(text)) return;
  if (same_clipboard_text(text, sync.last_text)) return;
  // Set before the write, so a poll that sees the new sequence number finds this text already
  // known.
  sync.last_text = std::string(text);
  if (!sync.available || !sync.access) return;
  if (auto st = sync.access->write_text(sync.last_text); !st) {
    log_debug(base::fmt("Zwischenablage schreiben fehlgeschlagen: {}", st.error().text()));
  }
}

}  // namespace hostside
