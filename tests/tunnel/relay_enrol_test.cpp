// A real od-tunnel enrols with a real od-relay over TLS on loopback; the allow-list
// check runs against the same relay while the operator changes its tables.
#include <fcntl.h>
// Asio before the tunnel headers: its traits look up a free `submit` that the namespace would hide.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/files.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/tunnel/tunnel_fixture.hpp"
#include "tunnel/config/allow.hpp"
#include "tunnel/config/allow_loop.hpp"
#include "tunnel/config/enrol.hpp"
#include "tunnel/config/submit.hpp"
#include "tunnel/service/service_host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// code stays -1 when the program hit the time limit or was ended by a signal; a normal exit gives
// 0 to 255.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs a program with the test's environment; it ends within the limit or is killed.
Ran run(std::vector<std::string> argv, const fs::path& scratch) {
  // Output goes to files, so a program that prints a lot cannot block on a full pipe while the
  // parent only polls. The names are fixed and the files are truncated on opening, so two runs
  // must not share a scratch folder at the same time.
  fs::path o = scratch / "out.txt", e = scratch / "err.txt";
  pid_t pid = testsupport::fork_child();
  if (pid == 0) {
    int fo = ::open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), fe = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fo, 1);
    dup2(fe, 2);
    std::vector<char*> a;
    // The pointers refer to the strings in argv, which stay alive until execv; the array must end
    // with a null pointer.
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    // Reached only if execv failed. _exit leaves without running the parent's exit handlers or
    // flushing the child's copy of its buffers.
    _exit(127);
  }
  Ran r;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is running, so the loop can watch the deadline
  // between polls 5 ms apart.
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end) {
      testsupport::end_child(pid);
      r.err = "timed out";
      return r;
    }
    usleep(5000);
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = base::read_file(o).value_or("");
  r.err = base::read_file(e).value_or("");
  return r;
}

// Each test gets its own relay process and its own PC folders. operator_cmd works on the relay's
// data folder while that relay is serving, and tunnel() plays the PC, so a test switches between
// the two sides just by choosing the helper. The folders are declared first, so they are made
// before the relay starts and removed after it has ended.
struct LiveRelay : ::testing::Test {
  tunneltest::TunnelFolders f;
  testing_relay::RelayProcess relay{{}};
  std::string key_hex;
  const std::string vnid = "123456789";

  // Enrolment on a PC whose service is not installed: enrolled, but not active.
  const std::string no_service =
      "enrolled, but the service could not be activated: open service OndaraTunnel failed (win32 1060) - run `od-tunnel "
      "activate` as administrator\n";
  // Follows no_service on stderr and names the same cause. It goes with exit code 3: the enrolment
  // itself is complete, only the service is not running.
  const std::string not_active =
      "Error: enrolled and registered at the relay, but OndaraTunnel is not active: open service OndaraTunnel failed "
      "(win32 1060) - run `od-tunnel activate` as administrator\n";

  void SetUp() override {
    ASSERT_TRUE(service::ensure_account());
    // Opens the signer in the relay's own data folder, so key_hex belongs to the key that signs
    // its tickets, and a test can sign documents with that key too.
    auto signer = relay::Signer::load_or_create(relay.data());
    ASSERT_TRUE(signer) << signer.error().text();
    key_hex = signer->public_hex();
    // These variables are set in the test process, so each od-tunnel started through run()
    // inherits them.
    setenv("VN_ORG_TICKET_KEY", key_hex.c_str(), 1);
    setenv("OD_TUNNEL_RELAY", relay.ws_url().c_str(), 1);
    // OpenSSL takes its trusted certificates from this file, which lets the client accept the
    // relay's own certificate.
    setenv("SSL_CERT_FILE", (relay.data() / "tls-cert.pem").c_str(), 1);
    ASSERT_TRUE(base::write_file_atomic(f.ondara / "state.json", "{\"id\":\"" + vnid + "\"}"));
    // This build carries no gateway pin; the operator's file names one.
    ASSERT_TRUE(base::write_file_atomic(f.data / "config.json", "{\"gateway_pins\":[\"" + tunneltest::kPin + "\"]}"));
  }
  // The --data option comes last and names the running relay's folder, so a command changes the
  // tables that relay answers from.
  Ran operator_cmd(std::vector<std::string> args) {
    std::vector<std::string> a = {ONDARA_BUILD_DIR "/relay/od-relay", "tunnel"};
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.end(), {"--data", relay.data().string()});
    return run(a, f.root.path);
  }
  // Returns the trimmed output of whatever operator command it is given. Tests also use it for
  // enable, ports, gate and remove, where only the check for exit code 0 matters.
  std::string mint(std::vector<std::string> args) {
    Ran r = operator_cmd(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return std::string(base::trim(r.out));
  }
  Ran tunnel(std::vector<std::string> args) {
    std::vector<std::string> a = {ONDARA_BUILD_DIR "/tunnel/service/od-tunnel"};
    a.insert(a.end(), args.begin(), args.end());
    return run(a, f.root.path);
  }
  // A missing file reads as "(none)", so text comparisons fail with a visible value; json::parse
  // on that text would throw.
  std::string file(const char* name) { return base::read_file(f.data / name).value_or("(none)"); }
  // The defaults match vnid and the organisation the tests enrol with, so a caller names only what
  // it wants to be wrong.
  std::string token(std::string device = "123456789", std::string org = "7") {
    return mint({"enrol-token", "--device", device, "--org", org});
  }
};

