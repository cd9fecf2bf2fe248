// state.json: its written form, the reader's checks, the publisher's timing and
// the password hooks of the background loops, on real files.
#include "host/published.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/gui_loops.hpp"
#include "app/host_password.hpp"
#include "app/host_state.hpp"
#include "app/state_hooks.hpp"
#include "base/json.hpp"
#include "host/state_publisher.hpp"
#include "host/hostbar_registry.hpp"
#include "security/device_password.hpp"
#include "security/sealed_text.hpp"
#include "tests/app/rest7_env.hpp"

namespace {

using namespace std::chrono_literals;
using apptest::HostFolders;
namespace fs = std::filesystem;
using hostside::Published;

// The state starts with this password and no ID; tests that need an ID set it themselves, because
// nothing is published without one.
std::shared_ptr<app_core::HostState> make_state(std::string password = "start-pw") {
  app_core::HostStateInit init;
  init.password = std::move(password);
  return app_core::make_host_state(std::move(init));
}

struct PublishedFile : ::testing::Test {
  HostFolders f;
  fs::path file = f.cfg / "state.json";
};

TEST_F(PublishedFile, WrittenFormIsExact) {
  // The values stand in the order in which the keys are written, from the ID to the names. The
  // password appears in the output just as given here, so sealing is not the job of
  // `published_json`.
  Published p{"123456789", "vnk1:00", 1700000000, "", true, "fp1", {"Anna", "Unbekannt"}};
  EXPECT_EQ(hostside::published_json(p),
            "{\n  \"id\": \"123456789\",\n  \"password\": \"vnk1:00\",\n  \"at\": 1700000000,\n  \"desktop\": \"\",\n"
            "  \"remote\": true,\n  \"meet\": \"fp1\",\n  \"names\": [\n    \"Anna\",\n    \"Unbekannt\"\n  ]\n}");
  // Without names the key is left out altogether, not written as an empty array.
  p.names.clear();
  p.remote = false;
  EXPECT_EQ(hostside::published_json(p),
            "{\n  \"id\": \"123456789\",\n  \"password\": \"vnk1:00\",\n  \"at\": 1700000000,\n  \"desktop\": \"\",\n"
            "  \"remote\": false,\n  \"meet\": \"fp1\"\n}");
}

TEST_F(PublishedFile, WriteSealsReplacesAndLoadsBack) {
  // An older file is in place, so the write has to replace it and not append to it or fail.
  HostFolders::write(file, "old content");
  Published p{"42", "mein-host-pw", 1700000123, "WinSta0\\Default", true, "", {"Bea"}};
  ASSERT_TRUE(hostside::write_published(p));
  EXPECT_EQ(HostFolders::mode(file), apptest::kOwnerRw);
  std::string text = HostFolders::read(file);
  EXPECT_EQ(text.find("mein-host-pw"), std::string::npos);
  EXPECT_TRUE(crypto::is_sealed_host_text(nlohmann::json::parse(text)["password"].get<std::string>()));
  EXPECT_NE(text.back(), '\n');
  // `p` holds the plain password and the file the sealed one, so equality shows that loading opens
  // it again.
  EXPECT_EQ(Published::load(), p);
  // No temporary file may stay behind in the folder after a successful write.
  for (const auto& e : fs::directory_iterator(f.cfg))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  // The tunnel check flag has to live in the same folder as state.json.
  EXPECT_TRUE(fs::exists(hostside::tunnel_check_flag_path().parent_path() / "state.json"));
}

// Writing fails when the config folder is missing and leaves it missing.
TEST_F(PublishedFile, WriteDoesNotCreateTheFolder) {
  setenv("VN_CONFIG", (f.dir.path / "missing").c_str(), 1);
  // An empty password needs no sealing, which would make the identity (and its folder).
  EXPECT_FALSE(hostside::write_published(Published{"1", "", 1, "", false, "", {}}));
  EXPECT_FALSE(fs::exists(f.dir.path / "missing"));
}

TEST_F(PublishedFile, ReaderChecks) {
  const std::string pw = crypto::seal_host_password("lese-pw");
  // `extra` goes in just before the closing brace, so it has to begin with a comma. The result
  // without it holds only the four required keys.
  auto obj = [&](const std::string& extra) {
    return "{\"id\":\"7\",\"password\":\"" + pw + "\",\"at\":5,\"desktop\":\"d\"" + extra + "}";
  };
  // Optional keys default.
  auto p = Published::parse(obj(""));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->password, "lese-pw");
  EXPECT_FALSE(p->remote);
  EXPECT_EQ(p->meet, "");
  EXPECT_TRUE(p->names.empty());
  // Unknown keys are ignored, whatever their value is.
  EXPECT_TRUE(Published::parse(obj(",\"unknown\":{\"x\":1},\"remote\":true,\"names\":[\"a\"]")));
  EXPECT_TRUE(Published::parse("  " + obj("") + " \n\t"));
  // The reader also takes an array with the values in field order instead of an object.
  EXPECT_TRUE(Published::parse("[\"7\",\"" + pw + "\",5,\"d\",true,\"m\",[\"n\"]]"));

