// The texts of one assistant step: the request sent to the relay, the reading of
// its answer (or the alert that ends the run), and an action's label.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assist/records.hpp"
#include "assist/texts.hpp"

namespace assist {

struct StepAnswer {
  std::string raw, say;
  std::string type;         // "done" when missing or not text
  std::string text;         // the action's "text" (done/ask), empty when not text
  std::string action_json;  // the action object, compact
};

struct StepAlert {
  std::string text;
};

struct StepPicture {
  std::string base64;  // empty: no picture
  uint32_t w = 0, h = 0;
};

std::string step_request(std::string_view partner_id, const std::vector<HistoryEntry>& history, const StepPicture& pic,
                         uint32_t real_w, uint32_t real_h);
// The answer of "ai/step" with its HTTP status.
std::variant<StepAnswer, StepAlert> read_step_answer(unsigned status, std::string_view body);
std::string action_label(std::string_view type, std::string_view action_json);

}  // namespace assist