TEST_F(LiveRelay, EnrolTokenSubmitRekey) {
  Ran r = tunnel({"enrol", token(), "--port", "1=8080"});
  ASSERT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_EQ(r.err, no_service + not_active);
  // The pin is read back from disk, since the key was generated in the child process and the
  // expected output has to contain it.
  auto id = identity::DeviceIdentity::load(f.data);
  ASSERT_TRUE(id) << id.error().text();
  std::string pin = id->pin_string();
  EXPECT_EQ(r.out, "config.json kept (filled in: device_id, org, gateways, targets): PC 123456789 organisation 7\n"
                   "gateways: " + config::Config::load(f.data / "config.json")->gateways[0] + ", " +
                       config::Config::load(f.data / "config.json")->gateways[1] + "\n"
                   "device key pin: " + pin + "\n"
                   "local port: port_id 1 -> 127.0.0.1:8080\n"
                   "relay accepted: PC 123456789 organisation 7 - tunnel NOT enabled yet (operator switches it on)\n");
  // The comparison is on raw text, so it also fixes the order of the keys, with detail before
  // event.
  EXPECT_NE(file("audit.log").find("{\"detail\":{\"error\":null,\"status\":200,\"tunnel_enabled\":false},\"event\":\"enrol_submitted\""),
            std::string::npos);
  EXPECT_EQ(json::parse(file("enrol-request.json"))["spki_sha256"], pin);

  // submit posts the kept request again; the relay already holds it.
  Ran s = tunnel({"submit"});
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "relay accepted: PC 123456789 organisation 7, already registered - tunnel NOT enabled yet (operator switches it on)\n");

  // Taken before the refused second enrolment, which must leave the configuration, key and kept
  // request exactly as they are even though its token is valid.
  std::string cfg = file("config.json"), key = file("device.key"), req = file("enrol-request.json");
  Ran again = tunnel({"enrol", token()});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "Error: device key exists already (" + (f.data / "device.key").string() + ")\n");
  EXPECT_EQ(file("config.json"), cfg);
  EXPECT_EQ(file("device.key"), key);
  EXPECT_EQ(file("enrol-request.json"), req);

  // Switched on before the rekey, so the answer shows that replacing the key keeps the tunnel
  // enabled.
  mint({"enable", "--device", vnid});
  Ran rk = tunnel({"enrol", token(), "--rekey"});
  EXPECT_EQ(rk.code, 3) << rk.err;
  EXPECT_NE(rk.out.find("relay accepted: PC 123456789 organisation 7, new key (rekey) - tunnel enabled"), std::string::npos)
      << rk.out;
  // The identity is loaded again because pin still holds the value of the replaced key.
  EXPECT_EQ(tunnel({"pin"}).out, identity::DeviceIdentity::load(f.data)->pin_string() + "\n");
}

