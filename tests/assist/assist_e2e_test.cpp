// The assistant end to end: od-relay answering from a script, a real
// `ondara --headless` host on the test display, and a viewer session with the step
// loop in this process. Also the notice owner rule with a second session on the same host.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "assist/corvo.hpp"
#include "assist/texts.hpp"
#include "base/json.hpp"
#include "viewer/session/viewer_session.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/headless_host.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPassword = "corvo prüft 3";

template <class F>
bool wait_for(F f, std::chrono::milliseconds limit = 30000ms) {  // generous: the machine may be loaded
  return testsupport::eventually(f, limit, 20ms);
}

std::vector<std::vector<std::string>> rows(const fs::path& db, const char* sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* t = sqlite3_column_text(st, i);
        r.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(r));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `ondara --headless` on the test display, confirmed at once, with its own folders. The synthetic
// test host would not do: its sessions have no host-bar slot, so the notice owner rule refuses them.
std::unique_ptr<testsupport::HeadlessHost> start_host(const std::string& relay_url, const fs::path& dir) {
  fs::create_directories(dir / "config");
  // No host bar or red frame windows on the shared display.
  std::ofstream(dir / "config" / "consent.json") << R"({"consent":"unattended","indicator":false})";
  const char* display = std::getenv("DISPLAY");
  std::vector<std::string> env = {"VN_RELAY=" + relay_url, "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=" + kPassword,
                                  "VN_AUTOCONFIRM=1", "VN_CONFIG=" + (dir / "config").string(),
                                  "VN_REGISTRY_ROOT=" + (dir / "registry").string(), "HOME=" + dir.string(),
                                  "TMPDIR=" + dir.string(), "PATH=/usr/bin:/bin",
                                  std::string("DISPLAY=") + (display ? display : ":0")};
  return std::make_unique<testsupport::HeadlessHost>(ONDARA_BUILD_DIR "/ondara", env);
}

// One viewer session of this process to the host, with its own session record.
struct Viewer {
  std::shared_ptr<app_core::HostState> shared;
  std::jthread task;
  std::atomic<bool> admitted{false};
  Viewer(const std::string& relay_url, const std::string& id) {
    app_core::HostStateInit init;
    init.relay_url = relay_url;
    shared = std::make_shared<app_core::HostState>(init);
    viewer::ViewerContext ctx{shared, relay_url, {}};
    ctx.options.on_admitted = [this] { admitted = true; };
    task = std::jthread([ctx, id](std::stop_token st) {
      (void)viewer::run_session(id, ctx, viewer::Credential{viewer::Credential::Kind::Password, kPassword}, st);
    });
  }
  ~Viewer() {
    task.request_stop();
    if (task.joinable()) task.join();
  }
  bool ready() { return admitted.load() && shared->live.load() && shared->ai_version.load() == 1; }
  // The host's answer to one request sent straight as AiReq.
  std::optional<std::string> host_answer(uint32_t id, std::string body) {
    shared->send_msg(proto::AiReq{id, std::move(body)});
    std::optional<std::string> got;
    wait_for([&] {
      shared->ai_answers.with([&](app_core::AiAnswers& m) {
        if (auto it = m.find(id); it != m.end()) got = it->second;
      });
      return got.has_value();
    });
    return got;
  }
};

std::vector<assist::AssistLogLine> log_of(assist::CorvoAssistant& a) {
  std::lock_guard lk(a.view.mu);
  return a.view.log;
}

bool run_ended(assist::CorvoAssistant& a) {
  std::lock_guard lk(a.view.mu);
  return !a.view.running;
}

std::string describe(const std::vector<assist::AssistLogLine>& log) {
  std::string s;
  for (auto& l : log) s += std::to_string(int(l.kind)) + ": " + l.text + "\n";
  return s;
}

