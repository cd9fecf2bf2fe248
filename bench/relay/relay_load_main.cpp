// Many remote sessions through one od-relay process on loopback, each echoing tagged
// messages: what arrived, the forwarding delay and the relay's CPU per forwarded message,
// against the target: nothing lost, no cross-talk, p99 under 5 ms. The forwarding delay
// runs from the sender's write to the message's arrival in the receiver's socket (the
// kernel's stamp), one way; the delay to the receiving client's read is shown beside it,
// with the client's own CPU and loop lag: what the load client adds when it does not
// keep up or get a core. The machine's load says what else ran.
//   relay_load_bench [--sessions 1000] [--seconds 60] [--rate 10] [--threads 4] [--payload 64]
//                    [--runs 1] [--io-threads N]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/relay/relay_process.hpp"
#include "tests/support/relay_load.hpp"

namespace {

constexpr double kTargetP99Ms = 5.0;

// The first line of a /proc file, or the one that starts with `key`.
std::string proc_text(const char* file, const char* key = nullptr) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line))
    if (!key || line.starts_with(key)) return line;
  return "?";
}

// "avg10=12.00 avg60=8.00": the share of the last 10 and 60 s in which some task waited for a core.
std::string cpu_pressure() {
  std::istringstream in(proc_text("/proc/pressure/cpu", "some"));
  std::string some, a10, a60;
  in >> some >> a10 >> a60;
  return a10 + " " + a60;
}

// "1.20 0.80 0.50": the load averages of 1, 5 and 15 minutes.
std::string load_average() {
  std::istringstream in(proc_text("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

const char* verdict(bool ok) { return ok ? "meets" : "misses"; }

struct RunFigures {
  double p99_ms = 0;
  bool meets = false;
};

// One run against a fresh relay; false when it could not be set up.
bool run_once(relayload::LoadConfig cfg, const std::vector<std::string>& relay_args, RunFigures& out) {
  testing_relay::RelayProcess relay(relay_args);
  cfg.port = relay.port();
  double cpu0 = 0, cpu1 = 0, own0 = 0, own1 = 0;
  std::string load0;
  cfg.on_start = [&] {
    load0 = load_average();
    cpu0 = relayload::process_cpu_seconds(relay.pid());
    own0 = relayload::process_cpu_seconds(getpid());
  };
  cfg.on_end = [&] {
    cpu1 = relayload::process_cpu_seconds(relay.pid());
    own1 = relayload::process_cpu_seconds(getpid());
  };
  auto r = relayload::run_load(cfg);
  if (!r.error.empty()) {
    std::fprintf(stderr, "relay_load_bench: %s\n", r.error.c_str());
    return false;
  }
  const auto& t = r.total;
  const double cpu = cpu1 - cpu0, own = own1 - own0;
  const double fwd = double(std::max<uint64_t>(r.forwards, 1));
  std::printf("sessions %d through one od-relay, %.0f s, %.1f msg/s each way, %zu-byte payload\n", r.sessions_up,
              r.seconds, cfg.rate_hz, cfg.payload);
  std::printf("machine: %ld cores, load average %s at the start; tasks waiting for a core %s at the end\n",
              sysconf(_SC_NPROCESSORS_ONLN), load0.c_str(), cpu_pressure().c_str());
  std::printf("messages viewer->host %llu sent, %llu arrived; host->viewer %llu sent, %llu arrived\n",
              (unsigned long long)t.sent_to_host, (unsigned long long)t.got_at_host,
              (unsigned long long)t.sent_to_viewer, (unsigned long long)t.got_at_viewer);
  std::printf("lost %llu, reordered %llu, cross-talk %llu, corrupt %llu\n", (unsigned long long)t.lost,
              (unsigned long long)t.reordered, (unsigned long long)t.crosstalk, (unsigned long long)t.corrupt);
  std::printf("forwarding delay (write to arrival at the receiver) p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", r.p50_ms,
              r.p99_ms, r.max_ms);
  std::printf("  to the receiving client's read: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", r.read_p50_ms,
              r.read_p99_ms, r.read_max_ms);
  std::printf("relay CPU %.1f %% of a core, %.1f us per forwarded message (%llu forwards)\n", 100.0 * cpu / r.seconds,
              1e6 * cpu / fwd, (unsigned long long)r.forwards);
  std::printf("load client CPU %.1f %% of a core, %.1f us per forwarded message; its loops ran behind by p99 %.3f ms, "
              "max %.3f ms\n",
              100.0 * own / r.seconds, 1e6 * own / fwd, r.client_lag_p99_ms, r.client_lag_max_ms);
  const bool whole = t.lost == 0 && t.reordered == 0 && t.corrupt == 0 && r.forwards > 0;
  const bool apart = t.crosstalk == 0;
  const bool fast = r.p99_ms < kTargetP99Ms;
  std::printf("target: nothing lost %s; no cross-talk %s; p99 %.3f ms under %.0f ms %s: %s\n", verdict(whole),
              verdict(apart), r.p99_ms, kTargetP99Ms, verdict(fast), verdict(whole && apart && fast));
  out = {r.p99_ms, whole && apart && fast};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  relayload::LoadConfig cfg;
  cfg.sessions = 1000;
  cfg.duration = std::chrono::seconds(60);
  cfg.rate_hz = 10;
  cfg.threads = 4;
  int runs = 1;
  std::vector<std::string> relay_args = {"--insecure"};
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "relay_load_bench: %s needs a value\n", a.c_str());
      return 2;
    }
    double v = std::atof(argv[i + 1]);
    if (a == "--sessions") cfg.sessions = int(v);
    else if (a == "--seconds") cfg.duration = std::chrono::milliseconds(int64_t(v * 1000));
    else if (a == "--rate") cfg.rate_hz = v;
    else if (a == "--threads") cfg.threads = int(v);
    else if (a == "--payload") cfg.payload = std::size_t(v);
    else if (a == "--runs") runs = int(v);
    else if (a == "--io-threads") relay_args.insert(relay_args.end(), {"--io-threads", argv[i + 1]});
    else {
      std::fprintf(stderr, "relay_load_bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (cfg.sessions < 1 || cfg.rate_hz <= 0 || cfg.duration.count() <= 0 || cfg.threads < 1 || runs < 1) {
    std::fprintf(stderr, "relay_load_bench: sessions, seconds, rate, threads and runs must be positive\n");
    return 2;
  }
  try {
    std::vector<RunFigures> all;
    for (int i = 0; i < runs; ++i) {
      if (runs > 1) std::printf("-- run %d of %d\n", i + 1, runs);
      RunFigures f;
      if (!run_once(cfg, relay_args, f)) return 1;
      all.push_back(f);
      std::fflush(stdout);
    }
    if (runs > 1) {
      std::string list;
      int met = 0;
      for (const auto& f : all) {
        char b[32];
        std::snprintf(b, sizeof b, "%s%.2f", list.empty() ? "" : ", ", f.p99_ms);
        list += b;
        met += f.meets;
      }
      std::printf("%d runs: p99 %s ms; %d of %d meet the target\n", runs, list.c_str(), met, runs);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_load_bench: %s\n", e.what());
    return 1;
  }
}