TEST_F(LiveRelay, OrgTicketEnrolsOnceAndRefusals) {
  std::string ticket = mint({"org-ticket", "--device", vnid, "--org", "7", "--user", "4", "--name", "Ada"});
  // Nothing reaches the relay here, so the ticket is still unused there. The submit below is what
  // ties it to this device key.
  Ran r = tunnel({"enrol", ticket, "--no-submit"});
  ASSERT_EQ(r.code, 3) << r.err;
  // The relay was never asked, and the last line does not claim otherwise.
  EXPECT_EQ(r.err, no_service +
                       "Error: enrolled (not sent to the relay yet), but OndaraTunnel is not active: open service "
                       "OndaraTunnel failed (win32 1060) - run `od-tunnel activate` as administrator\n");
  EXPECT_NE(r.out.find("relay: not contacted (--no-submit) - send it with `od-tunnel submit`"), std::string::npos);
  EXPECT_NE(file("audit.log").find("\"by\":\"org_ticket\",\"by_name\":\"Ada\",\"by_user\":4"), std::string::npos);
  Ran s = tunnel({"submit"});
  EXPECT_EQ(s.code, 0) << s.out << s.err;
  // The same request again is harmless; the captured ticket with another key is not.
  EXPECT_EQ(tunnel({"submit"}).code, 0);
  // --rekey makes a new key, so the relay sees a used ticket with a different key and answers 403.
  // The exit code is 1 and not 3, because the registration itself failed.
  Ran replay = tunnel({"enrol", ticket, "--rekey"});
  EXPECT_EQ(replay.code, 1);
  EXPECT_NE(replay.out.find("relay refused (403): ticket_reused this ticket was used already"), std::string::npos)
      << replay.out;
  EXPECT_EQ(replay.err, no_service + "Error: enrolment is not registered at the relay yet\n");
  EXPECT_NE(file("audit.log").find("\"event\":\"enrol_submit_refused\""), std::string::npos);

  // One token names another PC, the other names organisation 8 while this PC belongs to 7. Both
  // must be refused even with --rekey, and config.json must stay unchanged.
  struct Case { std::string cred, why; };
  for (const auto& c : std::vector<Case>{
           {token("987654321"), "enrol token rejected: Device (token must be from this relay, for PC 123456789, at most 10 minutes old)"},
           {token("123456789", "8"), "ticket is for organisation 8, this PC belongs to 7"},
       }) {
    std::string before = file("config.json");
    Ran x = tunnel({"enrol", c.cred, "--rekey"});
    EXPECT_EQ(x.code, 1);
    EXPECT_EQ(x.err, "Error: " + c.why + "\n");
    // Dumping the reason as JSON adds the quotes and escapes it has in the log.
    EXPECT_NE(file("audit.log").find("{\"detail\":{\"reason\":" + json(c.why).dump() + "},\"event\":\"enrol_rejected\""),
              std::string::npos);
    EXPECT_EQ(file("config.json"), before);
  }
  // An expired token: signed by this relay's key, issued long ago.
  auto signer = relay::Signer::load_or_create(relay.data());
  // Issued at 1000 and expiring at 1300, both in Unix seconds, it ran out in 1970. Signature, PC
  // and organisation are right, so age is the only ground for refusal.
  std::string old = *signer->sign_document({{"v", 1}, {"kind", "tunnel-enrol"}, {"vnid", vnid}, {"org", 7},
                                            {"iat", 1000}, {"exp", 1300}});
  Ran x = tunnel({"enrol", old, "--rekey"});
  EXPECT_EQ(x.err, "Error: enrol token rejected: Expired (token must be from this relay, for PC 123456789, at most 10 minutes old)\n");
}

