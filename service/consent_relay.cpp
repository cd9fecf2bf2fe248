/*
 * Each step first clears out prompts that are finished, then handles a new question at most once.
 * The nonce links the question, its answer and the records in prompts, and last_nonce carries it
 * from one step to the next.
 */
#include "service/consent_relay.hpp"

#include <algorithm>

#include "base/files.hpp"

namespace service {

bool valid_prompt_word(std::string_view w) {
  if (w.empty() || w.size() > 64) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void ConsentRelay::step(const ConsentHooks& h) {
  auto req = h.read_request ? h.read_request() : std::nullopt;
  std::string nonce = req ? req->nonce : std::string();
  bool answered = req && h.answered && h.answered(nonce);
  // Runs even without a request: the nonce is then empty and answered false, so check_prompt can
  // still settle leftover prompts.
  if (h.check_prompt)
    std::erase_if(prompts, [&](PromptRecord& p) { return !h.check_prompt(nonce, answered, p); });
  if (!req || answered || nonce == last_nonce) return;
  // Stored before the word check, so a malformed request is logged once and not again on every
  // step.
  last_nonce = nonce;
  if (!valid_prompt_word(req->nonce) || !valid_prompt_word(req->code)) {
    if (h.log) h.log("consent: request ignored - nonce or code is not a plain word");
    return;
  }
  if (req->local || !h.sessions || !h.start_prompt) return;
  for (const auto& s : h.sessions()) {
    if (s.id == 0 || !s.active || base::trim(s.user).empty() || s.id == req->skip_session) continue;
    auto pid = h.start_prompt(s, {h.program, "--consent-prompt", req->nonce, req->code});
    if (!pid) {
      if (h.log) h.log("consent: prompt in session " + std::to_string(s.id) + " failed: " + pid.error().text());
      continue;
    }
    if (h.log) h.log("consent: question shown in session " + std::to_string(s.id));
    prompts.push_back(PromptRecord{req->nonce, *pid});
  }
}

}  // namespace service
