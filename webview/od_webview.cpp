// libod-webview: a WebKitGTK view inside a foreign X11 window, with a text bridge
// from the top frame and the program's navigation and new-window decisions.
#include "webview/od_webview.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kWorld = "od-bridge";
constexpr const char* kHandler = "odipc";
constexpr gsize kMaxText = 64 * 1024;

// The page's side of the bridge: window.ipc.postMessage hands a text to the isolated
// world as a DOM event; only the top frame gets either script, so sub-frames have
// no way to the handler.
constexpr const char* kPageBridge =
    "(function(){var d=document,E=CustomEvent;"
    "var ipc=Object.freeze({postMessage:function(t){if(typeof t==='string')"
    "d.dispatchEvent(new E('od-ipc',{detail:t}));}});"
    "Object.defineProperty(window,'ipc',{value:ipc,writable:false,configurable:false});})();";
// The isolated world also reports the user's own presses in the top frame (a number,
// which no page text can become): only they let the page open a window. Presses in a
// sub-frame never reach the top document.
constexpr const char* kWorldBridge =
    "document.addEventListener('od-ipc',function(e){var t=e.detail;"
    "if(typeof t==='string'&&t.length<=65536)window.webkit.messageHandlers.odipc.postMessage(t);},true);"
    "['mousedown','keydown'].forEach(function(k){document.addEventListener(k,function(e){"
    "if(e.isTrusted)window.webkit.messageHandlers.odipc.postMessage(1);},true);});";
// A press lets one window open within this time; windows come at most this often.
constexpr gint64 kGestureLifeUs = 1'000'000;
constexpr gint64 kOpenSpacingUs = 1'000'000;

struct View {
  od_view_callbacks cb{};
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  Display* display = nullptr;
  Window xid = 0;
  gint64 top_gesture_at = 0;  // the latest press in the top frame, 0: none left
  gint64 opened_at = 0;
};

WebKitWebContext* g_context = nullptr;

void put_error(char* err, size_t size, const std::string& text) {
  if (!err || size == 0) return;
  std::snprintf(err, size, "%s", text.c_str());
}

bool toolkit_ready(std::string& why) {
  static int state = 0;  // 0 not tried, 1 ready, 2 failed
  if (state == 0) {
    gdk_set_allowed_backends("x11");
    state = gtk_init_check(nullptr, nullptr) ? 1 : 2;
    if (state == 1 && !GDK_IS_X11_DISPLAY(gdk_display_get_default())) state = 2;
  }
  if (state != 1) why = "GTK could not open the X11 display";
  return state == 1;
}

WebKitWebContext* context_for(const char* data_dir) {
  if (g_context) return g_context;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", data_dir, nullptr);
  g_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return g_context;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* v = static_cast<View*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value && jsc_value_is_number(value)) {
    v->top_gesture_at = g_get_monotonic_time();
    return;
  }
  if (!value || !jsc_value_is_string(value) || !v->cb.message) return;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return;
  gsize size = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The bytes end with the string's terminating zero.
  if (size > 0 && text[size - 1] == '\0') --size;
  if (size <= kMaxText) {
    const char* top = webkit_web_view_get_uri(v->web);
    v->cb.message(v->cb.ctx, text ? text : "", size, top ? top : "");
  }
  g_bytes_unref(bytes);
}

const char* request_url(WebKitURIRequest* request) {
  const char* url = request ? webkit_uri_request_get_uri(request) : nullptr;
  return url ? url : "";
}

// Whether a user gesture that a press in the top frame started is behind this action, with
// no window opened for that press nor in the last second. Scripts (in any frame) without
// the user's press, and presses inside sub-frames, never count.
bool clicked(const View* v, WebKitNavigationAction* a) {
  gint64 now = g_get_monotonic_time();
  bool pressed = v->top_gesture_at != 0 && now - v->top_gesture_at < kGestureLifeUs;
  bool spaced = v->opened_at == 0 || now - v->opened_at >= kOpenSpacingUs;
  return webkit_navigation_action_is_user_gesture(a) && pressed && spaced;
}

// One press opens at most one window, whichever way the page asks.
void use_press(View* v) {
  v->top_gesture_at = 0;
  v->opened_at = g_get_monotonic_time();
}

// The program is told a new window's URL, the engine never makes it.
void new_window(View* v, WebKitNavigationAction* a) {
  if (!clicked(v, a)) return;
  use_press(v);
  if (v->cb.new_window) v->cb.new_window(v->cb.ctx, request_url(webkit_navigation_action_get_request(a)));
}

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* v = static_cast<View*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* a =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitNavigationType t = webkit_navigation_action_get_navigation_type(a);
      // The engine does not say which frame navigates. Clicks and forms are decided
      // here, before any request leaves; loads a script or a sub-frame starts are
      // decided when the top frame's response arrives (below), so sub-frames load.
      bool decide_now = t == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || t == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                        t == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED || webkit_navigation_action_is_user_gesture(a);
      if (!decide_now) return FALSE;
      const char* url = request_url(webkit_navigation_action_get_request(a));
      const bool by_press = clicked(v, a);
      if (v->cb.navigate && v->cb.navigate(v->cb.ctx, url, by_press)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
        if (by_press) use_press(v);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* a =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      webkit_policy_decision_ignore(decision);
      new_window(v, a);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
      const char* url = request_url(webkit_response_policy_decision_get_request(r));
      // No press is behind a load the top frame's response brings: refused, it goes nowhere.
      if (v->cb.navigate && v->cb.navigate(v->cb.ctx, url, 0)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// A script's window.open arrives here; links with a new target come as the policy
// decision above. Either way no window is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* a, gpointer data) {
  new_window(static_cast<View*>(data), a);
  return nullptr;
}

// A click gives the embedded view the keyboard, as a child window gets no focus from a window manager.
gboolean on_press(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  XSetInputFocus(v->display, v->xid, RevertToParent, CurrentTime);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return FALSE;
}

void add_script(WebKitUserContentManager* m, const char* source, const char* world) {
  WebKitUserScript* s =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m, s);
  webkit_user_script_unref(s);
}