TEST_F(LiveRelay, AllowListAndGateFromTheRelay) {
  ASSERT_EQ(tunnel({"enrol", token()}).code, 3);
  auto id = identity::DeviceIdentity::load(f.data);
  ASSERT_TRUE(id);
  auto key = *base::hex_decode(key_hex);
  // Does one check in this process and returns a pair: first is the outcome for the list or an
  // error, second is the gate if there is one. Each can be present without the other's success, so
  // the tests look at both.
  auto check = [&] { return allow::refresh_gated(f.data, submit::allow_url(), *id, key); };
  auto gate_of = [](const auto& r) { return r.second ? r.second->name() : std::string("none"); };

  // The relay takes only requests newer than the last one it accepted, in whole seconds.
  auto next_second = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  // Registered but switched off, no list yet.
  auto r0 = check();
  ASSERT_TRUE(r0.first) << r0.first.error().text();
  // Having no list yet is a normal outcome and not an error, and the gate is still reported.
  EXPECT_TRUE(std::holds_alternative<allow::NoList>(*r0.first));
  EXPECT_EQ(gate_of(r0), "off");

  mint({"enable", "--device", vnid});
  mint({"ports", "--device", vnid, "1=8080", "2=22"});
  next_second();
  auto r1 = check();
  ASSERT_TRUE(r1.first) << r1.first.error().text();
  ASSERT_TRUE(std::holds_alternative<allow::Applied>(*r1.first)) << allow::debug(*r1.first);
  EXPECT_EQ(gate_of(r1), "on");
  EXPECT_EQ(config::Config::load(f.data / "config.json")->targets,
            (std::vector<config::Target>{{1, 8080, "127.0.0.1"}, {2, 22, "127.0.0.1"}}));
  EXPECT_NE(file("audit.log").find("\"event\":\"allow_applied\""), std::string::npos);
  std::string stored = file("allow.json");

  next_second();
  auto r2 = check();
  EXPECT_TRUE(std::holds_alternative<allow::Unchanged>(*r2.first)) << allow::debug(*r2.first);

  // While a signed list is in force, local edits through the command are refused, so the next step
  // changes config.json directly.
  Ran p = tunnel({"ports", "add", "3=3000"});
  EXPECT_EQ(p.code, 1);
  EXPECT_NE(p.err.find("is in force - it is authoritative"), std::string::npos);
  auto cfg = *config::Config::load(f.data / "config.json");
  // The relay's list is the same as before, yet the outcome is Applied and not Unchanged, because
  // the targets no longer agree with it. The repaired flag marks this case, and allow.json keeps
  // its content.
  cfg.targets = {{1, 9999, "127.0.0.1"}};
  ASSERT_TRUE(cfg.save(f.data / "config.json"));
  next_second();
  auto r3 = check();
  auto* rep = std::get_if<allow::Applied>(&*r3.first);
  ASSERT_NE(rep, nullptr);
  EXPECT_TRUE(rep->repaired);
  EXPECT_EQ(file("allow.json"), stored);

  // A stored list with a higher iat turns the relay's list into a rollback.
  json st = json::parse(stored);
  // Only the stored copy moves 1000 seconds ahead. The relay's list is then the older of the two
  // and must be rejected, although it was accepted before.
  st["iat"] = st["iat"].get<int64_t>() + 1000;
  ASSERT_TRUE(base::write_file_atomic(f.data / "allow.json", st.dump(2)));
  next_second();
  auto r4 = check();
  auto* rj = std::get_if<allow::Rejected>(&*r4.first);
  ASSERT_NE(rj, nullptr);
  // rfind with position 0 tests for a prefix; the numbers that follow in the message change with
  // each run.
  EXPECT_EQ(rj->why.reason().rfind("rollback: iat ", 0), 0u);

  mint({"gate", "--device", vnid, "probe", "30"});
  next_second();
  auto r5 = check();
  EXPECT_EQ(gate_of(r5), "probe");
  // The probe lasts 30 seconds and the pause has used just over one, so 25 leaves room for a slow
  // run.
  EXPECT_GE(r5.second->probe_left_s, 25u);
  mint({"gate", "--device", vnid, "off"});
  next_second();
  EXPECT_EQ(gate_of(check()), "off");
  // With the row gone the list part is an error, but the gate still says key_unknown, which a
  // caller can tell apart from an operator's off.
  mint({"remove", "--device", vnid});
  next_second();
  auto r6 = check();
  ASSERT_FALSE(r6.first);
  EXPECT_EQ(r6.first.error().text(), "relay answered 403: unknown_key this device key is not registered for PC 123456789");
  EXPECT_EQ(gate_of(r6), "key_unknown");
}