  struct Bad {
    std::string text, why;
  };
  // One wrong field rejects the whole text; the reader does not fall back to a default for a key
  // that is present with the wrong type. So `remote` may be missing but not null, and a password
  // that cannot be opened makes even the ID unusable. A byte-order mark is refused here, though
  // the password list skips it.
  for (const Bad& b : std::vector<Bad>{
           {"{\"password\":\"" + pw + "\",\"at\":5,\"desktop\":\"d\"}", "no id"},
           {"{\"id\":\"7\",\"password\":\"" + pw + "\",\"at\":5}", "no desktop"},
           {"{\"id\":7,\"password\":\"" + pw + "\",\"at\":5,\"desktop\":\"d\"}", "numeric id"},
           {obj(",\"id\":\"8\""), "duplicate key"},
           {obj(",\"remote\":1"), "remote not boolean"},
           {obj(",\"remote\":null"), "remote null"},
           {obj(",\"names\":[1]"), "names not strings"},
           {obj(",\"meet\":false"), "meet not text"},
           {"{\"id\":\"7\",\"password\":\"" + pw + "\",\"at\":-5,\"desktop\":\"d\"}", "negative at"},
           {"{\"id\":\"7\",\"password\":\"" + pw + "\",\"at\":5.5,\"desktop\":\"d\"}", "fractional at"},
           {"\xEF\xBB\xBF" + obj(""), "byte-order mark"},
           {obj("") + " x", "text after the object"},
           {obj("").substr(0, 20), "half written"},
           {"{\"id\":\"7\",\"password\":\"vnk1:" + std::string(64, 'b') + "\",\"at\":5,\"desktop\":\"d\"}", "foreign password"},
           {"[\"7\",\"" + pw + "\",5]", "short array"},
           {"\"text\"", "not an object"},
           {"", "empty"},
       }) {
    EXPECT_FALSE(Published::parse(b.text)) << b.why;
  }
}

// A missing file and a half-written one look the same to callers: `load` and both read functions
// give no value instead of an error.
TEST_F(PublishedFile, LoadOfAMissingOrDamagedFileIsNone) {
  EXPECT_FALSE(Published::load());
  EXPECT_FALSE(hostside::read_published_state());
  HostFolders::write(file, "{\"id\":");
  EXPECT_FALSE(Published::load());
  EXPECT_FALSE(hostside::read_published_view());
}

// The publisher with a manual clock and a writer that records.
struct Publisher : ::testing::Test {
  HostFolders f;
  // Time moves only when a test advances it, so the turns below need no waiting and their number
  // is exact.
  base::ManualClock clock;
  std::shared_ptr<app_core::HostState> state = make_state("pw-1");
  bool live = false;
  std::string grant;
  std::vector<std::string> names;
  std::vector<Published> writes;

  // The lambdas read the fixture's fields on each call, so a test changes `live`, `grant` or
  // `names` between two turns and the publisher sees it. They hold `this` and must not outlive the
  // fixture.
  hostside::PublisherSources sources() {
    hostside::PublisherSources s;
    s.any_session_live = [this] { return live; };
    s.newest_grant_fp = [this] { return grant; };
    s.controller_names = [this] { return names; };
    // Stands in the place of the real writer, so nothing is sealed and the recorded password can
    // be compared as plain text.
    s.write = [this](const Published& p) { writes.push_back(p); };
    return s;
  }
};

TEST_F(Publisher, NothingBeforeAnIdThenAtOnce) {
  hostside::StatePublisher pub(state, sources(), clock);
  // The turns without an ID must not use up anything: once the ID is set, the very next turn
  // writes without waiting for the thirty seconds.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(pub.cycle());
    clock.advance(500ms);
  }
  state->host_id.set("555");
  EXPECT_TRUE(pub.cycle());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].id, "555");
  EXPECT_EQ(writes[0].password, "pw-1");
  // Five half-second steps make 2.5 s; the stamp has whole seconds and is taken at the write, not
  // when the publisher was made.
  EXPECT_EQ(writes[0].at, 1700000002u);
  EXPECT_FALSE(writes[0].remote);
  EXPECT_TRUE(writes[0].names.empty());
}

