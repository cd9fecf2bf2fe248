#include "assist/step_text.hpp"

#include "assist/texts.hpp"
#include "base/json.hpp"

namespace assist {

using nlohmann::json;

namespace {

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string str(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

}  // namespace

std::string step_request(std::string_view partner_id, const std::vector<HistoryEntry>& history, const StepPicture& pic,
                         uint32_t real_w, uint32_t real_h) {
  json hist = json::array();
  for (const auto& e : history) hist.push_back({{"role", e.role}, {"text", e.text}});
  bool has = !pic.base64.empty();
  json j = {{"h", has ? pic.h : real_h},
            {"history", std::move(hist)},
            {"id", std::string(partner_id)},
            {"image", has ? pic.base64 : std::string()},
            {"info", "Windows PC, real screen " + std::to_string(real_w) + "x" + std::to_string(real_h)},
            {"w", has ? pic.w : real_w}};
  return dump(j);
}

std::variant<StepAnswer, StepAlert> read_step_answer(unsigned status, std::string_view body) {
  json j = json::parse(body.begin(), body.end(), nullptr, false);
  if (status == 403) return StepAlert{std::string(text("ai.not_allowed"))};
  if (status == 429) return StepAlert{std::string(text("ai.too_many"))};
  if (status != 200) return StepAlert{fill("ai.err_server", std::to_string(status) + " " + str(j, "error"))};
  if (!j.is_object() || !j.contains("action") || !j["action"].is_object())
    return StepAlert{fill("ai.err_server", "no action")};
  StepAnswer a;
  a.raw = str(j, "raw");
  a.say = str(j, "say");
  const json& act = j["action"];
  a.type = act.contains("type") && act["type"].is_string() ? act["type"].get<std::string>() : "done";
  a.text = str(act, "text");
  a.action_json = dump(act);
  return a;
}

std::string action_label(std::string_view type, std::string_view action_json) {
  json a = json::parse(action_json.begin(), action_json.end(), nullptr, false);
  auto val = [&](const char* k) { return a.is_object() && a.contains(k) ? dump(a[k]) : std::string("null"); };
  if (type == "click") {
    const char* key = a.is_object() && a.value("double", json()) == true ? "ai.act_dblclick"
                      : str(a, "button") == "right"                      ? "ai.act_rclick"
                                                                         : "ai.act_click";
    return fill(key, val("x") + ", " + val("y"));
  }
  struct Plain {
    std::string_view type, key;
  };
  for (auto [t, k] : {Plain{"move", "ai.act_move"}, {"drag", "ai.act_drag"}, {"scroll", "ai.act_scroll"},
                      {"wait", "ai.act_wait"}, {"windows", "ai.act_windows"}, {"system_info", "ai.act_sysinfo"}})
    if (type == t) return std::string(text(k));
  if (type == "type") return fill("ai.act_type", short_text(str(a, "text"), 40));
  if (type == "key") return fill("ai.act_key", str(a, "keys"));
  if (type == "list_dir") return fill("ai.act_list", short_text(str(a, "path"), 60));
  if (type == "read_file") return fill("ai.act_read", short_text(str(a, "path"), 60));
  if (type == "write_file") return fill("ai.act_write", short_text(str(a, "path"), 60));
  if (type == "shell") return fill("ai.act_shell", short_text(str(a, "command"), 60));
  return std::string(type);
}

}  // namespace assist