TEST_F(LiveRelay, EndpointsRefuseBadBodiesWithoutChangingRows) {
  ASSERT_EQ(tunnel({"enrol", token()}).code, 3);
  json good = json::parse(file("enrol-request.json"));
  std::string url = relay.http_base() + "/org/tunnel/enrol";
  auto post = [&](const json& body) { return submit::post(url, body); };
  struct Case { json body; unsigned status; std::string error; };
  // Each variant starts as a copy of the accepted request and differs in one field, so the answer
  // can be put down to that field.
  json wrong_pin = good, wrong_sig = good, wrong_org = good, wrong_type = good, html = good;
  wrong_pin["spki_sha256"] = tunneltest::kPin;
  std::string s = wrong_sig["pop_sig_hex"];
  // The changed digit is still hexadecimal and the length stays the same, so the body is well
  // formed and the refusal is a 403 for the signature, not a 400.
  s[10] = s[10] == '0' ? '1' : '0';
  wrong_sig["pop_sig_hex"] = s;
  wrong_org["org"] = 8;
  // The right number as a string is an error of form (400), whereas the wrong number above is
  // refused as wrong_org (403).
  wrong_type["org"] = "7";
  html["cert_pem"] = "<html>";
  // The last body lacks nearly all fields and still gets 413, so size is judged before content.
  for (const auto& c : std::vector<Case>{{wrong_pin, 400, "bad_cert"},
                                         {wrong_sig, 403, "bad_signature"},
                                         {wrong_org, 403, "wrong_org"},
                                         {wrong_type, 400, "bad_request"},
                                         {html, 400, "bad_cert"},
                                         {json::array(), 400, "bad_request"},
                                         {json{{"ticket", std::string(200000, 'a')}}, 413, "too_large"}}) {
    // An HTTP error status still counts as a result here; the status and the error name are then
    // read from it.
    auto r = post(c.body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.body.dump().substr(0, 80);
    EXPECT_EQ(r->body.value("error", ""), c.error);
  }
  // The registration is what it was: the kept request is still the one the relay holds.
  auto same = post(good);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body.value("unchanged", false), true);
  // Leaves out the fields beyond vnid and ts, so the allow endpoint must answer 400.
  auto allow_bad = submit::post(relay.http_base() + "/org/tunnel/allow", json{{"vnid", vnid}, {"ts", 1}});
  ASSERT_TRUE(allow_bad);
  EXPECT_EQ(allow_bad->status, 400u);
}

}  // namespace

namespace {

TEST_F(LiveRelay, LoopFollowsTheRelaysGateAndPorts) {
  ASSERT_EQ(tunnel({"enrol", token()}).code, 3);
  auto id = identity::DeviceIdentity::load(f.data);
  ASSERT_TRUE(id);
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(1);
  allow::Watch<config::PortMap> ports{{}};
  allow::Watch<bool> stop{false};
  allow::Watch<agent::Gate> gate{agent::Gate::Unknown};
  auto [tx, rx] = base::channel<allow::Unlisted>();
  allow::Settings s;
  s.data_dir = f.data;
  s.allow_url = submit::allow_url();
  s.relay_key = *base::hex_decode(key_hex);
  // Both intervals are longer than the 20 seconds wait_for allows. A change seen within that time
  // therefore comes from the wake flag, which is polled every 20 ms, and not from the regular
  // timer.
  s.interval = std::chrono::seconds(60);
  s.off_interval = std::chrono::seconds(60);
  s.wake_poll = std::chrono::milliseconds(20);
  s.push_spacing = std::chrono::milliseconds(1200);  // the relay takes one request per second
  allow::LoopIo io;
  io.identity = std::make_shared<identity::DeviceIdentity>(*id);
  // io holds plain pointers to these local watches, so they must stay alive until the loop has
  // ended; the Joiner below sees to that.
  io.ports = &ports;
  io.stop = &stop;
  io.gate = &gate;
  io.unlisted = std::make_shared<base::Receiver<allow::Unlisted>>(std::move(rx));
  // Atomic because the callback sets it while the test thread reads it.
  std::atomic<bool> done{false};
  // The loop is queued before the runner thread starts, since ioc.run() returns at once when it
  // has no work.
  allow::spawn_run_loop(ioc, pool, s, io, [&] { done = true; });
  std::thread runner([&] { ioc.run(); });
  auto wait_for = [](const std::function<bool()>& p) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (p()) return true;
    // One last look after the deadline, in case the condition came true during the final sleep.
    return p();
  };
  // Declared after everything the loop uses, so it is destroyed first, also when an ASSERT leaves
  // the test early. A std::thread destroyed while still joinable would end the whole program.
  struct Joiner {
    std::function<void()> f;
    ~Joiner() { f(); }
  } join{[&] {
    // Asks the loop to stop and gives it up to 5 seconds (500 times 10 ms) to finish, then stops
    // the context so that the runner can be joined in either case.
    stop.set(true);
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ioc.stop();
    runner.join();
    pool.join();
  }};