void destroy_view(od_view* handle) {
  auto* v = reinterpret_cast<View*>(handle);
  if (!v) return;
  if (v->content) {
    g_signal_handlers_disconnect_by_data(v->content, v);
    webkit_user_content_manager_unregister_script_message_handler_in_world(v->content, kHandler, kWorld);
  }
  if (v->web) g_signal_handlers_disconnect_by_data(v->web, v);
  if (v->window) {
    g_signal_handlers_disconnect_by_data(v->window, v);
    // Back to the root first: the main window may go before the toolkit has sent
    // every request for ours, and an error about a vanished window ends the process.
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    if (v->xid) {
      XUnmapWindow(v->display, v->xid);
      XReparentWindow(v->display, v->xid, DefaultRootWindow(v->display), 0, 0);
    }
    gtk_widget_destroy(v->window);
    gdk_display_sync(gd);
    gdk_x11_display_error_trap_pop_ignored(gd);
  }
  if (v->content) g_object_unref(v->content);
  delete v;
}

int create_view(const od_view_config* c, od_view** out, char* err, size_t size) {
  std::string why;
  if (!c || !out || !c->start_url || !c->data_dir) {
    put_error(err, size, "incomplete web view settings");
    return 1;
  }
  if (!toolkit_ready(why)) {
    put_error(err, size, why);
    return 1;
  }
  auto* v = new View;
  v->cb = c->callbacks;
  v->content = webkit_user_content_manager_new();
  g_signal_connect(v->content, "script-message-received::odipc", G_CALLBACK(on_message), v);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(v->content, kHandler, kWorld)) {
    destroy_view(reinterpret_cast<od_view*>(v));
    put_error(err, size, "the page's message handler could not be registered");
    return 1;
  }
  if (c->user_script) add_script(v->content, c->user_script, nullptr);
  add_script(v->content, kPageBridge, nullptr);
  add_script(v->content, kWorldBridge, kWorld);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // Scripts may ask for new windows, as the page's other engine allows; every one is refused.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(c->data_dir),
                                        "user-content-manager", v->content, "settings", settings,
                                        "website-policies", policies, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  g_signal_connect(v->web, "decide-policy", G_CALLBACK(on_decide), v);
  g_signal_connect(v->web, "create", G_CALLBACK(on_create), v);

  v->window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_default_size(GTK_WINDOW(v->window), 1, 1);
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
  gtk_widget_add_events(v->window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(v->window, "button-press-event", G_CALLBACK(on_press), v);
  gtk_widget_realize(v->window);
  GdkWindow* gw = gtk_widget_get_window(v->window);
  GdkDisplay* gd = gdk_window_get_display(gw);
  v->display = gdk_x11_display_get_xdisplay(gd);
  v->xid = gdk_x11_window_get_xid(gw);
  gdk_x11_display_error_trap_push(gd);
  XReparentWindow(v->display, v->xid, static_cast<Window>(c->parent), 0, 0);
  XSync(v->display, False);
  int x_error = gdk_x11_display_error_trap_pop(gd);
  if (x_error != 0) {
    destroy_view(reinterpret_cast<od_view*>(v));
    put_error(err, size, "the main window cannot hold the web view (X error " + std::to_string(x_error) + ")");
    return 1;
  }
  webkit_web_view_load_uri(v->web, c->start_url);
  *out = reinterpret_cast<od_view*>(v);
  return 0;
}

int set_bounds(od_view* handle, int32_t x, int32_t y, int32_t width, int32_t height) {
  auto* v = reinterpret_cast<View*>(handle);
  if (!v || width < 1 || height < 1) return 1;
  gtk_window_move(GTK_WINDOW(v->window), x, y);
  gtk_window_resize(GTK_WINDOW(v->window), width, height);
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  XMoveResizeWindow(v->display, v->xid, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(v->display);
  return gdk_x11_display_error_trap_pop(gd) == 0 ? 0 : 1;
}

int set_visible(od_view* handle, int visible) {
  auto* v = reinterpret_cast<View*>(handle);
  if (!v) return 1;
  if (visible) {
    gtk_widget_show_all(v->window);
  } else {
    gtk_widget_hide(v->window);
  }
  return 0;
}

int run_script(od_view* handle, const char* script) {
  auto* v = reinterpret_cast<View*>(handle);
  if (!v || !script) return 1;
  webkit_web_view_evaluate_javascript(v->web, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return 0;
}

void pump() {
  for (int i = 0; i < 500 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

const od_webview_api kApi = {OD_WEBVIEW_ABI, create_view, destroy_view, set_bounds, set_visible, run_script, pump};

}  // namespace

extern "C" __attribute__((visibility("default"))) const od_webview_api* od_webview_entry(void) { return &kApi; }
