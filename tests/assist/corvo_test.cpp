// The viewer's side of host operations: AiReq/AiRes over the session's queue,
// approvals through the panel's answers and stop, and the log records.
#include "assist/corvo.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "assist/texts.hpp"
#include "base/json.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one post carried; the address and token are not kept because the post hook checks them on
// the spot.
struct Posted {
  std::string path, body;
};

// A session with a real outgoing queue; the fake sleep advances the clock and lets
// `answer` reply to what the host was sent.
struct Rig {
  std::shared_ptr<app_core::HostState> shared = std::make_shared<app_core::HostState>(app_core::HostStateInit{});
  std::optional<base::Receiver<proto::Msg>> rx;
  // Moves only when the code under test sleeps, so a wait of two minutes passes without real time.
  Clock::time_point now{};
  // Guards posted, since the approval tests run the operation on a second thread while the test
  // itself reads the posts.
  std::mutex mu;
  std::vector<Posted> posted;
  std::vector<proto::AiReq> sent;
  // Returning nullopt, or leaving this unset, plays a host that stays silent.
  std::function<std::optional<std::string>(const proto::AiReq&)> answer;
  // Declared last and so destroyed first, while the members that its hooks reach through this
  // still exist.
  std::shared_ptr<assist::CorvoAssistant> a;

  Rig() {
    // The assistant sends into the session's queue as in a live session, and the rig keeps the
    // receiving end to play the host. A live value of 1 marks the session as running; the tests
    // set 0 to end it.
    auto [tx, r] = base::channel<proto::Msg>();
    shared->outgoing.set(std::move(tx));
    rx = std::move(r);
    shared->live.store(1);
    assist::CorvoEnv env;
    env.now = [this] { return now; };
    // The host's turn comes inside the sleep: time advances, then requests are read and answered,
    // so a reply is in place when the waiting code looks again.
    env.sleep = [this](std::chrono::milliseconds d) {
      now += d;
      drain();
    };
    env.post = [this](const std::string& url, const std::string& token, const std::string& path, const std::string& body) {
      EXPECT_EQ(url, "wss://relay.example/vn/ws");
      EXPECT_EQ(token, "tok");
      std::lock_guard lk(mu);
      posted.push_back({path, body});
    };
    a = std::make_shared<assist::CorvoAssistant>("wss://relay.example/vn/ws", "tok", "123456789", shared, env);
  }
  // Empties the queue without blocking; messages other than assistant requests are taken out and
  // dropped. Answers are filed under the request's id, which is how the waiting side finds them.
  void drain() {
    while (auto m = rx->try_recv()) {
      auto* req = std::get_if<proto::AiReq>(&*m);
      if (!req) continue;
      sent.push_back(*req);
      if (answer)
        if (auto body = answer(*req)) shared->ai_answers.with([&](app_core::AiAnswers& m) { m[req->id] = *body; });
    }
  }
  std::vector<Posted> posts() {
    std::lock_guard lk(mu);
    return posted;
  }
  // The run's question, as the panel sees it; polled with a generous deadline.
  std::optional<assist::PendingApproval> wait_pending() {
    // Uses the real clock, not the rig's, because the question is raised by another thread. The
    // lock ends with the loop body, before the pause, so that thread can get in.
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lk(a->view.mu);
      if (a->view.pending) return a->view.pending;
    }
    return std::nullopt;
  }
};

// Only a boolean true counts as success, and a failure needs an error text; anything else,
// including text that is not JSON, becomes "no answer". A success whose text is missing or not a
// string gives an empty result.
TEST(CallHost, AnswersByIdAndTheirResultTexts) {
  Rig r;
  std::string next;
  // Captures next by reference, so each case only has to change the variable.
  r.answer = [&](const proto::AiReq&) { return next; };
  struct Case {
    std::string body, result;
  } cases[] = {
      {R"({"ok":true,"text":"C:\\ listed"})", "C:\\ listed"},
      {R"({"ok":true})", ""},
      {R"({"ok":true,"text":5})", ""},
      {R"({"ok":false,"error":"no such file"})", "ERROR: no such file"},
      {R"({"ok":"true","text":"x"})", "ERROR: no answer"},
      {R"({"ok":false})", "ERROR: no answer"},
      {"not json", "ERROR: no answer"},
  };
  for (const auto& c : cases) {
    next = c.body;
    EXPECT_EQ(assist::call_host(*r.a, R"({"op":"windows"})"), c.result) << c.body;
  }
  ASSERT_EQ(r.sent.size(), std::size(cases));
  // Compares neighbours and not fixed values, so the first id is free but each request must raise
  // it by one.
  for (size_t i = 1; i < r.sent.size(); ++i) EXPECT_EQ(r.sent[i].id, r.sent[i - 1].id + 1);
  EXPECT_EQ(r.sent[0].body, R"({"op":"windows"})");
}

