// Real processes of the tunnel suites and the tunnel benchmark: od-relay with its
// gateway role and exposed listeners, `od-tunnel` commands and `od-tunnel run`.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/tunnel/tunnel_fixture.hpp"

extern char** environ;

namespace tunneltest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kRelay = ONDARA_BUILD_DIR "/relay/od-relay";
inline const std::string kTunnel = ONDARA_BUILD_DIR "/tunnel/service/od-tunnel";
inline const std::string kVnid = "123456789";
inline bool poll_until(const std::function<bool()>& f, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

struct Ran {
  int code = -1;
  std::string out, err;
};

inline Ran run(std::vector<std::string> argv, const fs::path& scratch) {
  const fs::path o = scratch / "cmd.out", e = scratch / "cmd.err";
  pid_t pid = testsupport::exec_child(argv, environment(), o.string(), e.string());
  Ran r;
  int status = 0;
  if (!poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120s)) {
    testsupport::end_child(pid);
    r.err = "timed out";
    return r;
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = base::read_file(o).value_or("");
  r.err = base::read_file(e).value_or("");
  return r;
}

// Local services on loopback: HTTP (GET /N answers N pattern bytes), one that says
// "hi" and closes its side first, and one that records how its connection ended.
// od-relay with the gateway; its stderr names the gateway's port and pin and the exposed ports.
struct GatewayRelay {
  fs::path data, out, err;
  pid_t pid = -1;
  int api_port = 0, gw_port = 0;
  std::string pin;
  std::vector<int> exposed;

  // `listen` and `gateway` fixed (HOST:PORT) let a restarted relay keep its addresses.
  GatewayRelay(const fs::path& dir, const std::vector<std::string>& exposes, const std::string& listen = "127.0.0.1:0",
               const std::string& gateway = "127.0.0.1:0")
      : data(dir / "relay"), out(dir / "relay.out"), err(dir / "relay.err") {
    fs::create_directories(data);
    std::vector<std::string> argv = {kRelay, "--listen", listen, "--data", data.string(), "--gateway", gateway};
    for (const auto& e : exposes) argv.insert(argv.end(), {"--tunnel-expose", e});
    pid = testsupport::exec_child(argv, environment(), out.string(), err.string());
    const bool up = poll_until([&] {
      std::string o = base::read_file(out).value_or(""), e = base::read_file(err).value_or("");
      std::smatch m;
      if (!std::regex_search(o, m, std::regex("listening on wss://127\\.0\\.0\\.1:([0-9]+)/"))) return false;
      api_port = std::stoi(m[1]);
      if (!std::regex_search(e, m, std::regex("tunnel gateway on 127\\.0\\.0\\.1:([0-9]+), key pin (sha256:[0-9a-f]{64})")))
        return false;
      gw_port = std::stoi(m[1]);
      pin = m[2];
      exposed.clear();
      const std::regex expose_line("tunnel expose 127\\.0\\.0\\.1:([0-9]+) ->");
      for (std::sregex_iterator it(e.begin(), e.end(), expose_line), end; it != end; ++it)
        exposed.push_back(std::stoi((*it)[1]));
      return exposed.size() == exposes.size();
    }, 20s);
    if (!up)
      throw std::runtime_error("od-relay with gateway did not start: " + base::read_file(out).value_or("") +
                               base::read_file(err).value_or(""));
  }
  ~GatewayRelay() { testsupport::end_child(pid, 5s); }
};

// `od-tunnel run` with a pipe on its standard input.
struct TunnelRun {
  pid_t pid = -1;
  int in = -1;
  explicit TunnelRun(const fs::path& scratch) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string o = (scratch / "run.out").string(), e = (scratch / "run.err").string();
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      testsupport::die_with_parent(parent);
      dup2(fds[0], 0);
      int fo = ::open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), fe = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fo, 1);
      dup2(fe, 2);
      close(fds[0]);
      close(fds[1]);
      execl(kTunnel.c_str(), kTunnel.c_str(), "run", nullptr);
      _exit(127);
    }
    setpgid(pid, pid);
    close(fds[0]);
    in = fds[1];
  }
  // Says one line; the exit code, or -1 when it did not end in time.
  int finish() {
    (void)!write(in, "\n", 1);
    int status = 0;
    if (!poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
  ~TunnelRun() {
    if (in >= 0) close(in);
    testsupport::end_child(pid);
  }
};


// Points the tunnel of `f` at the relay: its keys and address in the environment, the PC's
// id, and config.json with the gateway and its pin. The gateway's address.
inline std::string point_at(const GatewayRelay& relay, const TunnelFolders& f) {
  auto signer = relay::Signer::load_or_create(relay.data);
  if (!signer) throw std::runtime_error("relay signing key: " + signer.error().text());
  setenv("VN_ORG_TICKET_KEY", signer->public_hex().c_str(), 1);
  setenv("OD_TUNNEL_RELAY", ("wss://127.0.0.1:" + std::to_string(relay.api_port) + "/vn/ws").c_str(), 1);
  setenv("SSL_CERT_FILE", (relay.data / "tls-cert.pem").c_str(), 1);
  const std::string gw = "127.0.0.1:" + std::to_string(relay.gw_port);
  if (!base::write_file_atomic(f.ondara / "state.json", "{\"id\":\"" + kVnid + "\"}") ||
      !base::write_file_atomic(f.data / "config.json",
                               "{\"gateways\":[\"" + gw + "\"],\"gateway_pins\":[\"" + relay.pin + "\"]}"))
    throw std::runtime_error("cannot write the tunnel's files");
  return gw;
}

// `od-relay tunnel ARGS --data <relay data>`: the operator's side.
inline Ran operator_cmd(const GatewayRelay& relay, std::vector<std::string> args, const fs::path& scratch) {
  std::vector<std::string> a = {kRelay, "tunnel"};
  a.insert(a.end(), args.begin(), args.end());
  a.insert(a.end(), {"--data", relay.data.string()});
  return run(a, scratch);
}

}  // namespace tunneltest