  // The PC is registered but not enabled, so the loop's first check, made without a wake flag,
  // takes the gate from Unknown to Closed.
  EXPECT_TRUE(wait_for([&] { return gate.get() == agent::Gate::Closed; }));
  mint({"enable", "--device", vnid});
  mint({"ports", "--device", vnid, "4=4000"});
  // Read before the wake flag is written; reading it later could miss the new map and wait for a
  // change that had already happened.
  uint64_t seen = ports.version();
  ASSERT_TRUE(base::write_file_atomic(f.data / "wake.flag", ""));  // as ondara's service asks for a check
  // The gate and the port map are published separately, so the wait needs both.
  EXPECT_TRUE(wait_for([&] { return gate.get() == agent::Gate::Open && ports.version() != seen; }));
  auto map = ports.get();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(4).text(), "127.0.0.1:4000");
  std::string log = file("audit.log");
  EXPECT_NE(log.find("{\"detail\":{\"connect\":false,\"probe_left_s\":null,\"relay\":\"off\"},\"event\":\"tunnel_gate\""),
            std::string::npos);
  EXPECT_NE(log.find("{\"detail\":{\"connect\":true,\"probe_left_s\":null,\"relay\":\"on\"},\"event\":\"tunnel_gate\""),
            std::string::npos);
  EXPECT_NE(log.find("\"event\":\"allow_applied\""), std::string::npos);
}

}  // namespace

