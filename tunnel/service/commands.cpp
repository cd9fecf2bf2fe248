/*
 * Carries out the od-tunnel command line: real_main picks a command by the first argument, and the
 * command prints its progress and returns success or the Failure that decides the exit code. enrol
 * and ports check their arguments before the rights, and write only after both. Configuration,
 * enrolment and allow-list work is left to config, enrol, submit and allow, and control of the
 * service to the service namespace. A changed configuration reaches a running tunnel only by a
 * restart, which is why ports ends with one.
 */
#include "tunnel/service/commands.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "base/files.hpp"
#include "tunnel/config/allow.hpp"
#include "tunnel/config/audit.hpp"
#include "tunnel/config/config.hpp"
#include "tunnel/config/enrol.hpp"
#include "tunnel/config/identity.hpp"
#include "tunnel/config/submit.hpp"
#include "tunnel/config/watch.hpp"
#include "tunnel/service/service_body.hpp"
#include "tunnel/service/service_host.hpp"

namespace cli {
namespace {

using nlohmann::json;
using Out = std::expected<void, Failure>;

std::unexpected<Failure> stop(std::string text) { return std::unexpected(Failure{Error(std::move(text))}); }
std::unexpected<Failure> stop(Error e) { return std::unexpected(Failure{std::move(e)}); }
// The true flag makes main exit with 3 where stop's failures give 1, so a caller can tell an
// inactive service from a command that failed otherwise.
std::unexpected<Failure> not_activated(std::string text) { return std::unexpected(Failure{Error(std::move(text)), true}); }

Out done(Status st) {
  if (!st) return stop(st.error());
  return {};
}

// Goes to stdout, which main flushes before it writes the final error to stderr, so the two appear
// in order.
void say(const std::string& line) { std::printf("%s\n", line.c_str()); }

using service::is_elevated;

const char* kRights = "administrator rights needed (open the command prompt with \"Run as administrator\")";

// The separator goes in front of each element but the first: two gateways give "a, b", an empty
// list an empty string.
std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

void print_ports(const std::vector<config::Target>& ts) {
  if (ts.empty()) {
    say("local ports: none - nothing is reachable through the tunnel yet");
    say("  add one:  od-tunnel ports add <port_id>=<local api_server port>   (port_id = the id the operator set for this PC)");
    return;
  }
  for (const auto& t : ts)
    say("local port: port_id " + std::to_string(t.port_id) + " -> " + t.host + ":" + std::to_string(t.port));
}

Result<config::Config> load_config() {
  auto c = config::Config::load(config::config_path());
  if (!c) return base::fail(alternate(c.error()) + " - run `od-tunnel enrol <ticket>` first");
  return c;
}

using service::enrolled;

// Runs the tunnel in the console until a line (or the end) arrives on standard input.
Out cmd_run() {
  // Shared with the detached thread, which may still sit in getline after the tunnel has ended by
  // itself and this function has returned.
  auto halt = std::make_shared<allow::Watch<bool>>(false);
  // Not joined: the process ends when the tunnel has stopped.
  std::thread([halt] {
    std::string line;
    std::getline(std::cin, line);
    halt->set(true);
  }).detach();
  auto r = service::run_foreground(*halt);
  // A start failure brings its own message; without one the general error is used.
  if (!r) return stop(r.error().start_failure ? Error(r.error().start_failure->msg) : r.error().error);
  return {};
}

// Parses the whole command line before touching anything, so a mistyped option leaves the PC as it
// was. After that come the rights, the folder, the enrolment and last the service.
Out cmd_enrol(const std::vector<std::string>& args) {
  enrol::EnrolOptions opt;
  bool submit_flag = true;
  std::optional<std::string> ticket;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> target;
    if (a == "--no-submit") {
      submit_flag = false;
    } else if (a == "--rekey") {
      opt.rekey = true;
    } else if (a == "--port") {
      if (i + 1 >= args.size()) return stop("--port needs <port_id>=<local_port>");
      // The value is a separate argument, so i moves past it; otherwise the loop would take
      // "7=8080" for the ticket.
      target = args[++i];
    } else if (a.starts_with("--port=")) {
      target = a.substr(7);
    } else if (a.starts_with("--")) {
      // Must stay behind the known options, since it catches whatever else starts with "--"; only
      // what is left can be the ticket.
      return stop("unknown option " + a + "\n" + usage_text());
    } else {
      if (ticket) return stop("more than one ticket given\n" + usage_text());
      ticket = a;
    }
    // Both spellings of --port end here, and the option may be repeated: each one adds an entry to
    // opt.ports.
    if (target) {
      auto t = config::parse_port_arg(*target);
      if (!t) return stop(t.error());
      opt.ports.push_back(*t);
    }
  }
  if (!ticket) return stop(usage_text());
  if (!is_elevated()) return stop(kRights);
  // The folder has to exist with its owner and mode set before enrolment, because config.json and
  // the device key are looked for there afterwards.
  if (auto st = service::secure_data_dir(); !st) return stop(st.error());
  auto out = enrol::run(*ticket, opt, submit_flag);
  if (!out) return stop(out.error());
  std::string filled = out->filled.empty() ? "nothing filled in" : "filled in: " + join(out->filled, ", ");
  say("config.json " + std::string(out->created ? "created" : "kept") + " (" + filled + "): PC " +
      out->config.device_id + " organisation " + std::to_string(out->config.org));
  say("gateways: " + join(out->config.gateways, ", "));
  // The type is checked first because get would throw on a value that is not a string; without a
  // usable value the pin is printed empty.
  std::string pin = out->request.contains("spki_sha256") && out->request["spki_sha256"].is_string()
                        ? out->request["spki_sha256"].get<std::string>()
                        : std::string();
  say("device key pin: " + pin);
  print_ports(out->config.targets);
  // Stays false when the relay could not be reached or refused the request. With --no-submit it
  // turns true: registration was not asked for, so its absence is no error.
  bool relay_passed = false;
  if (std::holds_alternative<std::monostate>(out->relay)) {
    say("relay: not contacted (--no-submit) - send it with `od-tunnel submit`");
    relay_passed = true;
  } else if (auto* e = std::get_if<std::string>(&out->relay)) {
    say("relay: " + *e);
    say("  retry with `od-tunnel submit` (within 10 minutes) - the request is kept in enrol-request.json");
  } else {
    const auto& r = std::get<submit::Reply>(out->relay);
    say(r.describe());
    if (!r.ok()) say("  fix the cause, then `od-tunnel submit` (or a new ticket + `od-tunnel enrol <ticket> --rekey`)");
    relay_passed = r.ok();
  }
  // Tried whatever the relay said: the tunnel runs once the operator switches it on.
  auto act = service::activate_by("enrol");
  if (act)
    say("service OndaraTunnel: automatic, running");
  else
    std::fprintf(stderr, "enrolled, but the service could not be activated: %s - run `od-tunnel activate` as administrator\n",
                 alternate(act.error()).c_str());
  // The relay's failure goes first: if the service is inactive as well, the exit code is 1, not 3.
  // Code 3 therefore means that only the activation is missing.
  if (!relay_passed) return stop("enrolment is not registered at the relay yet");
  if (!act) {
    // relay_passed holds here, so a request that was sent has also been accepted and the text may
    // say "registered".
    const bool contacted = submit_flag;
    return not_activated(std::string(contacted ? "enrolled and registered at the relay" : "enrolled (not sent to the relay yet)") +
                         ", but OndaraTunnel is not active: " + alternate(act.error()) +
                         " - run `od-tunnel activate` as administrator");
  }
  return {};
}

Out cmd_submit() {
  if (!is_elevated()) return stop(kRights);
  auto r = enrol::resubmit(config::data_dir(), submit::enrol_url());
  if (!r) return stop(r.error());
  // The relay's answer is printed even when it is a refusal; the short error after it only sets
  // the exit code.
  say(r->describe());
  if (!r->ok()) return stop("not registered");
  return {};
}

// Needs no rights and reports problems as lines instead of errors: a PC without a configuration
// still gets its status and exit code 0.
Out cmd_status() {
  auto dir = config::data_dir();
  say("od-tunnel " + std::string(audit::kVersion));
  say("data folder: " + dir.string());
  say("enrolled: " + std::string(enrolled(dir) ? "yes" : "no (config.json + device key missing)"));
  // The bare load error: the enrol hint belongs to the commands that need a configuration.
  auto c = config::Config::load(config::config_path());
  if (c) {
    say("PC " + c->device_id + " organisation " + std::to_string(c->org));
    say("gateways: " + join(c->gateways, ", "));
    print_ports(c->targets);
  } else {
    say("config.json: " + alternate(c.error()));
  }
  say(allow::describe(dir));
  return {};
}

Out cmd_version() {
  say("od-tunnel " + std::string(audit::kVersion));
  say("built-in gateway pins: " + std::to_string(config::builtin_pins().size()));
  say(allow::describe(config::data_dir()));
  return {};
}

Out cmd_pin() {
  auto id = identity::DeviceIdentity::load(config::data_dir());
  if (!id) return stop(id.error());
  say(id->pin_string());
  return {};
}

// Works on a copy of the target list and settles it completely before the first write. Listing,
// usage errors and edits that change nothing therefore end before the rights check.
Out cmd_ports(const std::vector<std::string>& args) {
  auto c = load_config();
  if (!c) return stop(c.error());
  if (args.size() == 1 || args[1] == "list") {
    print_ports(c->targets);
    return {};
  }
  // Guards args[2] below: "ports add" without a value has two arguments and gets the usage text,
  // as does an unknown subcommand.
  if (args.size() == 2 || (args[1] != "add" && args[1] != "remove")) return stop(usage_text());
  auto dir = config::data_dir();
  // Asked before the value is even parsed: with a stored allow-list no local edit is accepted,
  // however well formed.
  if (allow::load_stored(dir)) {
    print_ports(c->targets);
    return stop(allow::describe(dir) +
                " is in force - it is authoritative, local edits would be replaced at the next check. The operator "
                "changes the ports at the relay; the PC fetches the new list within 10 minutes (or restart "
                "OndaraTunnel).");
  }
  std::vector<config::Target> next;
  if (args[1] == "add") {
    auto t = config::parse_port_arg(args[2]);
    if (!t) return stop(t.error());
    auto merged = config::merge_targets(c->targets, {*t});
    if (!merged) return stop(merged.error());
    // The entry is there already: success without a save or a restart, so open connections are not
    // disturbed for nothing.
    if (*merged == c->targets) {
      print_ports(c->targets);
      return {};
    }
    next = std::move(*merged);
  } else {
    std::string v(base::trim(args[2]));
    std::string digits = v.starts_with("+") ? v.substr(1) : v;
    // The length test stands before stoul, which would throw on a number too long for it. "+443"
    // gives 443 and "00080" gives 80, while "65536", "+" and an empty text are refused.
    bool num = !digits.empty() && digits.size() <= 5 &&
               std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
               std::stoul(digits) <= 65535;
    if (!num) return stop("port_id " + config::debug_quote(args[2]) + " is not a number");
    auto id = uint16_t(std::stoul(digits));
    next = c->targets;
    std::erase_if(next, [&](const config::Target& t) { return t.port_id == id; });
    // An unchanged size means that no entry had this id.
    if (next.size() == c->targets.size()) return stop("port_id " + std::to_string(id) + " is not in the local list");
  }
  if (!is_elevated()) return stop(kRights);
  // Starts from the loaded configuration, so that saving replaces the targets and keeps the other
  // settings.
  config::Config saved = *c;
  saved.targets = next;
  // Saved before the restart, because the service reads config.json when it starts.
  if (auto st = saved.save(config::config_path()); !st) return stop(st.error());
  json ids = json::array();
  for (const auto& t : next) ids.push_back(t.port_id);
  audit::log("ports_changed", {{"port_ids", ids}});
  // Three results: an error, true for restarted, false for not running. An error is only a warning
  // here, since the list is already saved and the command still succeeds.
  auto restarted = service::restart_if_running();
  if (!restarted)
    std::fprintf(stderr, "saved, but the service could not be restarted: %s (restart OndaraTunnel)\n",
                 alternate(restarted.error()).c_str());
  else if (*restarted)
    say("service restarted - the new list applies now");
  else
    say("service not running - the list applies at its next start");
  print_ports(next);
  return {};
}

}  // namespace

