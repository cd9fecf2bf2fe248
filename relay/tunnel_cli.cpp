/*
 * Carries out one operator command on a relay data folder, returning 0 on success, 1 when the work
 * failed and 2 when the command line was wrong. run_tunnel_command splits argv into options and
 * loose values and, except for gateway-pin, opens relay.db in the folder. Verbs that sign, list
 * ports or remove a device finish on their own; the others edit a copy of the device record and
 * share one write at the end. A gateway running on the same folder learns of changes through that
 * database.
 */
#include "relay/tunnel_cli.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digits.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "relay/store.hpp"
#include "relay/tunnel_gateway.hpp"
#include "relay/tunnel_sign.hpp"
#include "relay/tunnel_store.hpp"

namespace relay {
namespace {

using nlohmann::json;

int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes plain decimal digits only: a sign, a space or an empty string gives nullopt, so an option
// that was never given fails here as well. The 18-digit cap comes before the arithmetic:
// 999999999999999999 still fits int64_t, so v * 10 cannot overflow.
std::optional<int64_t> number(std::string_view s, int64_t lo, int64_t hi) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

int usage(const std::string& why) {
  std::fprintf(stderr, "od-relay tunnel: %s\n\n%s", why.c_str(), tunnel_usage_text());
  return 2;
}

int failed(const std::string& why) {
  std::fprintf(stderr, "od-relay tunnel: %s\n", why.c_str());
  return 1;
}

}  // namespace

const char* tunnel_usage_text() {
  return "usage: od-relay tunnel enrol-token --data DIR --device ID --org N [--ttl SECONDS]\n"
         "       od-relay tunnel org-ticket  --data DIR --device ID --org N --user U --name NAME [--ttl SECONDS]\n"
         "       od-relay tunnel enable|disable|remove --data DIR --device ID\n"
         "       od-relay tunnel enable --data DIR --device ID --org N   (a PC not enrolled yet: it gets a token)\n"
         "       od-relay tunnel gate  --data DIR --device ID on|off|probe SECONDS\n"
         "       od-relay tunnel ports --data DIR --device ID [PORT_ID=PORT]...\n"
         "       od-relay tunnel gateway-pin --data DIR   (the gateway key's pin; the key is made when missing)\n"
         "Tokens and tickets are printed on standard output, signed with DIR/signing.key.\n";
}

bool is_tunnel_command(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == "tunnel"; }

int run_tunnel_command(int argc, char** argv) {
  if (argc < 3) return usage("a verb is needed");
  std::string verb = argv[2];
  // Reading a missing option with opts[...] adds it with an empty value, so contains() has to be
  // asked before any such read.
  std::map<std::string, std::string> opts;
  std::vector<std::string> rest;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data" || a == "--device" || a == "--org" || a == "--user" || a == "--name" || a == "--ttl") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      opts[a] = argv[++i];
    } else if (a.starts_with("--")) {
      return usage("unknown option " + a);
    } else {
      rest.push_back(a);
    }
  }
  if (!opts.contains("--data")) return usage("--data is required");
  // Handled before --device is looked at, because the pin belongs to the folder and not to a
  // device. --data is known to be present, so a size of 1 means no other option was given.
  if (verb == "gateway-pin") {
    if (!rest.empty() || opts.size() != 1) return usage("gateway-pin takes only --data");
    if (auto st = base::create_dirs(opts["--data"], true); !st) return failed(st.error().text());
    auto p = gateway_pin(opts["--data"]);
    if (!p) return failed(p.error().text());
    std::printf("%s\n", p->c_str());
    return 0;
  }
  std::string vnid = base::digits_of(opts["--device"]);
  if (vnid.empty() || vnid.size() > 32) return usage("--device wants the PC's numeric id");
  std::filesystem::path dir = opts["--data"];
  if (auto st = base::create_dirs(dir, true); !st) return failed(st.error().text());
  auto store = TunnelStore::open(dir / "relay.db");
  if (!store) return failed(store.error().text());
  // One clock reading serves the whole command, so iat, exp and probe_end all count from the same
  // second.
  int64_t now = now_s();

  if (verb == "enrol-token" || verb == "org-ticket") {
    auto org = number(opts["--org"], 1, INT64_MAX / 2);
    if (!org) return usage("--org wants a positive number");
    bool token = verb == "enrol-token";
    // The longest lifetime is also the default: without --ttl, an enrol-token made at 1000 expires
    // at 1600 and an org-ticket at 1060.
    int64_t max_ttl = token ? 600 : 60;
    auto ttl = opts.contains("--ttl") ? number(opts["--ttl"], 1, max_ttl) : std::optional<int64_t>(max_ttl);
    if (!ttl) return usage("--ttl wants 1.." + std::to_string(max_ttl) + " seconds");
    auto signer = Signer::load_or_create(dir);
    if (!signer) return failed(signer.error().text());
    json p;
    if (token) {
      p = {{"v", 1}, {"kind", "tunnel-enrol"}, {"vnid", vnid}, {"org", *org}, {"iat", now}, {"exp", now + *ttl}};
    } else {
      auto user = number(opts["--user"], 1, INT64_MAX / 2);
      if (!user) return usage("--user wants a positive number");
      // The fresh random value keeps two tickets for the same user in the same second distinct.
      p = {{"v", 1}, {"d", vnid}, {"o", *org}, {"u", *user}, {"n", opts["--name"]},
           {"iat", now}, {"exp", now + *ttl}, {"x", random_hex(16)}, {"r", "admin"}};
    }
    auto doc = signer->sign_document(p);
    if (!doc) return failed(doc.error().text());
    std::printf("%s\n", doc->c_str());
    return 0;
  }

  // Two layers: no result means the store failed, an empty optional means it knows no such device.
  auto dev = (*store)->device(vnid);
  if (!dev) return failed(dev.error().text());
  if (!*dev && verb == "enable" && opts.contains("--org")) {
    // Marked before it enrolled: the PC's pending query hands it an enrol token for this organisation.
    auto org = number(opts["--org"], 1, INT64_MAX / 2);
    if (!org) return usage("--org wants a positive number");
    TunnelDevice marked;
    marked.vnid = vnid;
    marked.org = *org;
    marked.tunnel_enabled = true;
    *dev = marked;
  }
  if (!*dev) return failed("no tunnel device " + vnid);
  TunnelDevice d = **dev;
  if (verb == "enable" || verb == "disable") {
    d.tunnel_enabled = verb == "enable";
  } else if (verb == "remove") {
    // Returns at once, since the shared put_device below would write the removed record back.
    auto r = (*store)->remove_device(vnid);
    if (!r) return failed(r.error().text());
    std::printf("device %s removed\n", vnid.c_str());
    return 0;
  } else if (verb == "gate") {
    if (rest.empty()) return usage("gate wants on, off or probe SECONDS");
    if (rest[0] == "on" || rest[0] == "off") {
      if (rest.size() != 1) return usage("gate " + rest[0] + " takes no further value");
      d.gate = rest[0];
      d.probe_end = 0;
    } else if (rest[0] == "probe" && rest.size() == 2) {
      auto s = number(rest[1], 1, 86400);
      if (!s) return usage("probe wants 1..86400 seconds");
      d.gate = "probe";
      // Stored as an absolute time: probe 60 at 1000 ends at 1060.
      d.probe_end = now + *s;
    } else {
      return usage("gate wants on, off or probe SECONDS");
    }
  } else if (verb == "ports") {
    // The new list replaces the old one whole, so the ports verb with no pairs signs an empty
    // list.
    json targets = json::array();
    std::vector<int64_t> seen;
    for (const auto& r : rest) {
      auto eq = r.find('=');
      // "22=3389" gives port_id 22 and port 3389. The split is at the first '=', so a second one
      // lands in the port text and number() refuses it, as it does an empty side.
      auto id = eq == std::string::npos ? std::nullopt : number(r.substr(0, eq), 1, 65535);
      auto port = eq == std::string::npos ? std::nullopt : number(r.substr(eq + 1), 1, 65535);
      if (!id || !port) return usage("ports wants PORT_ID=PORT with both 1..65535, got " + r);
      if (std::find(seen.begin(), seen.end(), *id) != seen.end()) return usage("port_id " + r.substr(0, eq) + " twice");
      seen.push_back(*id);
      targets.push_back({{"port_id", *id}, {"port", *port}});
    }
    auto signer = Signer::load_or_create(dir);
    if (!signer) return failed(signer.error().text());
    // Read for its iat: with the clock at 1000 and a stored iat of 1005, the new list gets 1006.
    auto old = (*store)->allow(vnid);
    if (!old) return failed(old.error().text());
    // The device refuses an older or equally old list, so iat only rises.
    int64_t iat = *old ? std::max(now, (*old)->iat + 1) : now;
    auto doc = signer->sign_document({{"v", 1}, {"kind", "tunnel-allow"}, {"vnid", vnid}, {"iat", iat},
                                      {"targets", targets}});
    if (!doc) return failed(doc.error().text());
    // The row carries the same iat as the signed text; a running gateway compares it with the iat
    // it last delivered to decide whether to send the list.
    if (auto st = (*store)->put_allow(vnid, {iat, *doc}); !st) return failed(st.error().text());
    std::printf("device %s: %zu port(s), iat %lld\n", vnid.c_str(), targets.size(), static_cast<long long>(iat));
    return 0;
  } else {
    return usage("unknown verb " + verb);
  }
  // Reached only by enable, disable and gate; each changed its own fields of d, and the record is
  // written back whole.
  if (auto st = (*store)->put_device(d); !st) return failed(st.error().text());
  std::printf("device %s: tunnel %s, gate %s\n", vnid.c_str(), d.tunnel_enabled ? "on" : "off", d.gate.c_str());
  return 0;
}

}  // namespace relay
