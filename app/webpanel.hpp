// The embedded web panel: a web view of the web app made a child of the main
// window, its request channel from the page, its bounds and visibility (touched
// only on change) and the notices posted to the page. The view itself lives in
// libod-webview, reached through its entry table.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/locked.hpp"
#include "base/result.hpp"

struct od_view;
struct od_webview_api;

namespace app_web {

// The page's texts, first in first out: at most 256 waiting, none over 64 KiB.
class RequestChannel {
 public:
  static constexpr size_t kMaxTexts = 256;
  static constexpr size_t kMaxBytes = 64 * 1024;
  // False when the text was dropped.
  bool push(std::string_view text);
  std::vector<std::string> drain();
  size_t size() const { return texts_.size(); }

 private:
  std::deque<std::string> texts_;
};

// Hands a URL to the system browser (xdg-open, the URL as its one argument, no
// shell) after the checks of an "open" request; an error when refused or not started.
base::Status open_in_browser(const std::string& url);
// The new-window handler: the window is refused; a URL that passes the checks goes to the browser.
void open_new_window(const std::string& url);

struct PanelSpec {
  uint64_t window = 0;  // the main window's X11 window
  std::string base;     // the web app's base URL
  std::string token;
  std::string lang;     // "en" or "de"
  std::string version;  // the program's version text, for the bridge script
};

class WebPanel {
 public:
  // Loads the web-view library first: "WebView2 loader not available" without it,
  // "WebView2: {}" when the view cannot be made.
  static std::expected<WebPanel, std::string> open(const PanelSpec& spec);
  // The same with a given entry table.
  static std::expected<WebPanel, std::string> open_with(const od_webview_api* api, const PanelSpec& spec);

  WebPanel(WebPanel&& other) noexcept;
  WebPanel& operator=(WebPanel&& other) noexcept;
  WebPanel(const WebPanel&) = delete;
  WebPanel& operator=(const WebPanel&) = delete;
  ~WebPanel();

  base::Status hide();
  base::Status place(int32_t x, int32_t y, int32_t width, int32_t height);
  base::Status post_notice(std::string_view text);
  // The waiting texts in order of arrival; the channel is then empty.
  std::vector<std::string> take_texts();

  const std::string& token() const { return token_; }
  int32_t x() const { return x_; }
  int32_t y() const { return y_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  bool visible() const { return visible_; }

  // Runs the toolkit's pending work once the library has been loaded by a panel.
  static void pump();

  struct Bridge;

 private:
  WebPanel() = default;
  void release();

  const od_webview_api* api_ = nullptr;
  od_view* view_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  std::string token_;
  int32_t x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  bool visible_ = false;
};

// The newest notice for the page (a session window's Notice event), one slot per
// process beside the shared host state; a newer notice replaces one not yet posted.
app_core::Locked<std::optional<std::string>>& pending_notice();

// The user-data folder of the web view: Ondara/webview beside the library's folder.
std::string data_folder();

}  // namespace app_web
