// Every way `ondara` can be started from the command line, and how each run
// must end: with the exit code its command gives, never by a signal; the roles
// that never return must still run and then end on SIGTERM without a core.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/ondara_child.hpp"

namespace process_end {

using namespace std::chrono_literals;

enum class End {
  Zero,    // exit code 0
  Result,  // 0 on success, 1 on an error
  Own,     // a code of the command's own (it ends the process itself)
  Runs,    // never returns: ended from outside
  Asks,    // with a display a window waits for its person (ended from outside); without one its own code
};

struct Row {
  std::vector<std::string> args;
  End end;
};

// The one-shot commands in their order, the console clients and the roles that
// follow them; a command this build lacks must say so and end with 1.
inline const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {{"--service"}, End::Result},          {{"--install"}, End::Own},
      {{"--uninstall"}, End::Zero},          {{"--install-service"}, End::Result},
      {{"--uninstall-service"}, End::Result}, {{"--apply-update"}, End::Result},
      {{"--consent-prompt"}, End::Asks},      {{"--set-consent"}, End::Zero},
      {{"--new-password"}, End::Zero},       {{"--leave-org"}, End::Zero},
      {{"--version"}, End::Zero},            {{"-V"}, End::Zero},
      {{"--status"}, End::Result},           {{"--autostart"}, End::Result},
      {{"--update"}, End::Result},           {{"--shot"}, End::Result},
      {{"--schirmshot"}, End::Result},       {{"--connect"}, End::Own},
      {{"--session-window"}, End::Result},   {{"--inputtest"}, End::Own},
      {{"--ask"}, End::Runs},                {{"--headless"}, End::Runs},
      {{"--monitors"}, End::Result},         {{"--captest"}, End::Result},
      {{"--gputest"}, End::Result},          {{"--h264test"}, End::Result},
      {{"--videotest"}, End::Result},        {{"--p2ptest"}, End::Result},
      {{"--deltatest"}, End::Result},        {{"--uitest"}, End::Result},
      {{"--synctest"}, End::Result},         {{"--audiodev"}, End::Result},
      {{"--audioloop"}, End::Result},        {{"--e2evektor"}, End::Result},
      {{"--camtest"}, End::Result},          {{"--kameraliste"}, End::Result},
      {{"--meetalles"}, End::Result},        {{"--meetsteuer"}, End::Result},
      {{"--meetfernsteuer"}, End::Result},   {{"--meetfernsteuern"}, End::Result},
      {{"--meetempfang"}, End::Result},      {{"--meetschirm"}, End::Result},
      {{"--meetkamera"}, End::Result},       {{"--meetbild"}, End::Result},
      {{"--meetmik"}, End::Result},          {{"--meetton"}, End::Result},
      {{"--meettest"}, End::Own},            {{"--tray"}, End::Runs},
      {{"--help"}, End::Zero},               {{"--background"}, End::Runs},
      {{}, End::Runs},                       {{"--agent"}, End::Runs},
  };
  return r;
}

inline std::string shown(const std::vector<std::string>& args) {
  if (args.empty()) return "(no option)";
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Ends that take longer: the console commands wait 4 s after an error message, and
// `--install` copies the whole program (hundreds of megabytes in a build with debug
// information) beside five other rows on a loaded machine.
inline constexpr auto kCommandLimit = 60s;
// How long a role that never returns runs before the test ends it.
inline constexpr auto kRunsFor = 3s;
inline constexpr auto kTermLimit = 5s;

// Ends a run that must still be running with SIGTERM: empty when it was
// running and ended by that signal without a core.
inline std::string terminate_running(ondara_child::Child& c) {
  if (auto st = c.wait_for(0ms)) return "ended by itself with " + ondara_child::describe(*st);
  c.signal(SIGTERM);
  auto st = c.wait_for(kTermLimit);
  if (!st) return "still running 5 s after SIGTERM";
  bool by_term = WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM && !WCOREDUMP(*st);
  if (!by_term && !WIFEXITED(*st)) return "after SIGTERM: " + ondara_child::describe(*st);
  return {};
}

// One run of `row`: empty when it ended as its command says, else what went wrong.
inline std::string check_row(const Row& row, const std::optional<std::string>& display, const std::string& relay,
                             std::chrono::milliseconds runs_for = kRunsFor) {
  ondara_child::Home home;
  ondara_child::Child c(home, {row.args, display, relay});
  std::string problem;
  if (row.end == End::Runs || (row.end == End::Asks && display)) {
    if (auto st = c.wait_for(runs_for)) {
      problem = "ended by itself with " + ondara_child::describe(*st) + ", though it runs until ended";
    } else {
      problem = terminate_running(c);
    }
  } else if (auto st = c.wait_for(kCommandLimit); !st) {
    problem = "still running after " + std::to_string(kCommandLimit.count()) + " s";
  } else if (!WIFEXITED(*st)) {
    problem = "ended by " + ondara_child::describe(*st);
  } else {
    int code = WEXITSTATUS(*st);
    std::string err = c.err();
    bool lacking = !row.args.empty() && err.find(row.args[0] + ": not available in this build\n") != std::string::npos;
    bool fine = lacking              ? code == 1
                : row.end == End::Zero ? code == 0
                : row.end == End::Result ? (code == 0 || code == 1)
                                         : true;
    if (!fine) problem = "exit code " + std::to_string(code) + (lacking ? " for a command this build lacks" : "");
  }
  if (problem.empty()) return {};
  std::string err = c.err();
  if (err.size() > 400) err = err.substr(0, 400) + "...";
  return shown(row.args) + (display ? " on " + *display : " without a display") + ": " + problem +
         "\n  stderr: " + err;
}

// Runs `jobs` on `workers` threads; the problems of all jobs, in job order.
inline std::vector<std::string> run_parallel(size_t count, unsigned workers,
                                             const std::function<std::string(size_t)>& job) {
  std::vector<std::string> problems(count);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < count;) {
        try {
          problems[i] = job(i);
        } catch (const std::exception& e) {
          problems[i] = std::string("the run could not start: ") + e.what();
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  return problems;
}

}  // namespace process_end