TEST(CallHost, OlderAnswerIsNotTakenAndTheWaitEndsOnTimeOrStop) {
  Rig r;
  // Only an answer for the previous id arrives: the wait runs into its 120 s.
  r.answer = [&](const proto::AiReq& q) {
    r.shared->ai_answers.with([&](app_core::AiAnswers& m) { m[q.id - 1] = R"({"ok":true,"text":"old"})"; });
    return std::nullopt;
  };
  auto start = r.now;
  EXPECT_EQ(assist::call_host(*r.a, "{}"), "ERROR: the PC did not answer in time");
  // The simulated wait must last the full 120 s and may overshoot by less than one second, which
  // leaves room for the polling step.
  EXPECT_GE(r.now - start, 120s);
  EXPECT_LT(r.now - start, 121s);

  // The session ends while the call is already waiting, so the result must come from the loop's
  // own check and not from one made at the start.
  r.answer = [&](const proto::AiReq&) {
    r.shared->live.store(0);
    return std::nullopt;
  };
  EXPECT_EQ(assist::call_host(*r.a, "{}"), "stopped");
  // Live again, so the next "stopped" can only come from the stop flag.
  r.shared->live.store(1);
  r.answer = [&](const proto::AiReq&) {
    r.a->stop_flag.store(true);
    return std::nullopt;
  };
  EXPECT_EQ(assist::call_host(*r.a, "{}"), "stopped");
}

TEST(HostOperation, ReadsRunAtOnceWithOpFromTheType) {
  Rig r;
  r.answer = [](const proto::AiReq&) { return R"({"ok":true,"text":"a.txt"})"; };
  // The action carries an "op" of its own, which must lose to the type: reads run without a
  // question, so the operation sent has to be the one that was judged. Keys come out sorted
  // because json keeps its objects in a map.
  EXPECT_EQ(assist::host_operation(*r.a, "list_dir", R"({"type":"list_dir","path":"C:\\","op":"shell"})"), "a.txt");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].body, R"({"op":"list_dir","path":"C:\\","type":"list_dir"})");
  // A read leaves no log record.
  EXPECT_TRUE(r.posts().empty());
}

TEST(Approval, TextsOfShellAndWrite) {
  EXPECT_EQ(assist::approval_text("shell", R"({"command":"dir"})"), "[powershell] dir");
  EXPECT_EQ(assist::approval_text("shell", R"({"command":"dir","shell":"cmd"})"), "[cmd] dir");
  EXPECT_EQ(assist::approval_text("shell", R"({"shell":7})"), "[powershell] ");
  std::string content;
  // Each "ö" is two bytes, so 1500 of them make 3000 bytes and still pass whole. One more
  // character brings the cut and the ellipsis, which shows that the limit counts characters.
  for (int i = 0; i < 1500; ++i) content += "ö";
  EXPECT_EQ(assist::approval_text("write_file", json{{"path", "C:\\a.txt"}, {"content", content}}.dump()),
            "C:\\a.txt\n---\n" + content);
  EXPECT_EQ(assist::approval_text("write_file", json{{"path", "C:\\a.txt"}, {"content", content + "x"}}.dump()),
            "C:\\a.txt\n---\n" + content + "\n…");
}

