/*
 * Sends one notification over a session bus connection that is opened for the call and released
 * before returning, and waits for the service's reply to learn the id.
 */
#include "platform/desktop_notify.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

namespace platform {

// In the Notify arguments the two zeros after the body are element counts, giving empty actions
// and hints; the final -1 leaves the expiry to the server.
Result<uint32_t> desktop_notify(std::string_view app_name, std::string_view summary, std::string_view body) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return base::fail(std::string("session bus not reachable: ") + std::strerror(-r));
  // sd-bus takes zero-terminated strings, which a string_view does not promise.
  std::string app(app_name), title(summary), text(body);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", &err, &reply, "susssasa{sv}i", app.c_str(), 0u,
                         "dialog-information", title.c_str(), text.c_str(), 0, 0, -1);
  Result<uint32_t> out = base::fail("no notification service");
  if (r < 0) {
    // The text is copied into `out` before err is freed below.
    out = base::fail(std::string("notification not shown: ") + (err.message ? err.message : std::strerror(-r)));
  } else {
    uint32_t id = 0;
    if (sd_bus_message_read(reply, "u", &id) < 0) {
      out = base::fail("notification service gave no id");
    } else {
      out = id;
    }
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return out;
}

}  // namespace platform
