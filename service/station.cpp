/*
 * Composes the line that tells where the agent runs, from the audit session, DISPLAY and the input
 * desktop, logs it and then starts the desktop watch. Parts that cannot be read show up as 0, ? or
 * an error number.
 */
#include "service/station.hpp"

#include <cstdlib>

#include "base/files.hpp"
#include "host/desktop_watch.hpp"
#include "host/service_bits.hpp"

namespace service {
namespace {

// The kernel's audit session of this process; 0 when unknown (or unset, 2^32 - 1).
uint32_t own_session() {
  auto text = base::read_file("/proc/self/sessionid", 64);
  if (!text) return 0;
  std::string_view t = base::trim(*text);
  uint64_t v = 0;
  // Ten digits are enough for 4294967295, the largest 32-bit value, and even 9999999999 fits into
  // v without overflow.
  if (t.empty() || t.size() > 10) return 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + uint64_t(c - '0');
  }
  return v >= 0xFFFFFFFFu ? 0 : uint32_t(v);
}

}  // namespace

std::string describe_station() {
  const char* display = std::getenv("DISPLAY");
  std::string station = display && *display ? object_name(display) : std::string("?");
  if (station.empty()) station = "?";
  std::string input;
  if (auto d = input_desktop_name()) {
    input = *d;
  } else {
    input = "cannot be opened (error " + std::to_string(d.error()) + ")";
  }
  return "Sitzung " + std::to_string(own_session()) + ", Station " + station + ", Desktop Default, Eingabe-Desktop " +
         input;
}

void start_agent_desktop_tracking() {
  log("Agent laeuft: " + describe_station());
  spawn_desktop_watch();
}

}  // namespace service
