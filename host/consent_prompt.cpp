/*
 * Puts one consent question to the user and returns the decision as an exit code. It matches the
 * pending request to the nonce in the arguments, then opens the window with a deadline and a
 * cancel check. A watchdog thread runs beside the window; if the shared alive flag is still false
 * after the wait, it asks with the message box and ends the process itself. The same box is the
 * fallback when the window cannot open. A cancel marker overrides whatever decision was reached.
 */
#include "host/consent_prompt.hpp"

#include <condition_variable>
#include <stop_token>
#include <thread>

#include "app/logs.hpp"
#include "base/digits.hpp"
#include "base/files.hpp"
#include "base/thread.hpp"

namespace confirmsite {

namespace {

PromptSetup demo() {
  PromptSetup s;
  s.view.identity.name = "Miriam Keller";
  s.view.identity.email = "miriam.keller@example.org";
  s.view.identity.org = 18;
  s.view.identity.verified = true;
  s.view.code = "4821";
  return s;
}

}  // namespace

std::optional<uint64_t> parse_seconds(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // 19 digits reach at most 9999999999999999999, which fits into 64 bits, so the loop needs no
  // overflow test. Longer texts are refused even when they start with zeros.
  if (t.empty() || t.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

PromptSetup prompt_setup(const std::vector<std::string>& args, const std::optional<Request>& request,
                         std::optional<int64_t> now_unix) {
  std::string nonce = args.empty() ? std::string() : args[0];
  if (nonce == "demo") return demo();
  PromptSetup s;
  // The request is used just when its nonce equals the first argument. Otherwise the view comes
  // from the arguments alone and auto_allow stays false.
  if (request && !nonce.empty() && request->nonce == nonce) {
    const account::ViewerIdentity& who = request->who;
    s.view.identity = !who.name.empty() || !who.email.empty() ? account::ViewerIdentity::cleaned(who)
                                                               : account::ViewerIdentity::self_named(request->from);
    s.view.code = request->code;
    s.auto_allow = request->auto_allow;
    if (now_unix) {
      uint64_t now = uint64_t(*now_unix);
      // The countdown covers what is left of 30 seconds since the request was made: made at 100
      // and shown at 112 leaves 18. A request dated in the future gets the full 30.
      uint64_t elapsed = now > request->at ? now - request->at : 0;
      uint64_t left = elapsed > 30 ? 0 : 30 - elapsed;
      // At least 3 seconds remain, so even a request that is long overdue is shown briefly.
      s.seconds = left < 4 ? 3 : left;
    }
    return s;
  }
  if (args.size() >= 2) s.view.code = base::digits_of(args[1], 8);
  std::string name;
  for (size_t i = 2; i < args.size(); ++i) name += (i > 2 ? " " : "") + args[i];
  s.view.identity.name = account::clean_identity_text(name, 48);
  return s;
}

// A window that never draws is replaced by the message box, whose answer ends the process.
void prompt_watchdog(std::stop_token st, const PromptEnv& env, const fs::path& folder, const std::string& nonce,
                     std::shared_ptr<std::atomic<bool>> alive, const PromptView& view) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate is always false, so a spurious wakeup does not end the wait early;
  // stop_requested then tells a stop from a timeout.
  if (cv.wait_for(lk, st, env.watchdog_wait, [] { return false; }) || st.stop_requested()) return;
  lk.unlock();
  if (alive->load()) return;
  main::capture_log("consent prompt: the window never drew - asking with the message box");
  std::optional<bool> yes = env.ask_box ? env.ask_box(view) : std::nullopt;
  // Checked after the box returns, because the question may be cancelled while the box is open.
  if (is_cancelled_at(folder, nonce)) return env.exit_process(kExitCancelled);
  if (!yes) return env.exit_process(1);
  env.exit_process(*yes ? kExitAllowed : kExitDeclined);
}

int run_prompt(const std::vector<std::string>& args, const PromptEnv& env) {
  fs::path folder = env.folder.empty() ? exchange_dir() : env.folder;
  std::string nonce = args.empty() ? std::string() : args[0];
  std::optional<Request> request = read_request_at(folder);
  auto wall = std::chrono::duration_cast<std::chrono::seconds>(env.clock->wall_now().time_since_epoch()).count();
  PromptSetup setup = prompt_setup(args, request, wall < 0 ? std::nullopt : std::optional<int64_t>(wall));

  PromptValues v;
  v.view = setup.view;
  v.clock = env.clock;
  v.start = env.clock->now();
  v.deadline = v.start + std::chrono::seconds(setup.seconds);
  v.auto_allow = setup.auto_allow;
  if (auto e = base::env("VN_PROMPT_SHOT_EXIT")) v.decline_after = parse_seconds(*e);
  v.cancel_check = [folder, nonce] { return is_cancelled_at(folder, nonce); };

  // The thread uses env, folder, nonce and v by reference; being declared after them, it is joined
  // before they go away. The view is copied because the window receives v as modifiable.
  std::jthread watchdog = base::spawn_named("prompt-watchdog", [&, view = v.view](std::stop_token st) {
    prompt_watchdog(st, env, folder, nonce, v.alive, view);
  });

  std::optional<bool> decision;
  if (auto err = env.window ? env.window(v) : std::optional<std::string>("no window")) {
    main::capture_log("consent prompt: window failed (" + *err + ") - asking with the message box");
    // Stopped before the box opens, so a watchdog still waiting does not put up a second one.
    watchdog.request_stop();
    decision = env.ask_box ? env.ask_box(v.view) : std::nullopt;
    if (!decision && !is_cancelled_at(folder, nonce)) return 1;  // nobody can be asked here
  } else {
    // A window that closed without storing an answer counts as declined.
    decision = v.answer->get().value_or(false);
  }
  watchdog.request_stop();
  if (is_cancelled_at(folder, nonce)) return kExitCancelled;
  return decision.value_or(false) ? kExitAllowed : kExitDeclined;
}

}  // namespace confirmsite
