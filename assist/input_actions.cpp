/*
 * Turns one input action of a step into mouse and key messages to the controlled PC, spaced by
 * short sleeps. input_action reads the JSON, builds a Mapper from the current sent size and picks
 * the handler by type; the handler returns a short result text for the run. A missing or
 * non-numeric coordinate counts as 0. The calls block the thread of the run, and their sleeps and
 * clock come from env.
 */
#include "assist/input_actions.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "assist/corvo.hpp"
#include "assist/step_picture.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace assist {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Pause after a finished mouse or key action; the run takes its next picture afterwards, so a
// shorter one could show the screen before it has reacted.
constexpr auto kSettle = 900ms;
constexpr size_t kMaxTypedChars = 4000;

double number(const json& a, const char* key) {
  return a.contains(key) && a[key].is_number() ? a[key].get<double>() : 0.0;
}

struct Mapper {
  uint32_t sw, sh;
  proto::MouseMove at(const json& a, const char* kx, const char* ky) const {
    return {map_coordinate(number(a, kx), sw), map_coordinate(number(a, ky), sh)};
  }
};

void send(CorvoAssistant& a, proto::Msg m) {
  if (a.shared) a.shared->send_msg(std::move(m));
}

std::string click(CorvoAssistant& a, const json& j, const Mapper& m) {
  std::string button = j.contains("button") && j["button"].is_string() ? j["button"].get<std::string>() : "";
  // Any other or missing name gives 0, the button drag uses as well.
  uint8_t b = button == "middle" ? 2 : button == "right" ? 1 : 0;
  int count = j.contains("double") && j["double"] == true ? 2 : 1;
  send(a, m.at(j, "x", "y"));
  a.env.sleep(60ms);
  for (int i = 0; i < count; ++i) {
    send(a, proto::MouseButton{b, true});
    a.env.sleep(40ms);
    send(a, proto::MouseButton{b, false});
    a.env.sleep(70ms);
  }
  a.env.sleep(kSettle);
  return "clicked";
}

std::string drag(CorvoAssistant& a, const json& j, const Mapper& m) {
  auto from = m.at(j, "x", "y"), to = m.at(j, "x2", "y2");
  send(a, from);
  a.env.sleep(60ms);
  send(a, proto::MouseButton{0, true});
  // Nine points at tenths of the way: x from 100 to 200 gives 110 to 190, and the exact end
  // follows after the loop.
  for (int k = 1; k <= 9; ++k) {
    send(a, proto::MouseMove{from.x + (to.x - from.x) * k / 10, from.y + (to.y - from.y) * k / 10});
    a.env.sleep(30ms);
  }
  send(a, to);
  a.env.sleep(30ms);
  send(a, proto::MouseButton{0, false});
  a.env.sleep(kSettle);
  return "dragged";
}

std::string scroll(CorvoAssistant& a, const json& j, const Mapper& m) {
  send(a, m.at(j, "x", "y"));
  // Stays -3 unless lines is an integer; 2.5 or a text changes nothing.
  int32_t lines = -3;
  if (j.contains("lines")) {
    const json& l = j["lines"];
    if (l.is_number_unsigned()) {
      uint64_t u = l.get<uint64_t>();
      if (u <= uint64_t(std::numeric_limits<int64_t>::max())) lines = int32_t(uint32_t(u));
    } else if (l.is_number_integer()) {
      lines = int32_t(uint32_t(uint64_t(l.get<int64_t>())));
    }
  }
  send(a, proto::Wheel{lines});
  a.env.sleep(kSettle);
  return "scrolled";
}

