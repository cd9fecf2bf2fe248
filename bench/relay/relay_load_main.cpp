// Many remote sessions through one od-relay process on loopback, each echoing tagged
// messages: what arrived, the forwarding delay (sender's write to receiver's read, one
// way) and the relay's CPU per forwarded message, against the target p99 < 5 ms.
//   relay_load_bench [--sessions 1000] [--seconds 60] [--rate 10] [--threads 4] [--payload 64]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/relay/relay_process.hpp"
#include "tests/support/relay_load.hpp"

int main(int argc, char** argv) {
  relayload::LoadConfig cfg;
  cfg.sessions = 1000;
  cfg.duration = std::chrono::seconds(60);
  cfg.rate_hz = 10;
  cfg.threads = 4;
  std::vector<std::string> relay_args = {"--insecure"};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    double v = std::atof(argv[i + 1]);
    if (a == "--sessions") cfg.sessions = int(v);
    else if (a == "--io-threads") relay_args.insert(relay_args.end(), {"--io-threads", argv[i + 1]});
    else if (a == "--seconds") cfg.duration = std::chrono::milliseconds(int64_t(v * 1000));
    else if (a == "--rate") cfg.rate_hz = v;
    else if (a == "--threads") cfg.threads = int(v);
    else if (a == "--payload") cfg.payload = std::size_t(v);
    else {
      std::fprintf(stderr, "relay_load_bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (cfg.sessions < 1 || cfg.rate_hz <= 0 || cfg.duration.count() <= 0 || cfg.threads < 1) {
    std::fprintf(stderr, "relay_load_bench: sessions, seconds, rate and threads must be positive\n");
    return 2;
  }
  try {
    testing_relay::RelayProcess relay(relay_args);
    cfg.port = relay.port();
    double cpu0 = 0, cpu1 = 0;
    cfg.on_start = [&] { cpu0 = relayload::process_cpu_seconds(relay.pid()); };
    cfg.on_end = [&] { cpu1 = relayload::process_cpu_seconds(relay.pid()); };
    auto r = relayload::run_load(cfg);
    if (!r.error.empty()) {
      std::fprintf(stderr, "relay_load_bench: %s\n", r.error.c_str());
      return 1;
    }
    const auto& t = r.total;
    double cpu = cpu1 - cpu0;
    std::printf("sessions %d through one od-relay, %.0f s, %.1f msg/s each way, %zu-byte payload\n", r.sessions_up,
                r.seconds, cfg.rate_hz, cfg.payload);
    std::printf("messages viewer->host %llu sent, %llu arrived; host->viewer %llu sent, %llu arrived\n",
                (unsigned long long)t.sent_to_host, (unsigned long long)t.got_at_host,
                (unsigned long long)t.sent_to_viewer, (unsigned long long)t.got_at_viewer);
    std::printf("lost %llu, reordered %llu, cross-talk %llu, corrupt %llu\n", (unsigned long long)t.lost,
                (unsigned long long)t.reordered, (unsigned long long)t.crosstalk, (unsigned long long)t.corrupt);
    std::printf("forwarding delay p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", r.p50_ms, r.p99_ms, r.max_ms);
    std::printf("relay CPU %.1f %% of a core, %.1f us per forwarded message (%llu forwards)\n",
                100.0 * cpu / r.seconds, r.forwards ? 1e6 * cpu / double(r.forwards) : 0.0,
                (unsigned long long)r.forwards);
    bool clean = t.lost == 0 && t.reordered == 0 && t.crosstalk == 0 && t.corrupt == 0;
    std::printf("target: nothing lost, no cross-talk, p99 under 5 ms: %s\n",
                clean && r.p99_ms < 5.0 ? "meets" : "misses");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_load_bench: %s\n", e.what());
    return 1;
  }
}