std::string usage_text() {
  return "usage: od-tunnel enrol <ticket> [--port <port_id>=<local_port> ...] [--rekey] [--no-submit]\n"
         "       od-tunnel ports [list] | ports add <port_id>=<local_port> | ports remove <port_id>\n"
         "       od-tunnel submit | status | run | install | uninstall | activate | pin | version";
}

std::string alternate(const Error& e) { return e.text(); }

Out real_main(const std::vector<std::string>& args) {
  if (args.empty()) return stop(usage_text());
  const std::string& c = args[0];
  if (c == "enrol") return cmd_enrol(args);
  if (c == "ports") return cmd_ports(args);
  if (c == "submit") return cmd_submit();
  if (c == "status") return cmd_status();
  if (c == "pin") return cmd_pin();
  if (c == "version") return cmd_version();
  if (c == "run") return cmd_run();
  if (c == "install") return done(service::install());
  if (c == "uninstall") return done(service::uninstall());
  if (c == "activate") {
    // Every activation failure counts as not activated, so missing rights or a missing enrolment
    // also give exit code 3 here.
    if (auto st = service::activate(); !st) return not_activated(alternate(st.error()));
    say("service OndaraTunnel: automatic, running");
    return {};
  }
  // The argument install writes into the service definition, hence absent from the usage text. How
  // the tunnel ended is reported to the manager as service status; an error returns here only if
  // the link to it cannot be made.
  if (c == "--service") return done(service::run());
  return stop(usage_text());
}

}  // namespace cli
