/*
 * Checks the tunnel's configuration side: reading and writing config.json strictly, pins and port
 * arguments, completing a partial config, finding folders and the device id, counting gateway
 * rejections, and building and describing enrolment requests. Most tests are tables that compare
 * the exact message, so a changed wording fails here as well. Tests that depend on environment
 * variables name them in an EnvGuard before setting them. The submit tests expect a refusal before
 * any connection is made.
 */
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "tests/support/env.hpp"
#include "tunnel/config/config.hpp"
#include "tunnel/config/gateway_auth.hpp"
#include "tunnel/config/ondara_id.hpp"
#include "tunnel/config/submit.hpp"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/support/loopback_ports.hpp"

namespace {

using testsupport::TempDir;
// A well-formed pin: the prefix and 64 hex digits, which stand for 32 bytes.
const std::string kPin = "sha256:" + std::string(64, 'a');

// Turns a result into a string for the tables. Success becomes "(ok)", so one column can expect
// either a success or the exact error.
std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().text(); }

TEST(TunnelConfig, StrictReadingTable) {
  // The valid pin field, shared by the rows that test something else, so that the pin is not what
  // they fail on.
  const std::string p = "\"gateway_pins\":[\"" + kPin + "\"]";
  struct Case { std::string text, want; };
  // Two stages can be told apart by the message. Structural faults, such as unknown, duplicate,
  // missing or out-of-range fields, carry the "not valid JSON" prefix; rules about values have
  // their own text. "abc" has no digit and counts as no device id, while "a1" passes and the row
  // goes on to fail on the org. An empty gateways list is an error, although leaving the field out
  // is not.
  std::vector<Case> cases = {
      {"{\"device_id\":\"1\",\"org\":7," + p + "}", "(ok)"},
      {"{\"device_id\":\"1\",\"org\":7," + p + ",\"extra\":1}", "config is not valid JSON: unknown field `extra`"},
      {"{\"device_id\":\"1\",\"device_id\":\"2\",\"org\":7," + p + "}",
       "config is not valid JSON: duplicate field `device_id`"},
      {"{\"org\":7," + p + "}", "config is not valid JSON: missing field `device_id`"},
      {"{\"device_id\":\"1\"," + p + "}", "config is not valid JSON: missing field `org`"},
      {"{\"device_id\":\"abc\",\"org\":7," + p + "}", "device_id missing"},
      {"{\"device_id\":\"a1\",\"org\":0," + p + "}", "org missing"},
      {"{\"device_id\":\"1\",\"org\":7,\"gateways\":[]," + p + "}", "no gateway configured"},
      {"{\"device_id\":\"1\",\"org\":7,\"gateway_pins\":[]}", "no gateway key pinned - refusing to connect unpinned"},
      {"{\"device_id\":\"1\",\"org\":7,\"gateway_pins\":[\"sha256:ab\"]}", "pin must be 32 bytes (SHA-256), got 1"},
      {"{\"device_id\":\"1\",\"org\":7,\"gateway_pins\":[\"zz\"]}", "pin is not hex: invalid hex digits"},
      {"{\"device_id\":\"1\",\"org\":7," + p + ",\"targets\":[{\"port_id\":1,\"port\":0}]}", "target port 0"},
      {"{\"device_id\":\"1\",\"org\":7," + p + ",\"targets\":[{\"port_id\":1,\"port\":5,\"host\":\"[::1]\"}]}",
       "target host [::1] is not local"},
      {"{\"device_id\":\"1\",\"org\":7," + p + ",\"targets\":[{\"port_id\":1,\"port\":5},{\"port_id\":1,\"port\":5}]}",
       "port_id 1 used twice"},
      {"{\"device_id\":\"1\",\"org\":7," + p + ",\"targets\":[{\"port_id\":70000,\"port\":5}]}",
       "config is not valid JSON: `port_id`: integer 70000 out of range for u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(config::Config::parse(c.text)), c.want) << c.text;
  // An org given as a string is a JSON error; a broken text names line and column.
  EXPECT_NE(err(config::Config::parse("{\"device_id\":\"1\",\"org\":\"7\"," + p + "}")).find("config is not valid JSON"),
            std::string::npos);
  // The stray comma is on the second line of the text, and the message has to say so.
  EXPECT_NE(err(config::Config::parse("{\n  \"device_id\": 1,,\n}")).find("line 2"), std::string::npos);
  // The partial config has its own message, which tells the user what to do with the file.
  EXPECT_NE(err(config::PartialConfig::parse("{\"extra\":1}")).find("config.json is not valid (fix or delete it)"),
            std::string::npos);
}

TEST(TunnelConfig, DefaultsAndByteExactWriting) {
  TempDir d;
  auto c = config::Config::parse("{\"device_id\":\"42\",\"org\":3,\"gateway_pins\":[\"" + kPin +
                                 "\"],\"targets\":[{\"port_id\":2,\"port\":22,\"host\":\"::1\"}]}");
  ASSERT_TRUE(c) << c.error().text();
  // The text has no gateways field, so the built-in ones are filled in.
  EXPECT_EQ(c->gateways, config::default_gateways());
  EXPECT_EQ(c->gateways.size(), 2u);
  // The host is stored without brackets, and they are added only when address and port are joined.
  // Written with brackets in the file, the host is refused, as the table above shows.
  EXPECT_EQ(c->port_map()->at(2).text(), "[::1]:22");
  ASSERT_TRUE(c->save(d.path / "config.json"));
  auto text = base::read_file(d.path / "config.json");
  // Spelled out by hand to pin the order of the fields, the two-space indent, the empty
  // update_feed and the missing newline at the end.
  std::string want = "{\n  \"device_id\": \"42\",\n  \"org\": 3,\n  \"gateways\": [\n    \"" + c->gateways[0] +
                     "\",\n    \"" + c->gateways[1] + "\"\n  ],\n  \"gateway_pins\": [\n    \"" + kPin +
                     "\"\n  ],\n  \"targets\": [\n    {\n      \"port_id\": 2,\n      \"port\": 22,\n      \"host\": "
                     "\"::1\"\n    }\n  ],\n  \"update_feed\": \"\"\n}";
  EXPECT_EQ(*text, want);
  // The temporary file must not be left behind after a successful save.
  EXPECT_FALSE(std::filesystem::exists(d.path / "config.tmp"));
  auto st = std::filesystem::status(d.path / "config.json").permissions();
  // Read and write for the owner, read for the group, nothing for others (0640).
  EXPECT_EQ(st & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
  // An invalid record is never written; the file stays as it was.
  config::Config bad = *c;
  bad.org = 0;
  // Validation comes before writing, so a failed save leaves the earlier, valid file in place.
  EXPECT_EQ(err(bad.save(d.path / "config.json")), "org missing");
  EXPECT_EQ(*base::read_file(d.path / "config.json"), want);
}

TEST(TunnelConfig, PinLists) {
  // Entries are put in lower case before duplicates are dropped, so "A" and "a" become one.
  EXPECT_EQ(config::split_pins("A, a\tb"), (std::vector<std::string>{"a", "b"}));
  // The ideographic space separates entries like a plain one, and the empty entry between two
  // commas is skipped.
  EXPECT_EQ(config::split_pins("x\u3000y,,x"), (std::vector<std::string>{"x", "y"}));
  std::string good = "sha256:" + std::string(64, 'F');
  struct Case { std::string text; bool ok; };
  // Upper-case hex digits and repeated pins are fine, but the prefix must be lower case. 65
  // digits, a digit that is not hex, and a list without a single pin are all refused.
  for (const auto& c : std::vector<Case>{{"", false}, {good, true}, {good + " ,\n" + good, true},
                                         {"SHA256:" + std::string(64, 'a'), false}, {good + "0", false},
                                         {"sha256:" + std::string(63, 'a') + "g", false}, {" , ", false}})
    EXPECT_EQ(config::pin_list_ok(c.text), c.ok) << c.text;
  auto f = pin::parse_fp("  SHA256:" + std::string(64, 'a'));  // the prefix is only dropped in lower case
  EXPECT_FALSE(f);
  // Outer spaces and the colon between the digit groups are ignored, and the digits are printed in
  // lower case without it.
  auto g = pin::parse_fp(" sha256:" + std::string(32, 'A') + ":" + std::string(32, 'b') + " ");
  ASSERT_TRUE(g);
  EXPECT_EQ(pin::fp_to_string(*g), "sha256:" + std::string(32, 'a') + std::string(32, 'b'));
  config::Config c;
  c.gateway_pins = {kPin};
  // kPin is in the config and in the list passed in. It counts once, so three entries give two
  // pins.
  auto eff = c.effective_pins({kPin, "sha256:" + std::string(64, 'b')});
  ASSERT_TRUE(eff);
  EXPECT_EQ(eff->size(), 2u);
}

TEST(TunnelConfig, PortArguments) {
  struct Case { std::string arg, want; };
  // Spaces around both numbers are dropped. The id must consist of digits alone, so a plus sign or
  // an empty id is refused, and a quote in the argument is escaped in the message.
  for (const auto& c : std::vector<Case>{
           {" 5 = 80", "5->80"},
           {"5=0", "local port \"0\" must be 1..65535"},
           {"5=65536", "local port \"65536\" must be 1..65535"},
           {"x=1", "port_id \"x\" is not a number"},
           {"+5=1", "port_id \"+5\" is not a number"},
           {"=1", "port_id \"\" is not a number"},
           {"5", "--port expects <port_id>=<local_port>, got \"5\""},
           {"a\"b", "--port expects <port_id>=<local_port>, got \"a\\\"b\""},
       }) {
    auto t = config::parse_port_arg(c.arg);
    EXPECT_EQ(t ? std::to_string(t->port_id) + "->" + std::to_string(t->port) : t.error().text(), c.want) << c.arg;
  }
}

TEST(TunnelConfig, CompletionAndMerging) {
  config::PartialConfig none;
  // The second part of the result names the fields that had to be filled in, here all four since
  // the partial config is empty.
  auto a = config::complete(none, "123456789", 7, {kPin}, {});
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->second, (std::vector<std::string>{"device_id", "org", "gateways", "gateway_pins"}));
  EXPECT_EQ(a->first.gateway_pins, std::vector<std::string>{kPin});
  // With no pin from the build and none in the file there is nothing to check a gateway against,
  // so completion fails instead of going on unpinned.
  EXPECT_EQ(err(config::complete(none, "1", 7, {}, {})),
            "this build has no built-in gateway key (OD_TUNNEL_GATEWAY_PINS) and config.json has no gateway_pins");

  // The file's own id wins over the one passed in, and its spaces are trimmed. Only the gateways
  // are missing and get filled in.
  auto file = config::PartialConfig::parse("{\"device_id\":\" 99 \",\"org\":7,\"gateway_pins\":[\"" + kPin +
                                           "\"],\"targets\":[{\"port_id\":1,\"port\":3389}]}");
  ASSERT_TRUE(file);
  // Asking for a mapping that already exists is no conflict. The same id with another local port
  // is one, as shown further down.
  auto same = config::complete(*file, "5", 7, {}, {{1, 3389, "127.0.0.1"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->first.device_id, "99");
  EXPECT_EQ(same->second, std::vector<std::string>{"gateways"});
  EXPECT_EQ(err(config::complete(*file, "5", 8, {}, {})), "config.json says organisation 7, the ticket is for 8");
  EXPECT_EQ(err(config::complete(*file, "5", 7, {}, {{1, 22, "127.0.0.1"}})),
            "port_id 1 already maps to local port 3389 - remove it first (`od-tunnel ports remove 1`)");
  // The two new entries are identical and merge into one, which makes two with the existing
  // target.
  auto more = config::merge_targets({{1, 80, "127.0.0.1"}}, {{2, 81, "127.0.0.1"}, {2, 81, "127.0.0.1"}});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->size(), 2u);
}

TEST(TunnelConfig, DataFolderAndStatePath) {
  // These variables decide the paths below, and the first expectation holds only while none of
  // them is set.
  testsupport::EnvGuard env({"OD_TUNNEL_DIR", "ProgramData", "OD_TUNNEL_ONDARA_DIR"});
  EXPECT_EQ(config::data_dir(), std::filesystem::path("/var/lib/Ondara Tunnel"));
  setenv("ProgramData", "/pd", 1);
  EXPECT_EQ(config::data_dir(), std::filesystem::path("/pd/Ondara Tunnel"));
  // Set but empty still counts as set: the folder is then the empty path and config.json becomes
  // relative.
  setenv("OD_TUNNEL_DIR", "", 1);
  EXPECT_EQ(config::config_path(), std::filesystem::path("config.json"));
  // Here a blank value counts as not set, unlike the empty folder above, so the path still comes
  // from ProgramData.
  setenv("OD_TUNNEL_ONDARA_DIR", "   ", 1);
  EXPECT_EQ(ondara_id::state_path(), std::filesystem::path("/pd/Ondara/consent/state.json"));
  setenv("OD_TUNNEL_ONDARA_DIR", "/o", 1);
  EXPECT_EQ(ondara_id::state_path(), std::filesystem::path("/o/state.json"));
}

TEST(TunnelConfig, StateJsonIds) {
  struct Case { std::string text, want; };
  // The id may be a number or text with spaces around it. Five digits are too few and 17 too many;
  // a fraction, a minus sign, a letter, null or a top-level array is refused, all with the same
  // message.
  for (const auto& c : std::vector<Case>{
           {"{\"id\":123456789}", "123456789"},
           {"{\"id\":\" 123456789 \",\"x\":[1]}", "123456789"},
           {"{\"id\":\"12345\"}", "state.json carries no device id"},
           {"{\"id\":\"1234a6789\"}", "state.json carries no device id"},
           {"{\"id\":12345678901234567}", "state.json carries no device id"},
           {"{\"id\":1234567.5}", "state.json carries no device id"},
           {"{\"id\":-1234567}", "state.json carries no device id"},
           {"[123456789]", "state.json carries no device id"},
           {"{\"id\":null}", "state.json carries no device id"},
       }) {
    auto r = ondara_id::parse_state(c.text);
    EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.text;
  }
  // Only the start is compared, because the parser's own text follows.
  EXPECT_EQ(err(ondara_id::parse_state("{")).rfind("state.json is not JSON: ", 0), 0u);
  EXPECT_EQ(err(ondara_id::read_from(std::nullopt)), "no ondara installation known on this system");
  EXPECT_NE(err(ondara_id::read_from(std::filesystem::path("/nonexistent/state.json")))
                .find("ondara device id not found (/nonexistent/state.json: "),
            std::string::npos);
}

TEST(TunnelConfig, RejectionTrackerCounts) {
  TempDir d;
  // One call to the tracker: the new count and time, then the event expected in return and whether
  // the state file should exist afterwards.
  struct Step { uint32_t count; uint64_t t; std::optional<std::string> event; bool file; };
  // Plays the steps on a new tracker and passes the last count as the previous one, starting from
  // 0. The folder is shared by all the runs.
  auto run = [&](std::vector<Step> steps) {
    gateway_auth::Tracker tr;
    uint32_t prev = 0;
    for (const auto& s : steps) {
      EXPECT_EQ(tr.apply(d.path, prev, s.count, s.t), s.event) << s.count;
      EXPECT_EQ(std::filesystem::exists(d.path / "gateway-auth.json"), s.file) << s.count;
      prev = s.count;
    }
  };
  // The event comes with the third rejection in a row, not with the first.
  run({{1, 100, {}, true}, {2, 160, {}, true}, {3, 220, "gateway_auth_rejected", true}});
  // first_ts keeps the time of the first rejection, and last_ts moves with each new one.
  EXPECT_EQ(*base::read_file(d.path / "gateway-auth.json"), "{\"consecutive\":3,\"first_ts\":100,\"last_ts\":220,\"v\":1}");
  // The fourth rejection does not repeat the event. Going back to 0 reports the recovery, because
  // the rejection had been reported, and removes the file.
  run({{1, 1, {}, true}, {2, 2, {}, true}, {3, 3, "gateway_auth_rejected", true}, {4, 4, {}, true},
       {0, 5, "gateway_auth_ok", false}});
  // Two rejections were never reported, so the return to 0 is silent too.
  run({{2, 1, {}, true}, {0, 2, {}, false}});
  // A jump straight to 5 reports at once. Falling to 2 takes the report back, so 4 reports again,
  // and after another 2 the return to 0 has no recovery to announce.
  run({{5, 1, "gateway_auth_rejected", true}, {2, 2, {}, true}, {4, 3, "gateway_auth_rejected", true},
       {2, 4, {}, true}, {0, 5, {}, false}});
  // An unchanged count writes nothing.
  gateway_auth::Tracker tr;
  tr.apply(d.path, 0, 1, 10);
  // Same count at a later time: last_ts stays 10 and does not become 99.
  tr.apply(d.path, 1, 1, 99);
  EXPECT_EQ(*base::read_file(d.path / "gateway-auth.json"), "{\"consecutive\":1,\"first_ts\":10,\"last_ts\":10,\"v\":1}");
}

TEST(TunnelSubmit, BaseAddressesAndReplies) {
  struct Case { std::string in, want; };
  // The scheme is matched in any case and mapped to its HTTP counterpart, and a closing "/ws" is
  // dropped. Only one of the two happens to a path: in the second row the trailing slash goes, but
  // the "/ws" before it stays.
  for (const auto& c : std::vector<Case>{{"wss://h/vn/ws", "https://h/vn"},
                                         {"ws://h:80/vn/ws/", "http://h:80/vn/ws"},
                                         {"WSS://h/vn/ws", "https://h/vn"},
                                         {"Ws://h/vn/ws", "http://h/vn"},
                                         {"https://h/api//", "https://h/api"},
                                         {"wss://h/ws", "https://h"}})
    EXPECT_EQ(submit::base_url(c.in), c.want) << c.in;
  testsupport::EnvGuard env({"OD_TUNNEL_RELAY"});
  // A blank value counts as not set, so the built-in relay is used.
  setenv("OD_TUNNEL_RELAY", "   ", 1);
  EXPECT_EQ(submit::relay_base(), submit::base_url(submit::kBuiltinRelay));
  setenv("OD_TUNNEL_RELAY", " wss://r:1/vn/ws ", 1);
  EXPECT_EQ(submit::enrol_url(), "https://r:1/vn/org/tunnel/enrol");

  using nlohmann::json;
  struct R { uint16_t status; json body; bool ok; std::string line; };
  // Only a boolean true counts as accepted; the text "true" does not, even with status 200. Fields
  // that are absent show up as "?" or null. A missing error and message leave just the separating
  // spaces, and a null body is handled the same way.
  for (const auto& r : std::vector<R>{
           {200, json{{"ok", true}}, true, "relay accepted: PC ? organisation null - tunnel NOT enabled yet (operator switches it on)"},
           {200, json{{"ok", true}, {"vnid", "9"}, {"org", 7}, {"rekey", true}, {"unchanged", true}, {"tunnel_enabled", true}},
            true, "relay accepted: PC 9 organisation 7, new key (rekey), already registered - tunnel enabled"},
           {200, json{{"ok", "true"}}, false, "relay refused (200):  "},
           {500, json(nullptr), false, "relay refused (500):  "},
           {403, json{{"error", "bad"}, {"message", "why"}}, false, "relay refused (403): bad why"},
       }) {
    submit::Reply rep{r.body, r.status};
    EXPECT_EQ(rep.ok(), r.ok);
    EXPECT_EQ(rep.describe(), r.line);
  }
  // Plain HTTP carries the credential in clear: refused towards other machines before any connection.
  testsupport::EnvGuard env2({"VN_ALLOW_INSECURE_RELAY"});
  // The address is from a block reserved for documentation. The scheme is written in three ways,
  // because a check for lower case only would let the others through.
  for (const char* url : {"http://192.0.2.1:9/vn/org/tunnel/enrol", "HTTP://192.0.2.1:9/vn/org/tunnel/enrol",
                          "Http://192.0.2.1:9/vn/org/tunnel/enrol"}) {
    auto p = submit::post(url, json::object());
    ASSERT_FALSE(p) << url;
    EXPECT_NE(p.error().text().find("plain http:// only to this machine"), std::string::npos) << url;
  }
}

// A relay address without a scheme would go out as plain HTTP: refused before any
// connection, even with the switch for plain relays on.
TEST(TunnelSubmit, RelayWithoutSchemeIsRefusedAndNothingIsSent) {
  // A real listener on this machine serves as the witness: any connection attempt would show up on
  // it.
  testsupport::LoopbackListener l;
  ASSERT_NO_FATAL_FAILURE(testsupport::listen_on_loopback(4, l));
  testsupport::EnvGuard env({"VN_ALLOW_INSECURE_RELAY", "OD_TUNNEL_RELAY"});
  // With the switch on, plain HTTP is allowed, so the refusal can only come from the missing or
  // foreign scheme.
  setenv("VN_ALLOW_INSECURE_RELAY", "1", 1);
  // A bare host and port, the same with the usual path, and a scheme that is neither WebSocket nor
  // HTTP.
  for (std::string relay : {"127.0.0.1:" + std::to_string(l.port), "127.0.0.1:" + std::to_string(l.port) + "/vn/ws",
                            "ftp://127.0.0.1:" + std::to_string(l.port) + "/vn"}) {
    setenv("OD_TUNNEL_RELAY", relay.c_str(), 1);
    auto p = submit::post(submit::enrol_url(), nlohmann::json{{"ticket", "secret"}});
    ASSERT_FALSE(p) << relay;
    EXPECT_NE(p.error().text().find("without wss:// or https://"), std::string::npos) << p.error().text();
  }
  pollfd pf{l.fd, POLLIN, 0};
  // A listening socket becomes readable when a connection is waiting. A result of 0 means that 200
  // ms passed without one.
  EXPECT_EQ(poll(&pf, 1, 200), 0) << "a connection reached the listener";
  close(l.fd);
}

}  // namespace
