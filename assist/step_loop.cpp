/*
 * Drives one run: each step sends the history and a picture to the relay, reads one action from
 * the reply, carries it out and adds the result to the history, which the next step sends again.
 * run repeats this until a step returns false or kMaxStepsPerRun is reached; run_assistant then
 * clears the running state so that ask can start another. All of it happens on the thread ask
 * started, and the view is locked only for short accesses because other threads use it too.
 */
#include "assist/step_loop.hpp"

#include <variant>

#include "assist/corvo.hpp"
#include "assist/input_actions.hpp"
#include "assist/step_picture.hpp"
#include "assist/step_text.hpp"
#include "base/utf8.hpp"

namespace assist {

namespace {

bool is_host_operation(std::string_view type) {
  for (std::string_view t : {"windows", "system_info", "list_dir", "read_file", "write_file", "shell"})
    if (type == t) return true;
  return false;
}

void notice(CorvoAssistant& a, bool on, std::string note) {
  if (a.shared) a.shared->send_msg(proto::AiState{on, std::move(note)});
}

// An unknown type does not end the run: the text goes into the history as the result, and the next
// step sends it to the relay.
std::string carry_out(CorvoAssistant& a, const StepAnswer& ans) {
  if (is_input_action(ans.type)) return input_action(a, ans.type, ans.action_json);
  if (is_host_operation(ans.type)) return host_operation(a, ans.type, ans.action_json);
  return "unknown action: " + ans.type;
}

void record_result(CorvoAssistant& a, const StepAnswer& ans, const std::string& result) {
  std::string_view line = result;
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::string shown = first_chars(line, kOutputLineChars);
  if (!shown.empty() && !is_input_action(ans.type)) a.view.push_log(AssistLogKind::Output, std::move(shown));
  std::lock_guard lk(a.view.mu);
  a.view.history.push_back({"result", first_chars(result, kResultChars)});
  // The size test comes first because end() - kHistoryKept would lie before begin() in a shorter
  // history.
  if (a.view.history.size() > kHistoryKept)
    a.view.history.erase(a.view.history.begin(), a.view.history.end() - kHistoryKept);
}

// One step; false when the run ends (after its alert, if any).
bool step(CorvoAssistant& a) {
  if (a.stopping()) {
    a.view.push_log(AssistLogKind::Alert, std::string(text("ai.stopped")));
    return false;
  }
  a.set_status(std::string(text("ai.thinking")));
  StepPicture pic = a.shared ? take_picture(*a.shared) : StepPicture{};
  std::vector<HistoryEntry> history;
  {
    std::lock_guard lk(a.view.mu);
    // Copied so that the lock is free during the relay call, which can take long; ask can add
    // messages meanwhile.
    history = a.view.history;
  }
  app_core::ScreenSize real = a.shared ? a.shared->remote_screen.get() : app_core::ScreenSize{};
  std::string body = step_request(a.partner_id(), history, pic, real.width, real.height);
  auto reply = a.env.step(a.relay_url, a.token, "ai/step", body);
  if (!reply) {
    a.view.push_log(AssistLogKind::Alert, fill("ai.err_net", reply.error().text()));
    return false;
  }
  auto read = read_step_answer(reply->status, reply->body);
  if (auto* alert = std::get_if<StepAlert>(&read)) {
    a.view.push_log(AssistLogKind::Alert, alert->text);
    return false;
  }
  // Refers into read, which must outlive every use of ans.
  const StepAnswer& ans = std::get<StepAnswer>(read);
  {
    std::lock_guard lk(a.view.mu);
    // Added before the action runs, so the result lands behind the answer that asked for it.
    a.view.history.push_back({"assistant", ans.raw});
  }
  std::string_view say = base::trim_unicode(ans.say);
  if (!say.empty()) a.view.push_log(AssistLogKind::Reply, ans.say);
  if (ans.type == "done" || ans.type == "ask") {
    std::string_view final_text = base::trim_unicode(ans.text);
    if (!final_text.empty() && final_text != say) a.view.push_log(AssistLogKind::Reply, std::string(final_text));
    return false;
  }
  std::string label = action_label(ans.type, ans.action_json);
  a.view.push_log(AssistLogKind::Action, label);
  a.set_status(label);
  notice(a, true, label);
  std::string result = carry_out(a, ans);
  record_result(a, ans, result);
  return true;
}

}  // namespace

// Skips UTF-8 continuation bytes, so it counts code points and cuts only in front of a new one:
// "né!" with max 2 keeps three bytes, "né".
std::string first_chars(std::string_view s, size_t max) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (n++ == max) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

void run(CorvoAssistant& a) {
  if (!a.shared || a.shared->ai_version.load() == 0) {
    a.view.push_log(AssistLogKind::Alert, std::string(text("ai.host_old")));
    return;
  }
  notice(a, true, std::string(text("ai.note_thinking")));
  for (int done = 0; done < kMaxStepsPerRun && step(a); ++done) {
  }
  notice(a, false, "");
}

}  // namespace assist

namespace app_assist {

void run_assistant(const std::shared_ptr<assist::CorvoAssistant>& a) {
  assist::run(*a);
  std::lock_guard lk(a->view.mu);
  a->view.running = false;
  a->view.pending.reset();
  a->view.status.clear();
}

}  // namespace app_assist
