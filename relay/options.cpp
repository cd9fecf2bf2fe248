/*
 * Reads od-relay's argument vector in two independent passes: one lifts the STUN address out, the
 * other fills a ServerOptions from what remains. An option that parse_options does not know is an
 * error, so take_stun_option has to run on the same argc and argv first. Each value is checked as
 * its option is met, while rules between options wait until the vector has been read, which leaves
 * the user free to order them. Failures come back as text in the Result; nothing is printed or
 * opened here.
 */
#include <charconv>
#include <string_view>

#include "relay/options.hpp"
#include "relay/server.hpp"

namespace relay {
namespace {

// True only when the whole of `s` is a number that fits T. from_chars skips no blanks and takes no
// plus sign, and for unsigned types no minus either. "80x" leaves p at the x and fails, although
// `out` already holds 80, so `out` counts only after a true result.
template <class T>
bool parse_num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// The defaults in parentheses are written by hand and have to follow ServerOptions: 16777216 is
// its 16u << 20 and 268435456 its 256u << 20.
const char* usage_text() {
  return "usage: od-relay --listen HOST:PORT --data DIR [--tls-cert FILE --tls-key FILE | --insecure]\n"
         "                [--token USER:TOKEN]... [--pending-timeout-ms N] [--max-message BYTES]\n"
         "                [--memory-budget BYTES]\n"
         "                [--stun HOST:PORT] [--media IP:PORT] [--releases DIR] [--io-threads N]\n"
         "                [--gateway HOST:PORT [--tunnel-expose LISTEN=DEVICE:PORT_ID]...]\n"
         "                [--ai-allow USER:PCID]... [--ai-steps-per-hour N] [--ai-script FILE | --ai-upstream URL]\n"
         "\n"
         "Serves the relay WebSocket endpoint /vn/ws and the JSON API under /vn/.\n"
         "  --listen HOST:PORT     IP address (or localhost) and port; PORT 0 lets the system pick one\n"
         "  --data DIR             data folder: relay.db (SQLite), generated TLS files\n"
         "  --tls-cert/--tls-key   PEM certificate chain and key; without them a self-signed\n"
         "                         certificate is generated at first start and kept in DIR\n"
         "                         (tls-cert.pem, tls-key.pem)\n"
         "  --releases DIR         update packages offered under /vn/ru/ (manifest.json names them;\n"
         "                         default DIR/releases of the data folder)\n"
         "  --insecure             plain ws:// and http:// (clients need VN_ALLOW_INSECURE_RELAY=1)\n"
         "  --token USER:TOKEN     accept TOKEN as bearer token of USER (repeatable; kept in\n"
         "                         relay.db, table tokens, as the SHA-256 hex of the token)\n"
         "  --pending-timeout-ms N how long a viewer waits for the host's session tunnel (30000)\n"
         "  --max-message BYTES    largest WebSocket message of a paired session (16777216)\n"
         "  --memory-budget BYTES  messages the relay holds at once, all connections together\n"
         "                         (268435456); beyond it large reads wait and slow receivers are cut\n"
         "  --io-threads N         threads that carry the connections' traffic (default: half the\n"
         "                         cores, 1 to 4); pairing and the API keep one thread of their own\n"
         "  --stun HOST:PORT       also answer STUN Binding requests on this UDP address\n"
         "  --media IP:PORT        carry meeting voice and pictures (WebRTC) on this UDP address;\n"
         "                         IP is also the address offered to participants (0.0.0.0: the\n"
         "                         address of the outgoing interface)\n"
         "\n"
         "API: GET /vn/health; GET or POST /vn/echo with 'authorization: Bearer TOKEN'.\n"
         "Meetings (at the server root):\n"
         "  POST /api/meeting                       create (bearer token; body {\"titel\":...})\n"
         "  GET  /api/meeting/ID                    200 active, 410 ended (\"owner\" for its creator), 404\n"
         "  GET  /api/meeting/ID/teilnehmer?pass=P  who is in the meeting\n"
         "  POST /api/meeting/ID/reopen             reopen an ended meeting (creator only)\n"
         "  WebSocket /ws                           meeting rooms: join, chat, waiting room, moderation\n"
         "Tunnel: POST /vn/org/tunnel/enrol, POST /vn/org/tunnel/allow; the operator's verbs are\n"
         "  od-relay tunnel ... (see od-relay tunnel --help). DIR/signing.key signs tickets and lists;\n"
         "  its public key is printed on standard error at start.\n"
         "  --gateway HOST:PORT    the tunnel gateway for od-tunnel agents (TLS 1.3; its key, made at first\n"
         "                         start in DIR/tunnel-gateway.key, and its pin are printed on standard error)\n"
         "  --tunnel-expose LISTEN=DEVICE:PORT_ID  carry each connection accepted on LISTEN (HOST:PORT) to\n"
         "                         the device's port PORT_ID (repeatable; the bound port is printed)\n"
         "  --ai-allow USER:PCID   let USER use the assistant on PCID besides the PC's organisation admins\n"
         "  --ai-steps-per-hour N  assistant steps per user and hour (120)\n"
         "  --ai-script FILE       answer assistant steps from this JSON list, in order per user and PC\n"
         "  --ai-upstream URL      forward assistant steps to this model endpoint\n"
         "The first line on standard output names the address it listens on.\n";
}

// Compacts argv in place: {od-relay, --stun, A, --data, D} with argc 5 becomes {od-relay, --data,
// D} with argc 3, and A is returned.
Result<std::optional<std::string>> take_stun_option(int& argc, char** argv) {
  std::optional<std::string> stun;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--stun") {
      // On this return argc still has its old value while earlier entries may already have moved,
      // so the vector is not fit for parsing afterwards.
      if (i + 1 >= argc) return base::fail("--stun needs a value");
      stun = argv[++i];
      continue;
    }
    // `out` never runs ahead of `i`, so a write lands only on a slot that has already been read.
    argv[out++] = argv[i];
  }
  argc = out;
  // Keeps the C rule that argv[argc] is null, now at the shortened end.
  argv[argc] = nullptr;
  return stun;
}