TEST_F(Publisher, UnchangedStateIsRewrittenEveryThirtySeconds) {
  state->host_id.set("555");
  hostside::StatePublisher pub(state, sources(), clock);
  ASSERT_TRUE(pub.cycle());
  int turns = 0;
  // The bound of 200 turns ends the loop when rewrites never come, so the test fails instead of
  // hanging.
  while (writes.size() < 3 && turns < 200) {
    clock.advance(500ms);
    pub.cycle();
    ++turns;
  }
  ASSERT_EQ(writes.size(), 3u);
  // 30 s at 500 ms a turn are 60 turns; the second and third write together take 120.
  EXPECT_EQ(turns, 120);
  EXPECT_EQ(writes[1].at - writes[0].at, 30u);
  EXPECT_EQ(writes[2].at - writes[1].at, 30u);
}

TEST_F(Publisher, ChangesAreWrittenInTheNextTurn) {
  state->host_id.set("555");
  hostside::StatePublisher pub(state, sources(), clock);
  ASSERT_TRUE(pub.cycle());
  clock.advance(500ms);
  EXPECT_FALSE(pub.cycle());

  // The list is filled while `live` is still false, so the turn sees no change and writes nothing.
  names = {"Anna"};  // names count only while a session is live
  clock.advance(500ms);
  EXPECT_FALSE(pub.cycle());

  live = true;
  grant = "grant-fp";
  clock.advance(500ms);
  ASSERT_TRUE(pub.cycle());
  EXPECT_TRUE(writes.back().remote);
  EXPECT_EQ(writes.back().meet, "grant-fp");
  EXPECT_EQ(writes.back().names, names);

  // A new password alone is a change, even while the session goes on unchanged.
  state->password.set("pw-2");
  clock.advance(500ms);
  ASSERT_TRUE(pub.cycle());
  EXPECT_EQ(writes.back().password, "pw-2");

  // `names` still holds Anna here. The publisher has to drop the names itself once no session is
  // live, or the file would go on naming someone who has left.
  live = false;
  clock.advance(500ms);
  ASSERT_TRUE(pub.cycle());
  EXPECT_FALSE(writes.back().remote);
  EXPECT_TRUE(writes.back().names.empty());
  // The first write, the session, the new password and the end of the session; the turns without a
  // change added none.
  EXPECT_EQ(writes.size(), 4u);
}

TEST_F(Publisher, FingerprintSeparatesItsParts) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and `b` is
  // one: written together it would be a single escape and not the separator and a letter.
  EXPECT_EQ(hostside::publish_fingerprint("1", "p", true, "m", {"a", "b"}), "1|p|true|m|a\x1f" "b");
  // One name containing a space must differ from two names, or the change from one to the other
  // would not be written.
  EXPECT_NE(hostside::publish_fingerprint("1", "p", false, "", {"a b"}),
            hostside::publish_fingerprint("1", "p", false, "", {"a", "b"}));
}

TEST_F(Publisher, DesktopComesFromTheEnvironmentWhenValid) {
  state->host_id.set("1");
  setenv("VN_DESKTOP", "WinSta0\\Default", 1);
  EXPECT_EQ(hostside::published_desktop(), "WinSta0\\Default");
  // These bytes are not valid UTF-8 and could not stand in a JSON text, so the desktop is given as
  // empty.
  setenv("VN_DESKTOP", "\xff\xfe", 1);
  EXPECT_EQ(hostside::published_desktop(), "");
  unsetenv("VN_DESKTOP");
  hostside::StatePublisher pub(state, sources(), clock);
  ASSERT_TRUE(pub.cycle());
  EXPECT_EQ(writes[0].desktop, "");
}

// The real registry and writer: a nameless viewer shows as "Unbekannt".
TEST_F(PublishedFile, PublisherWritesTheLiveSessionsIntoTheFile) {
  // The registry is global to the process, so it is emptied before and after; sessions left by
  // another test would otherwise show up in the file.
  hostbar::reset_for_tests();
  hostbar::Hooks hooks;
  // Reports the bar thread as started without starting one, so that sessions can be registered
  // without a window.
  hooks.start_bar_thread = [] { return true; };
  hooks.indicator_on = [] { return true; };
  hostbar::set_hooks(hooks);
  auto state = make_state("datei-pw");
  base::ManualClock clock;
  hostside::PublisherSources src;
  src.any_session_live = [] { return hostbar::any_session_live(); };
  src.newest_grant_fp = [] { return hostbar::newest_grant_fp(); };
  src.controller_names = [] { return hostbar::controller_names(); };
  // The result is dropped on purpose: a failed write shows below, when the file is loaded.
  src.write = [](const Published& p) { (void)hostside::write_published(p); };
  hostside::StatePublisher pub(state, src, clock);

  pub.cycle();
  EXPECT_FALSE(fs::exists(file));  // no ID yet
  state->host_id.set("900");
  pub.cycle();
  auto p = Published::load();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->password, "datei-pw");
  EXPECT_FALSE(p->remote);
  // Looks at the raw text because loading gives an empty list both for a missing key and for an
  // empty array.
  EXPECT_EQ(HostFolders::read(file).find("names"), std::string::npos);

  uint64_t a = hostbar::session_live("", "");
  // Both viewers are nameless, and each still gets its own entry: equal names are not merged.
  uint64_t b = hostbar::session_live("", "");
  clock.advance(500ms);
  pub.cycle();
  p = Published::load();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->remote);
  EXPECT_EQ(p->names, (std::vector<std::string>{"Unbekannt", "Unbekannt"}));
  // Sessions are ended by the number that `session_live` returned, as their names would not tell
  // them apart.
  hostbar::session_ended(a);
  hostbar::session_ended(b);
  clock.advance(500ms);
  pub.cycle();
  EXPECT_EQ(HostFolders::read(file).find("names"), std::string::npos);
  hostbar::reset_for_tests();
}

