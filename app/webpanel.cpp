/*
 * Makes the embedded web view through a table of entry points and keeps its callbacks, bounds and
 * visibility together. open_with hands the view a start URL, a script and the address of a Bridge;
 * the Bridge queues the page's texts and refused links in its channel, and take_texts empties it.
 * A successful open also stores the entry table process-wide, which is what lets the static pump
 * work without a panel.
 */
#include "app/webpanel.hpp"

#include <atomic>
#include <filesystem>

#include "app/webpanel_loader.hpp"
#include "app/webpanel_text.hpp"
#include "platform/browser_launch.hpp"
#include "webview/od_webview.h"

namespace app_web {

namespace {

std::atomic<const od_webview_api*> g_pump_api{nullptr};

}  // namespace

// What the view's handlers reach: the channel and the base the page must stay under.
struct WebPanel::Bridge {
  std::string base;  // trailing "/" removed
  RequestChannel channel;

  // A null `top_url` counts as empty, which is_under_base refuses, so a message without a known
  // page is dropped.
  static void message(void* ctx, const char* text, size_t size, const char* top_url) {
    auto* b = static_cast<Bridge*>(ctx);
    // Only the web app itself may ask: the top frame must be under the base.
    if (!web::is_under_base(top_url ? top_url : "", b->base)) return;
    b->channel.push(std::string_view(text, size));
  }
  // A refused navigation goes to the browser only when the user's press started it.
  static int navigate(void* ctx, const char* url, int clicked) {
    auto* b = static_cast<Bridge*>(ctx);
    std::string_view u = url ? url : "";
    if (navigation_allowed(u, b->base)) return 1;
    // Queued as an "open" text instead of launched here, so it keeps its place among the page's
    // own requests.
    if (clicked) b->channel.push(open_request_text(u));
    return 0;
  }
  static void new_window(void*, const char* url) { open_new_window(url ? url : ""); }
};

bool RequestChannel::push(std::string_view text) {
  // A full queue drops the new text and keeps the waiting ones; a text of exactly 65536 bytes
  // still fits.
  if (text.size() > kMaxBytes || texts_.size() >= kMaxTexts) return false;
  texts_.emplace_back(text);
  return true;
}

std::vector<std::string> RequestChannel::drain() {
  std::vector<std::string> out(std::make_move_iterator(texts_.begin()), std::make_move_iterator(texts_.end()));
  texts_.clear();
  return out;
}

base::Status open_in_browser(const std::string& url) {
  // The URL becomes an argument of xdg-open; with the required http prefix it cannot begin with
  // "-".
  if (!is_openable_url(url)) return base::fail("not a web address");
  if (!platform::start_detached("xdg-open", {url})) return base::fail("Browser konnte nicht gestartet werden");
  return {};
}

void open_new_window(const std::string& url) { (void)open_in_browser(url); }

app_core::Locked<std::optional<std::string>>& pending_notice() {
  static app_core::Locked<std::optional<std::string>> slot;
  return slot;
}

std::string data_folder() {
  auto ondara = webview2_loader::ondara_folder(webview2_loader::real_inputs());
  return ondara ? (*ondara / "webview").string() : std::string();
}

std::expected<WebPanel, std::string> WebPanel::open(const PanelSpec& spec) {
  const od_webview_api* api = webview2_loader::ensure_loaded();
  if (!api) return std::unexpected(std::string("WebView2 loader not available"));
  return open_with(api, spec);
}

std::expected<WebPanel, std::string> WebPanel::open_with(const od_webview_api* api, const PanelSpec& spec) {
  if (!api) return std::unexpected(std::string("WebView2 loader not available"));
  std::string data = data_folder();
  if (!data.empty()) {
    // Errors are left in `ec` and the view is tried all the same. The permissions replace the old
    // mode, so an existing folder also ends at 0700.
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all, ec);
  }
  WebPanel p;
  p.api_ = api;
  // On the heap because the view keeps this address as callback context, and it must not change
  // when the panel is moved.
  p.bridge_ = std::make_unique<Bridge>();
  p.bridge_->base = std::string(trimmed_base(spec.base));
  p.token_ = spec.token;
  // Named locals: the config holds bare pointers into these strings, which must live until create
  // returns.
  const std::string url = start_url(spec.base, spec.lang, spec.token);
  const std::string script = bridge_script(spec.version);
  od_view_config c{};
  c.parent = spec.window;
  c.start_url = url.c_str();
  c.user_script = script.c_str();
  c.data_dir = data.c_str();
  c.callbacks = {p.bridge_.get(), &Bridge::message, &Bridge::navigate, &Bridge::new_window};
  char err[512] = {};
  if (api->create(&c, &p.view_, err, sizeof err) != 0 || !p.view_) {
    // Keeps release from destroying a view after a failed create.
    p.view_ = nullptr;
    return std::unexpected("WebView2: " + std::string(err));
  }
  g_pump_api.store(api);
  return p;
}

WebPanel::WebPanel(WebPanel&& o) noexcept { *this = std::move(o); }

WebPanel& WebPanel::operator=(WebPanel&& o) noexcept {
  if (this != &o) {
    // Frees this panel's own view first; the exchanges then leave null in the source, so its
    // destructor destroys nothing.
    release();
    api_ = std::exchange(o.api_, nullptr);
    view_ = std::exchange(o.view_, nullptr);
    bridge_ = std::move(o.bridge_);
    token_ = std::move(o.token_);
    x_ = o.x_, y_ = o.y_, width_ = o.width_, height_ = o.height_, visible_ = o.visible_;
  }
  return *this;
}

WebPanel::~WebPanel() { release(); }

void WebPanel::release() {
  // The view goes before the bridge, since its callbacks point there.
  if (api_ && view_) api_->destroy(view_);
  view_ = nullptr;
  bridge_.reset();
}

base::Status WebPanel::hide() {
  if (!visible_) return {};
  visible_ = false;
  if (api_->set_visible(view_, 0) != 0) return base::fail("the web view could not be hidden");
  return {};
}

base::Status WebPanel::place(int32_t x, int32_t y, int32_t width, int32_t height) {
  // Sizes are at least 1 while the stored ones start at 0, so the first call always sets the
  // bounds, and does so before the view is shown.
  width = std::max(width, int32_t{1});
  height = std::max(height, int32_t{1});
  if (x != x_ || y != y_ || width != width_ || height != height_) {
    x_ = x, y_ = y, width_ = width, height_ = height;
    (void)api_->set_bounds(view_, x, y, width, height);
  }
  if (!visible_) {
    visible_ = true;
    if (api_->set_visible(view_, 1) != 0) return base::fail("the web view could not be shown");
  }
  return {};
}

base::Status WebPanel::post_notice(std::string_view text) {
  if (api_->run_script(view_, notice_script(text).c_str()) != 0) return base::fail("the notice could not be posted");
  return {};
}

std::vector<std::string> WebPanel::take_texts() { return bridge_ ? bridge_->channel.drain() : std::vector<std::string>{}; }

void WebPanel::pump() {
  if (const od_webview_api* api = g_pump_api.load()) api->pump();
}

}  // namespace app_web
