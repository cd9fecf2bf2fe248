// The consent relay step against fake consent files and prompt starts.
#include "service/consent_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace service;

// Drives the relay step with in-memory hooks instead of real files, sessions and processes. A test
// sets the fields of Fake, calls step with fresh hooks, then reads back which prompts were started
// and which lines were logged. The ConsentRelay object has to live across steps, because it
// remembers which nonce was already prompted.
UserSession sess(uint32_t id, std::string user, bool active = true) {
  UserSession u;
  u.id = id;
  u.user = std::move(user);
  u.active = active;
  return u;
}

// The hooks capture this, so they read the fields as they are at the time of the call and must not
// outlive the Fake. The session list mixes three usable sessions (1, 3, 4) with session 0 and an
// inactive one.
struct Fake {
  std::optional<ConsentQuestion> request;
  std::set<std::string> answers;
  std::vector<UserSession> list{sess(1, "anna"), sess(3, "bob"), sess(4, "carl"), sess(0, "svc"), sess(5, "x", false)};
  std::vector<std::pair<uint32_t, std::vector<std::string>>> started;
  std::set<uint32_t> refuse;
  std::vector<std::string> lines;
  std::set<pid_t> ended;  // prompts whose process has ended
  ConsentHooks hooks() {
    ConsentHooks h;
    h.program = "/opt/Ondara/ondara";
    h.read_request = [this] { return request; };
    h.answered = [this](std::string_view n) { return answers.count(std::string(n)) > 0; };
    // A prompt counts as still valid only while its nonce is the current one, no answer exists and
    // its process has not ended.
    h.check_prompt = [this](std::string_view nonce, bool answered, PromptRecord& p) {
      return p.nonce == nonce && !answered && !ended.count(p.pid);
    };
    h.sessions = [this] { return list; };
    h.start_prompt = [this](const UserSession& s, const std::vector<std::string>& argv) -> Result<pid_t> {
      if (refuse.count(s.id)) return base::fail("no token");
      started.emplace_back(s.id, argv);
      // A refused session returns before it is recorded, so started holds successful starts only.
      // The first pid is 1001.
      return pid_t(1000 + started.size());
    };
    h.log = [this](std::string_view l) { lines.emplace_back(l); };
    return h;
  }
};

TEST(ConsentRelay, OnePromptPerOtherUserSessionAndNeverTwicePerNonce) {
  Fake f;
  ConsentRelay relay;
  // The question comes from session 1, so that session gets no prompt. Sessions 0 and 5 are passed
  // over without a log line, which leaves 3 and 4.
  f.request = ConsentQuestion{"0123456789abcdef0123456789abcdef", "4711", 1, false};
  f.refuse = {4};
  relay.step(f.hooks());
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0].first, 3u);
  EXPECT_EQ(f.started[0].second, (std::vector<std::string>{"/opt/Ondara/ondara", "--consent-prompt",
                                                          "0123456789abcdef0123456789abcdef", "4711"}));
  EXPECT_EQ(f.lines, (std::vector<std::string>{"consent: question shown in session 3",
                                               "consent: prompt in session 4 failed: no token"}));
  relay.step(f.hooks());
  // Session 4 could start now, but its earlier failure is not retried under the same nonce.
  f.refuse.clear();
  relay.step(f.hooks());
  EXPECT_EQ(f.started.size(), 1u);  // the same request is never prompted again
  // Answered: the running prompt goes, nothing new starts.
  f.answers.insert(f.request->nonce);
  relay.step(f.hooks());
  EXPECT_TRUE(relay.prompts.empty());
  // A new question is prompted anew.
  f.request = ConsentQuestion{"n2", "c2", 1, false};
  relay.step(f.hooks());
  // One start from before plus sessions 3 and 4, which no longer refuses.
  EXPECT_EQ(f.started.size(), 3u);
}

TEST(ConsentRelay, LocalRequestsAndHostileWordsStartNothing) {
  Fake f;
  ConsentRelay relay;
  // The last field marks the request as local, which is enough to start nothing even though nonce
  // and code are plain words.
  f.request = ConsentQuestion{"abc", "1", 0, true};
  relay.step(f.hooks());
  EXPECT_TRUE(f.started.empty());
  // Each pair breaks one word or both: shell characters, a leading dash with a blank, an empty
  // nonce, 65 characters, a line break. These words would become program arguments.
  for (auto [nonce, code] : std::vector<std::pair<std::string, std::string>>{
           {"x; rm -rf /", "1"}, {"n3", "--help me"}, {"", "1"}, {std::string(65, 'a'), "1"}, {"n4", "a\nb"}}) {
    f.request = ConsentQuestion{nonce, code, 0, false};
    relay.step(f.hooks());
  }
  EXPECT_TRUE(f.started.empty());
  // One line per bad pair; the local request adds none.
  EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(), "consent: request ignored - nonce or code is not a plain word"),
            5);
}

}  // namespace