// Each way a question ends: what the run returns, what was sent to the PC and recorded.
TEST(Approval, AllowDenyDroppedAndStop) {
  // The "dropped" case opens another question and discards it, which ends the waiting one as a
  // refusal; only an explicit allow may let the operation run.
  struct Case {
    const char* name;
    std::function<void(assist::CorvoAssistant&)> answer;
    bool runs;
  } cases[] = {
      {"allow", [](assist::CorvoAssistant& a) { a.answer_approval(true, false); }, true},
      {"deny", [](assist::CorvoAssistant& a) { a.answer_approval(false, false); }, false},
      {"dropped", [](assist::CorvoAssistant& a) { (void)a.open_question(); }, false},
      {"stop", [](assist::CorvoAssistant& a) { a.stop(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.answer = [](const proto::AiReq&) { return R"({"ok":true,"text":"done"})"; };
    std::string action = json{{"type", "write_file"}, {"path", "/tmp/x"}, {"content", "hello"}}.dump();
    std::string result;
    // The operation blocks until its question is answered, so it needs its own thread while this
    // one plays the user.
    std::thread run([&] { result = assist::host_operation(*r.a, "write_file", action); });
    auto q = r.wait_pending();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->op, "write_file");
    EXPECT_EQ(q->text, "/tmp/x\n---\nhello");
    EXPECT_EQ(r.a->state().status, assist::text("ai.waiting_ok"));
    c.answer(*r.a);
    run.join();
    // Readable without the lock because the other thread has been joined.
    EXPECT_FALSE(r.a->view.pending);
    auto posts = r.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "ai/log");
    EXPECT_EQ(posts[0].body, json({{"id", "123456789"},
                                   {"text", "write_file: /tmp/x\n---\nhello"},
                                   {"what", c.runs ? "approve" : "deny"}})
                                 .dump());
    if (c.runs) {
      EXPECT_EQ(result, "done");
      ASSERT_EQ(r.sent.size(), 1u);
      EXPECT_EQ(json::parse(r.sent[0].body)["content"], "hello");
    } else {
      EXPECT_EQ(result, assist::kDeniedResult);
      // A refusal must keep the request from reaching the host at all, besides giving the denied
      // result and an alert in the panel's log.
      EXPECT_TRUE(r.sent.empty());
      ASSERT_FALSE(r.a->view.log.empty());
      EXPECT_EQ(r.a->view.log.back().kind, assist::AssistLogKind::Alert);
      EXPECT_EQ(r.a->view.log.back().text, assist::text("ai.denied"));
    }
  }
}

TEST(Approval, AllowForTheSessionAsksOnceAndThenRecordsAuto) {
  Rig r;
  r.answer = [](const proto::AiReq&) { return R"({"ok":true,"text":"ran"})"; };
  std::string action = R"({"type":"shell","command":"dir"})";
  std::string first;
  std::thread run([&] { first = assist::host_operation(*r.a, "shell", action); });
  ASSERT_TRUE(r.wait_pending());
  // The second argument extends the permission to the rest of the session.
  r.a->answer_approval(true, true);
  run.join();
  EXPECT_EQ(first, "ran");
  EXPECT_TRUE(r.a->state().allow_session);
  EXPECT_EQ(assist::host_operation(*r.a, "shell", action), "ran");  // no question: would block here
  auto posts = r.posts();
  ASSERT_EQ(posts.size(), 2u);
  // Skipping the question does not skip the record: the second run is logged as well, marked
  // "(auto)".
  EXPECT_EQ(posts[1].body, R"({"id":"123456789","text":"shell (auto): [powershell] dir","what":"approve"})");
  EXPECT_EQ(r.sent.size(), 2u);
}

TEST(PostLog, TextIsCutAt900Characters) {
  Rig r;
  std::string text;
  // 901 characters of two bytes make 1802 bytes; cutting at 900 characters leaves the 1800 bytes
  // expected below.
  for (int i = 0; i < 901; ++i) text += "ü";
  assist::post_log(*r.a, "ask", text);
  auto posts = r.posts();
  ASSERT_EQ(posts.size(), 1u);
  json j = json::parse(posts[0].body);
  EXPECT_EQ(j["what"], "ask");
  EXPECT_EQ(j["text"].get<std::string>(), text.substr(0, 1800));
}

// With no question waiting, an answer has nothing to release, while stop still raises the flag for
// a run to see.
TEST(Assistant, StopWithoutQuestionAndAnswerWithoutQuestionAreHarmless) {
  Rig r;
  r.a->answer_approval(true, false);
  r.a->stop();
  EXPECT_TRUE(r.a->stop_flag.load());
  EXPECT_FALSE(r.a->state().allow_session);
}

}  // namespace

namespace {

// Permission needs a 200 reply holding a boolean true; the string "true" is a no. Another status
// gives "http-" and its number as the reason, and a failed request gives "offline".
TEST(CheckAllowed, AnswersToAllowedAndReasonWithTheLogLine) {
  struct Case {
    Result<account::Reply> reply;
    assist::Allowed allowed;
    std::string reason, line;
  } cases[] = {
      {account::Reply{200, R"({"allowed":true,"reason":"admin"})"}, assist::Allowed::Yes, "admin",
       "assistant: allowed=true (admin)"},
      {account::Reply{200, R"({"allowed":"true","reason":5})"}, assist::Allowed::No, "", "assistant: allowed=false ()"},
      {account::Reply{200, "not json"}, assist::Allowed::No, "", "assistant: allowed=false ()"},
      {account::Reply{403, ""}, assist::Allowed::No, "http-403", "assistant: allowed=false (http-403)"},
      {base::fail("connection refused"), assist::Allowed::No, "offline", "assistant: allowed=false (offline)"},
  };
  for (const auto& c : cases) {
    std::string path, line;
    assist::CorvoEnv env;
    env.get = [&](const std::string&, const std::string& token, const std::string& p) {
      EXPECT_EQ(token, "tok");
      path = p;
      return c.reply;
    };
    env.log = [&](std::string_view l) { line = l; };
    // The session state is null, so the check has to work before there is a session. The ID holds
    // a space and a slash, which must arrive in the query as %20 and %2F.
    auto a = std::make_shared<assist::CorvoAssistant>("wss://r/vn/ws", "tok", "12 34/5", nullptr, env);
    EXPECT_EQ(a->view.allowed, assist::Allowed::Unknown);
    app_assist::check_allowed(a);
    EXPECT_EQ(path, "ai/allowed?id=12%2034%2F5");
    EXPECT_EQ(a->view.allowed, c.allowed) << c.line;
    EXPECT_EQ(a->view.reason, c.reason);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(a->state().allowed, c.allowed == assist::Allowed::Yes);
  }
}

}  // namespace