std::string type_text(CorvoAssistant& a, const json& j) {
  std::string text = j.contains("text") && j["text"].is_string() ? j["text"].get<std::string>() : "";
  auto cps = base::utf8_decode(text);
  // The cut counts code points, not bytes, so no character is split. At 16 ms each, 4000 of them
  // take about 64 s, so the loop below keeps testing for a stop.
  if (cps.size() > kMaxTypedChars) cps.resize(kMaxTypedChars);
  for (uint32_t c : cps) {
    // CR LF types one line break, from the LF alone.
    if (c == '\r') continue;
    proto::Key key = c == '\n' ? proto::Key{2, true, false} : c == '\t' ? proto::Key{3, true, false} : proto::Key{c, false, false};
    for (bool down : {true, false}) {
      if (a.stopping()) return "stopped";
      key.down = down;
      send(a, key);
      a.env.sleep(8ms);
    }
  }
  a.env.sleep(kSettle);
  return "typed";
}

std::string press_keys(CorvoAssistant& a, const json& j) {
  std::string given = j.contains("keys") && j["keys"].is_string() ? j["keys"].get<std::string>() : "";
  std::string lower = given;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::pair<uint16_t, bool>> keys;
  bool unknown = false;
  // Splits at each plus sign: "ctrl+c" gives the parts at 0 and 5, then at becomes 7, past the
  // size of 6, and the loop ends. Clamping the npos of the last search to the size makes this
  // work.
  for (size_t at = 0; at <= lower.size();) {
    size_t plus = std::min(lower.find('+', at), lower.size());
    std::string_view part = base::trim_unicode(std::string_view(lower).substr(at, plus - at));
    at = plus + 1;
    if (part.empty()) continue;
    auto vk = a.env.vk_for_name ? a.env.vk_for_name(part) : std::nullopt;
    if (!vk) unknown = true;
    else keys.push_back(*vk);
  }
  // Tested before the first message, so a bad combination presses nothing.
  if (unknown || keys.empty() || keys.size() > 4) return "unknown key combination: " + given;
  for (auto [vk, ext] : keys) {
    send(a, proto::KeyVk{vk, ext, true});
    a.env.sleep(30ms);
  }
  // Released in reverse: ctrl+c lets c go before ctrl, so the modifier covers the whole key press.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    send(a, proto::KeyVk{it->first, it->second, false});
    a.env.sleep(30ms);
  }
  a.env.sleep(kSettle);
  return "pressed";
}

std::string wait(CorvoAssistant& a, const json& j) {
  int64_t seconds = 2;
  if (j.contains("seconds")) {
    const json& s = j["seconds"];
    // 0 becomes 1 and 60 becomes 10; a negative or fractional number keeps 2.
    if (s.is_number_unsigned()) seconds = int64_t(std::clamp<uint64_t>(s.get<uint64_t>(), 1, 10));
    else if (s.is_number_integer() && s.get<int64_t>() >= 0) seconds = std::clamp<int64_t>(s.get<int64_t>(), 1, 10);
  }
  auto end = a.env.now() + std::chrono::seconds(seconds);
  while (a.env.now() < end && !a.stopping()) a.env.sleep(100ms);
  return "waited";
}

}  // namespace

bool is_input_action(std::string_view type) {
  for (std::string_view t : {"click", "move", "drag", "scroll", "type", "key", "wait"})
    if (type == t) return true;
  return false;
}

std::string input_action(CorvoAssistant& a, std::string_view type, std::string_view action_json) {
  json j = json::parse(action_json.begin(), action_json.end(), nullptr, false);
  if (!j.is_object()) j = json::object();
  // Without a session the size is 1 by 1, and send drops the messages.
  auto [sw, sh] = a.shared ? current_sent_size(*a.shared) : std::pair<uint32_t, uint32_t>{1, 1};
  Mapper m{sw, sh};
  if (type == "click") return click(a, j, m);
  if (type == "move") {
    send(a, m.at(j, "x", "y"));
    a.env.sleep(kSettle);
    return "moved";
  }
  if (type == "drag") return drag(a, j, m);
  if (type == "scroll") return scroll(a, j, m);
  if (type == "type") return type_text(a, j);
  if (type == "key") return press_keys(a, j);
  if (type == "wait") return wait(a, j);
  return "unknown action: " + std::string(type);
}

}  // namespace assist
