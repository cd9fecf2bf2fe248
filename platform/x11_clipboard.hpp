// The X11 CLIPBOARD selection as a text clipboard: reading as UTF8_STRING,
// owning and serving it after a write, and a change counter fed by XFixes
// selection events (the clipboard's sequence number).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace platform {

enum class ClipReadError { NoText, Conversion, Occupied, NotSupported, TooBig, Other };

struct ClipText {
  std::string text;
};

struct ClipReadFailure {
  ClipReadError kind = ClipReadError::Other;
  size_t size = 0;  // for TooBig: the size the owner announced or that was seen
};

// Runs its own thread with its own connection and a hidden window that owns
// the selection after a write; calls are safe from any thread.
class X11Clipboard {
 public:
  static Result<std::unique_ptr<X11Clipboard>> open(const std::string& display = "");
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // Changes with every new owner of CLIPBOARD; never 0.
  uint32_t sequence() const;
  // Called on the clipboard's own thread right after each change of the sequence (so a
  // waiter need not look by the clock); must not block. Replaces the one set before.
  void on_change(std::function<void()> f);
  // Texts longer than max_bytes are refused with TooBig and never held whole.
  std::expected<ClipText, ClipReadFailure> read_text(size_t max_bytes);
  // Takes ownership of CLIPBOARD and serves the text to other clients.
  Status write_text(std::string text);
  // The same for a PNG image, served as image/png.
  Status write_png(std::string png);

 private:
  struct Impl;
  Status write(std::string data, bool png);
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
