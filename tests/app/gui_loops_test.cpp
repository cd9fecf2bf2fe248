/*
 * Tests the decisions and the timing of the background loops without a window or a service. The
 * single-pass functions get lambdas that supply the situation and record what was called, and a
 * table lists the expected calls. The endless loops run on a ManualClock and are ended by a stop
 * request raised from inside one of their own passes, so the elapsed time shows how many waits
 * took place.
 */
#include "app/gui_loops.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(GuiLoops, PublishedStateCountsOnlyWhenFreshWithAnId) {
  struct Case {
    int64_t at, now;
    const char* id;
    bool fresh;
  };
  // A record is fresh while its age is below 90: at 1000, a now of 1089 gives 89 and passes, 1090
  // gives 90 and fails. A record from the future has a negative age and passes, and an empty id
  // fails at any age.
  for (Case c : {Case{1000, 1089, "1", true}, Case{1000, 1090, "1", false}, Case{1000, 5000, "1", false},
                 Case{2000, 1000, "1", true}, Case{1000, -5, "1", true}, Case{1000, 1000, "", false}}) {
    EXPECT_EQ(main::published_is_fresh({c.at, c.id, std::nullopt}, c.now), c.fresh) << c.at << " " << c.now;
  }
}

// What one pass does to the host state for each situation.
TEST(GuiLoops, FollowingChoosesThePassword) {
  struct Case {
    const char* what;
    std::optional<main::PublishedState> published;
    bool env_password, hosts_itself;
    std::optional<std::string> device;
    std::optional<std::string> want_id, want_password;
    bool want_host_password;
  };
  // The fresh records are 5 old; the stale one is exactly 90 old, the first age that is refused.
  const int64_t now = 10'000;
  main::PublishedState fresh{now - 5, "111 222 333", "pub"};
  main::PublishedState fresh_no_pw{now - 5, "111 222 333", std::nullopt};
  main::PublishedState stale{now - 90, "999", "old"};
  std::vector<Case> cases = {
      {"env password takes the published one", fresh, true, false, "dev", "111 222 333", "pub", false},
      {"env password, nothing published", std::nullopt, true, false, "dev", std::nullopt, std::nullopt, false},
      {"hosting itself without published password", fresh_no_pw, false, true, "dev", "111 222 333", std::nullopt,
       true},
      {"hosting itself, published password: device first", fresh, false, true, "dev", "111 222 333", "dev", false},
      {"service hosts: device password", fresh, false, false, "dev", "111 222 333", "dev", false},
      {"service hosts: published when no device password", fresh, false, false, std::nullopt, "111 222 333", "pub",
       false},
      {"service hosts: nothing at all empties it", std::nullopt, false, false, std::nullopt, std::nullopt, "", false},
      {"stale record is ignored", stale, false, false, std::nullopt, std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    // The optionals tell a hook that was not called from one called with an empty text: the case
    // "nothing at all empties it" wants "" and not nullopt.
    std::optional<std::string> id, password;
    bool host_password = false;
    // The hooks are filled by position: read the record, set the id, set the password, use the
    // host's own password, read the device password.
    main::FollowHooks h{[&] { return c.published; }, [&](const std::string& s) { id = s; },
                        [&](const std::string& s) { password = s; }, [&] { host_password = true; },
                        [&] { return c.device; }};
    main::follow_published_pass(h, c.env_password, c.hosts_itself, now);
    EXPECT_EQ(id, c.want_id) << c.what;
    EXPECT_EQ(password, c.want_password) << c.what;
    EXPECT_EQ(host_password, c.want_host_password) << c.what;
  }
}

TEST(GuiLoops, AgentShowsItsTrayOnlyWithoutAWindow) {
  struct Case {
    bool ui, tray;
    int starts, removes;
  };
  // The four rows are all combinations of window and tray. Two of them act: neither present starts
  // a tray, both present removes it.
  for (Case c : {Case{false, false, 1, 0}, Case{false, true, 0, 0}, Case{true, true, 0, 1}, Case{true, false, 0, 0}}) {
    int starts = 0, removes = 0;
    main::agent_tray_pass({[&] { return c.ui; }, [&] { return c.tray; }, [&] { ++starts; }, [&] { ++removes; }});
    EXPECT_EQ(starts, c.starts) << c.ui << c.tray;
    EXPECT_EQ(removes, c.removes) << c.ui << c.tray;
  }
}

TEST(GuiLoops, LoopsKeepTheirPeriods) {
  base::ManualClock clock;
  std::stop_source stop;
  int passes = 0;
  auto t0 = clock.now();
  main::password_refresh_loop([&] {
    if (++passes == 3) stop.request_stop();
  }, clock, stop.get_token());
  EXPECT_EQ(clock.now() - t0, 3 * 2s);

  std::stop_source stop2;
  passes = 0;
  t0 = clock.now();
  // The read hook is enough here: with an environment password and nothing published, the pass
  // sets neither an id nor a password, as the table above shows.
  main::FollowHooks h;
  h.read_published = [&]() -> std::optional<main::PublishedState> {
    if (++passes == 2) stop2.request_stop();
    return std::nullopt;
  };
  main::follow_published_state(h, true, false, clock, stop2.get_token());
  EXPECT_EQ(passes, 2) << "the first pass runs at once";
  // The stop is requested during the second pass, and the wait that follows still counts, giving 4
  // s for two passes.
  EXPECT_EQ(clock.now() - t0, 2 * 2s);
}

}  // namespace