TEST_F(PublishedFile, PublisherThreadWritesSoonAfterTheId) {
  auto state = make_state("thread-pw");
  state->host_id.set("321");
  hostside::PublisherSources src;
  // Only the writer is set; the publisher has to cope with the other sources being left at their
  // defaults.
  src.write = [](const Published& p) { (void)hostside::write_published(p); };
  // The thread refers to `state` and `src`, so it is declared after them. It is then destroyed
  // first, which requests the stop and joins before they go away.
  std::jthread t([&](std::stop_token st) { hostside::state_publisher(state, src, *base::system_clock(), st); });
  // Waits up to about 2 s and goes on as soon as the file can be loaded. A half-finished file
  // would count as not there yet.
  for (int i = 0; i < 200 && !Published::load(); ++i) std::this_thread::sleep_for(10ms);
  auto p = Published::load();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "321");
}

TEST_F(PublishedFile, HostPasswordFollowsTheDevicePasswordUnlessTheEnvironmentSetsIt) {
  auto state = make_state("env-or-start");
  EXPECT_EQ(main::host_password(*state), "env-or-start");  // no device password yet
  ASSERT_TRUE(crypto::store_device_password("aus-der-datei"));
  EXPECT_EQ(main::host_password(*state), "aus-der-datei");
  // `host_password` does not only return the device password, it also stores it in the state,
  // where the publisher picks it up.
  EXPECT_EQ(state->password.get(), "aus-der-datei");

  auto env_state = make_state("vom-env");
  // The device password stored above is still there, so this shows that the environment wins over
  // it.
  setenv("VN_PASSWORD", "vom-env", 1);
  EXPECT_EQ(main::host_password(*env_state), "vom-env");
  EXPECT_EQ(env_state->password.get(), "vom-env");
}

TEST_F(PublishedFile, FollowHooksTakeTheFreshPublishedState) {
  auto state = make_state("eigen");
  ASSERT_TRUE(hostside::write_published(Published{"777", "veroeffentlicht", 1700000000, "", false, "", {}}));
  auto hooks = main::follow_hooks(state, hostside::read_published_state);
  // Window mode with the service hosting, no device password: the published one is taken.
  main::follow_published_pass(hooks, false, false, 1700000010);
  EXPECT_EQ(state->host_id.get(), "777");
  EXPECT_EQ(state->password.get(), "veroeffentlicht");

  // 90 s old: neither the ID nor the password is used.
  state->host_id.set("");
  main::follow_published_pass(hooks, false, false, 1700000090);
  EXPECT_EQ(state->host_id.get(), "");
  EXPECT_EQ(state->password.get(), "");

  // Hosting itself: the device password through host_password.
  ASSERT_TRUE(crypto::store_device_password("geraete-pw"));
  // The clock stays at 90 s, so the published state is still too old and the password can only
  // come from the device.
  main::follow_published_pass(hooks, false, true, 1700000090);
  EXPECT_EQ(state->password.get(), "geraete-pw");

  auto refresh = main::password_refresh_hook(state);
  // Stored after the hook was made, so the hook has to read the device password on each call and
  // not keep the one it was made with.
  ASSERT_TRUE(crypto::store_device_password("neu-gesetzt"));
  refresh();
  EXPECT_EQ(state->password.get(), "neu-gesetzt");
}

TEST_F(PublishedFile, ViewForTheHostBarRegistry) {
  // The time 99 lies far in the past, and the view still comes back: it hands on `at` and leaves
  // the judgement of its age to the caller.
  ASSERT_TRUE(hostside::write_published(Published{"1", "pw", 99, "", true, "m-fp", {"x"}}));
  auto v = hostside::read_published_view();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->remote);
  EXPECT_EQ(v->meet, "m-fp");
  EXPECT_EQ(v->at, 99u);
}

}  // namespace