class AssistE2E : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"od-assist-e2e"};
  testsupport::EnvGuard env{"VN_ALLOW_INSECURE_RELAY", "VN_CONFIG", "VN_REGISTRY_ROOT"};
  fs::path relay_data = dir.path / "relay", host_dir = dir.path / "host", work = dir.path / "work";
  std::string id;

  void SetUp() override {
    setenv("VN_ALLOW_INSECURE_RELAY", "1", 1);
    setenv("VN_CONFIG", (dir.path / "viewer").c_str(), 1);
    setenv("VN_REGISTRY_ROOT", (dir.path / "viewer-registry").c_str(), 1);
    for (auto* d : {&relay_data, &host_dir, &work}) fs::create_directories(*d);
    // A first run gives the host its ID, which the relay's allow list then names.
    RelayProcess first({"--insecure"}, relay_data);
    auto host = start_host(first.ws_url(), host_dir);
    auto got = host->id(30s);
    ASSERT_TRUE(got) << "the host printed no ID line";
    id = *got;
  }
};

TEST_F(AssistE2E, ARunWorksOnTheRealHostWithApprovalsLogAndLimits) {
  fs::path ran = work / "ran.txt", denied = work / "denied.txt";
  fs::path secret_link = work / "link-to-identity";
  fs::create_symlink(host_dir / "config" / "identity.txt", secret_link);
  json script = json::array({
      {{"answer", {{"raw", "s1"}, {"action", {{"type", "system_info"}}}}},
       {"expect", {{"last_role", "user"}, {"picture", true}}}},
      {{"answer", {{"raw", "s2"}, {"say", "Ich lege eine Datei an."},
                   {"action", {{"type", "shell"}, {"shell", "cmd"},
                               {"command", "echo corvo-ran | tee " + ran.string()}}}}},
       {"expect", {{"last_role", "result"}, {"last_contains", "Computer"}}}},
      {{"answer", {{"raw", "s3"}, {"action", {{"type", "read_file"}, {"path", secret_link.string()}}}}},
       {"expect", {{"last_contains", "corvo-ran"}}}},
      {{"answer", {{"raw", "s4"}, {"action", {{"type", "write_file"}, {"path", denied.string()}, {"content", "x"}}}}},
       {"expect", {{"last_contains", "protected file of the program"}}}},
      {{"answer", {{"raw", "s5"}, {"action", {{"type", "done"}, {"text", "Fertig."}}}}},
       {"expect", {{"last_contains", "did NOT allow"}}}},
  });
  std::ofstream(work / "script.json") << script.dump();
  RelayProcess relay({"--insecure", "--token", "alice:tok-1", "--token", "eve:tok-2", "--ai-allow", "alice:" + id,
                      "--ai-steps-per-hour", "5", "--ai-script", (work / "script.json").string()},
                     relay_data);
  auto host = start_host(relay.ws_url(), host_dir);
  ASSERT_EQ(host->id(30s), id);

  Viewer v(relay.ws_url(), id);
  ASSERT_TRUE(wait_for([&] {
    return v.ready() && (v.shared->picture.get().has_value() || v.shared->video_picture.get().picture);
  }))
      << v.shared->viewer_status.get();
  auto a = std::make_shared<assist::CorvoAssistant>(relay.ws_url(), "tok-1", id, v.shared);
  app_assist::check_allowed(a);
  ASSERT_TRUE(a->state().allowed) << a->view.reason;

  // The panel's send: the "ask" record, then the run; the technician allows the command and denies the write.
  assist::post_log(*a, "ask", "Leg bitte eine Datei an.");
  a->ask("Leg bitte eine Datei an.");
  std::vector<std::string> asked;
  ASSERT_TRUE(wait_for(
      [&] {
        auto st = a->state();
        if (st.pending_approval) {
          asked.push_back(*st.pending_approval);
          a->answer_approval(*st.pending_approval == "shell", false);
          wait_for([&] { return !a->state().pending_approval; }, 10000ms);
        }
        return run_ended(*a);
      },
      90000ms));
  auto log = log_of(*a);
  EXPECT_EQ(asked, (std::vector<std::string>{"shell", "write_file"}));
  std::vector<std::string> alerts;
  for (auto& l : log)
    if (l.kind == assist::AssistLogKind::Alert) alerts.push_back(l.text);
  EXPECT_EQ(alerts, (std::vector<std::string>{std::string(assist::text("ai.denied"))})) << describe(log);
  EXPECT_EQ(log.back().text, "Fertig.") << describe(log);

  // The host ran the command; the denied file was never written.
  EXPECT_EQ(read_all(ran), "corvo-ran\n");
  EXPECT_FALSE(fs::exists(denied));
  // The relay recorded the ask, the approval and the denial in that order.
  std::vector<std::vector<std::string>> log_rows;
  EXPECT_TRUE(wait_for([&] {
    log_rows = rows(relay_data / "relay.db", "SELECT user, id, what FROM ai_log ORDER BY seq");
    return log_rows.size() >= 3;
  }));
  EXPECT_EQ(log_rows, (std::vector<std::vector<std::string>>{
                          {"alice", id, "ask"}, {"alice", id, "approve"}, {"alice", id, "deny"}}));

  // The host's diagnostic log: the notice on, one line per request, the notice off.
  std::string capture;
  std::regex order(R"([\s\S]*assistant notice ON[\s\S]*assistant: system_info -> ok[\s\S]*assistant: shell -> ok)"
                   R"([\s\S]*assistant: read_file -> refused/failed[\s\S]*assistant notice off[\s\S]*)");
  EXPECT_TRUE(wait_for([&] {
    capture = read_all(host_dir / "config" / "capture.log");
    return std::regex_match(capture, order);
  })) << capture;

  // The hourly limit (5 steps) and a technician the relay does not allow end a run with their alerts.
  a->ask("Noch etwas?");
  ASSERT_TRUE(wait_for([&] { return run_ended(*a); }));
  EXPECT_EQ(log_of(*a).back().text, assist::text("ai.too_many"));
  auto eve = std::make_shared<assist::CorvoAssistant>(relay.ws_url(), "tok-2", id, v.shared);
  app_assist::check_allowed(eve);
  EXPECT_FALSE(eve->state().allowed);
  {
    std::lock_guard lk(eve->view.mu);
    eve->view.allowed = assist::Allowed::Yes;  // as if the panel had let it through
  }
  eve->ask("Hallo");
  ASSERT_TRUE(wait_for([&] { return run_ended(*eve); }));
  EXPECT_EQ(log_of(*eve).back().text, assist::text("ai.not_allowed"));
}