namespace {

// Runs the same program without a relay, for commands that end on the PC itself.
struct Cli : ::testing::Test {
  tunneltest::TunnelFolders f;
  Ran tunnel(std::vector<std::string> args, bool unprivileged = false) {
    std::vector<std::string> a;
    // setpriv changes user, group and supplementary groups before it starts od-tunnel, so nothing
    // of root's rights is left for the rights check to find.
    if (unprivileged) a = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    a.push_back(ONDARA_BUILD_DIR "/tunnel/service/od-tunnel");
    a.insert(a.end(), args.begin(), args.end());
    return run(a, f.root.path);
  }
};

TEST_F(Cli, ParseErrorsUsageAndRights) {
  const std::string usage =
      "usage: od-tunnel enrol <ticket> [--port <port_id>=<local_port> ...] [--rekey] [--no-submit]\n"
      "       od-tunnel ports [list] | ports add <port_id>=<local_port> | ports remove <port_id>\n"
      "       od-tunnel submit | status | run | install | uninstall | activate | pin | version";
  // Cases run as root unless the last field says otherwise. The pair for uninstall shows the order
  // of checks: without rights it stops at the rights, with them it gets as far as the missing
  // service.
  struct Case { std::vector<std::string> args; std::string err; bool unprivileged = false; };
  // The scratch folder must be writable for the unprivileged run's output files.
  std::filesystem::permissions(f.root.path, std::filesystem::perms::all);
  for (const auto& c : std::vector<Case>{
           {{}, "Error: " + usage + "\n"},
           {{"Enrol"}, "Error: " + usage + "\n"},
           {{"enrol"}, "Error: " + usage + "\n"},
           {{"enrol", "T", "--port"}, "Error: --port needs <port_id>=<local_port>\n"},
           {{"enrol", "T", "U"}, "Error: more than one ticket given\n" + usage + "\n"},
           {{"enrol", "T", "--force"}, "Error: unknown option --force\n" + usage + "\n"},
           {{"enrol", "T", "--port=5"}, "Error: --port expects <port_id>=<local_port>, got \"5\"\n"},
           // Parse errors come before the rights check; a well-formed request meets it.
           {{"enrol", "T", "--port"}, "Error: --port needs <port_id>=<local_port>\n", true},
           {{"enrol", "-x"}, "Error: administrator rights needed (open the command prompt with \"Run as administrator\")\n", true},
           {{"submit"}, "Error: administrator rights needed (open the command prompt with \"Run as administrator\")\n", true},
           {{"install"}, "Error: administrator rights needed\n", true},
           {{"uninstall"}, "Error: administrator rights needed\n", true},
           {{"uninstall"}, "Error: The specified service does not exist as an installed service. (os error 1060)\n"},
           {{"--service"}, "Error: The service process could not connect to the service controller. (os error 1063)\n"},
       }) {
    Ran r = tunnel(c.args, c.unprivileged);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Not one of the cases above may leave a configuration behind, even those that carry a ticket.
  EXPECT_FALSE(std::filesystem::exists(f.data / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(f.data / "audit.log"));  // a missing service is no uninstallation
  // activate ends with 3 for every failure, also the rights and the enrolment.
  for (bool unprivileged : {true, false}) {
    // Without rights the rights message wins; with them the missing enrolment is named. The exit
    // code is the same, so only the text tells them apart.
    Ran a = tunnel({"activate"}, unprivileged);
    EXPECT_EQ(a.code, 3);
    EXPECT_EQ(a.err, unprivileged ? "Error: administrator rights needed\n"
                                  : "Error: not enrolled (config.json + device key missing) - tunnel stays inactive\n");
  }
}

TEST_F(Cli, StatusPortsAndVersionBeforeAndAfterALocalList) {
  // status treats a missing enrolment as something to report and ends with 0, while ports needs
  // the configuration and ends with 1.
  Ran st = tunnel({"status"});
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(st.out.find("enrolled: no (config.json + device key missing)\nconfig.json: " + (f.data / "config.json").string()),
            std::string::npos)
      << st.out;
  EXPECT_EQ(st.out.find("run `od-tunnel enrol"), std::string::npos) << "status reports the bare load error";
  Ran p = tunnel({"ports"});
  EXPECT_EQ(p.code, 1);
  EXPECT_TRUE(p.err.ends_with(" - run `od-tunnel enrol <ticket>` first\n")) << p.err;
  // Saving a configuration by hand stands in for the enrolment. Its target list is empty, so ports
  // has something to load but nothing to show.
  config::Config c{"123456789", 7, {"gw:443"}, {tunneltest::kPin}, {}, ""};
  ASSERT_TRUE(c.save(f.data / "config.json"));
  EXPECT_EQ(tunnel({"ports"}).out,
            "local ports: none - nothing is reachable through the tunnel yet\n"
            "  add one:  od-tunnel ports add <port_id>=<local api_server port>   (port_id = the id the operator set for this PC)\n");
  EXPECT_EQ(tunnel({"ports", "add", "7=8080"}).out, "local port: port_id 7 -> 127.0.0.1:8080\n");
  EXPECT_NE(base::read_file(f.data / "audit.log")->find("{\"detail\":{\"port_ids\":[7]},\"event\":\"ports_changed\""),
            std::string::npos);
  // Kept so that adding the same port again can be shown to write no second line.
  std::string log = *base::read_file(f.data / "audit.log");
  EXPECT_EQ(tunnel({"ports", "add", "7=8080"}).code, 0);  // unchanged: no save, no audit line
  EXPECT_EQ(*base::read_file(f.data / "audit.log"), log);
  struct Case { std::string value, err; };
  // 70000 is beyond the 65535 a port_id can hold, so it gets the same message as text that is no
  // number. 8 is well formed but unknown, which gives a different error.
  for (const auto& c : std::vector<Case>{{"-7", "Error: port_id \"-7\" is not a number\n"},
                                         {"70000", "Error: port_id \"70000\" is not a number\n"},
                                         {"", "Error: port_id \"\" is not a number\n"},
                                         {"8", "Error: port_id 8 is not in the local list\n"}})
    EXPECT_EQ(tunnel({"ports", "remove", c.value}).err, c.err);
  // Surrounding spaces and a plus sign are accepted, so this removes id 7, the only target.
  Ran rm = tunnel({"ports", "remove", " +7 "});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_TRUE(config::Config::load(f.data / "config.json")->targets.empty());
  Ran v = tunnel({"version"});
  // The build carries the pins it was configured with (scripts/run.sh gives it one).
  EXPECT_EQ(v.out, "od-tunnel 0.1.7\nbuilt-in gateway pins: " + std::to_string(config::builtin_pins().size()) +
                       "\nsigned allow-list: none (local list from enrol --port / ports add)\n");
}

}  // namespace