Result<ServerOptions> parse_options(int argc, char** argv, bool& help) {
  ServerOptions o;
  help = false;
  bool have_listen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next word as the value and moves the loop's own `i` past it. The word is taken
    // whatever it looks like: "--data --insecure" names a folder called --insecure.
    auto value = [&](std::string_view name) -> Result<std::string_view> {
      if (i + 1 >= argc) return base::fail(std::string(name) + " needs a value");
      return std::string_view(argv[++i]);
    };
    // Returns before the checks for required options, so --help works alone; a bad option in front
    // of it has already failed by then.
    if (a == "--help" || a == "-h") {
      help = true;
      return o;
    } else if (a == "--insecure") {
      o.insecure = true;
    } else if (a == "--listen") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      // The last colon separates the port, because an IPv6 host has colons of its own:
      // "[::1]:8443" gives "[::1]" and "8443", and the brackets come off below. ":8443" is refused
      // for want of a host.
      auto colon = v->rfind(':');
      if (colon == std::string_view::npos || colon == 0) return base::fail("--listen wants HOST:PORT");
      std::string_view host = v->substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      o.host = host == "localhost" ? std::string("127.0.0.1") : std::string(host);
      // The range check comes from the type of o.port: 70000 does not fit uint16_t and fails, as
      // does an empty port, while 0 passes and means a port of the system's choice.
      if (!parse_num(v->substr(colon + 1), o.port)) return base::fail("--listen: bad port");
      have_listen = true;
    } else if (a == "--media") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      o.media_listen = std::string(*v);
    } else if (a == "--data") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      o.data_dir = std::string(*v);
    } else if (a == "--releases") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      o.releases_dir = std::string(*v);
    } else if (a == "--tls-cert" || a == "--tls-key") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      (a == "--tls-cert" ? o.tls_cert : o.tls_key) = std::string(*v);
    } else if (a == "--token") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      // The first colon splits here, unlike --listen, so a token may contain colons: "anna:a:b" is
      // user "anna" with token "a:b". Neither side may be empty.
      auto colon = v->find(':');
      if (colon == std::string_view::npos || colon == 0 || colon + 1 == v->size())
        return base::fail("--token wants USER:TOKEN");
      o.tokens.emplace_back(std::string(v->substr(0, colon)), std::string(v->substr(colon + 1)));
    } else if (a == "--pending-timeout-ms") {
      auto v = value(a);
      unsigned long ms = 0;
      // A missing value, text and zero share one message. The test of `v` comes first because *v
      // may be read only when there is a value.
      if (!v || !parse_num(*v, ms) || ms == 0) return base::fail("--pending-timeout-ms wants a positive number");
      o.limits.pending_timeout = std::chrono::milliseconds(ms);
    } else if (a == "--max-message") {
      auto v = value(a);
      // The number goes straight into `o` before its lower bound is tested; that does no harm,
      // since a refused value discards the whole of `o`.
      if (!v || !parse_num(*v, o.max_message) || o.max_message < 1024)
        return base::fail("--max-message wants a number of at least 1024");
    } else if (a == "--memory-budget") {
      auto v = value(a);
      if (!v || !parse_num(*v, o.memory_budget) || o.memory_budget < (1u << 20))
        return base::fail("--memory-budget wants a number of at least 1048576");
    } else if (a == "--io-threads") {
      auto v = value(a);
      // The default 0, which lets the relay choose by cores, cannot be asked for explicitly:
      // leaving the option out is the way to get it.
      if (!v || !parse_num(*v, o.io_threads) || o.io_threads < 1 || o.io_threads > 64)
        return base::fail("--io-threads wants a number from 1 to 64");
    } else {
      return base::fail("unknown option " + std::string(a));
    }
  }
  // A flag is needed because host and port have defaults, so their values cannot show whether
  // --listen was given.
  if (!have_listen) return base::fail("--listen is required");
  if (o.data_dir.empty()) return base::fail("--data is required");
  // After this line certificate and key are both set or both absent, which is why the next check
  // needs to look at the certificate alone.
  if (o.tls_cert.has_value() != o.tls_key.has_value()) return base::fail("--tls-cert and --tls-key go together");
  if (o.insecure && o.tls_cert) return base::fail("--insecure and --tls-cert exclude each other");
  return o;
}

}  // namespace relay