// Only the session that switched the notice on is served; another live session is refused.
TEST_F(AssistE2E, ASecondSessionIsRefusedWhileTheFirstOwnsTheNotice) {
  RelayProcess relay({"--insecure"}, relay_data);
  auto host = start_host(relay.ws_url(), host_dir);
  ASSERT_EQ(host->id(30s), id);
  Viewer owner(relay.ws_url(), id);
  ASSERT_TRUE(wait_for([&] { return owner.ready(); })) << owner.shared->viewer_status.get();
  Viewer other(relay.ws_url(), id);
  ASSERT_TRUE(wait_for([&] { return other.ready(); })) << other.shared->viewer_status.get();

  const std::string refused = R"({"error":"The assistant notice is not shown on this PC - request refused.","ok":false})";
  EXPECT_EQ(owner.host_answer(1, R"({"op":"system_info"})"), refused);  // no notice yet
  owner.shared->send_msg(proto::AiState{true, "überlegt"});
  std::string capture;
  ASSERT_TRUE(wait_for([&] {
    capture = read_all(host_dir / "config" / "capture.log");
    return capture.find("assistant notice ON") != std::string::npos;
  })) << capture;
  EXPECT_EQ(other.host_answer(2, R"({"op":"list_dir","path":"/"})"), refused);
  auto mine = owner.host_answer(3, R"({"op":"list_dir","path":")" + work.string() + R"("})");
  ASSERT_TRUE(mine);
  EXPECT_EQ(json::parse(*mine)["ok"], true) << *mine;
  // Secrets stay refused for the owner too, also by "..".
  auto secret = owner.host_answer(
      4, json{{"op", "read_file"}, {"path", (work / ".." / "host" / "config" / "identity.txt").string()}}.dump());
  ASSERT_TRUE(secret);
  EXPECT_NE(secret->find("protected file of the program - request refused"), std::string::npos) << *secret;
  owner.shared->send_msg(proto::AiState{false, ""});
}

}  // namespace
