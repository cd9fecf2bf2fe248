/*
 * Checks how a signed allow-list is verified, applied to a data folder and described, and how the
 * relay's gate answer is read. Documents are built as JSON, signed with a fresh key and passed to
 * verify or apply_blob. The apply test is one sequence on one folder: each step relies on the
 * config.json and stored list that the steps before it left behind.
 */
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "tests/tunnel/tunnel_fixture.hpp"
#include "tunnel/config/allow.hpp"

namespace {

using nlohmann::json;
using tunneltest::kPin;

// Builds an unsigned document that is valid by default. vnid and targets are plain JSON values, so
// a case can pass a wrong type as easily as a wrong value.
json doc(int64_t iat, json targets, json vnid = "123456789") {
  return {{"v", 1}, {"kind", "tunnel-allow"}, {"vnid", vnid}, {"iat", iat}, {"targets", targets}};
}

// Flattens both outcomes into one string, so a table row can expect either "ok" with the number of
// targets or the exact reason for the rejection.
std::string verdict(const std::variant<allow::AllowList, allow::AllowReject>& v) {
  if (auto* r = std::get_if<allow::AllowReject>(&v)) return r->reason();
  return "ok " + std::to_string(std::get<allow::AllowList>(v).targets.size());
}

TEST(TunnelAllow, DocumentRules) {
  tunneltest::Keys k;
  auto key = k.signer.public_key;
  json many = json::array();
  // One entry more than is accepted. Dropping the last one below gives exactly 1000, so both sides
  // of the limit are covered.
  for (int i = 1; i <= 1001; ++i) many.push_back({{"port_id", i}, {"port", i}});
  json thousand = many;
  thousand.erase(thousand.size() - 1);
  struct Case { std::string text, want; };
  json bad_v = doc(5, json::array());
  bad_v["v"] = 2;
  json other_kind = doc(5, json::array());
  other_kind["kind"] = "tunnel-enrol";
  // Unknown fields in a target and white space around the text are tolerated. Several ids may
  // share a local port, so the first three targets on port 1 pass and only index 3, with port 0,
  // is reported. The same id twice is refused. A signature from another key fails even though the
  // document itself is fine.
  std::vector<Case> cases = {
      {k.sign(doc(5, json::array({{{"port_id", 1}, {"port", 80}, {"extra", true}}}))), "ok 1"},
      {"  " + k.sign(doc(5, thousand)) + "\n", "ok 1000"},
      {k.sign(doc(5, many)), "format: too many targets"},
      {k.sign(doc(5, json::array({{{"port_id", 1}, {"port", 1}}, {{"port_id", 2}, {"port", 1}},
                                  {{"port_id", 3}, {"port", 1}}, {{"port_id", 4}, {"port", 0}}}))),
       "format: targets[3].port must be 1..65535"},
      {k.sign(doc(5, json::array({{{"port_id", 2}, {"port", 1}}, {{"port_id", 2}, {"port", 9}}}))), "format: port_id 2 twice"},
      {k.sign(doc(5, json::array({{{"port_id", -1}, {"port", 1}}}))), "format: targets[0].port_id must be 1..65535"},
      {k.sign(doc(5, json::array(), 123456789)), "ok 0"},
      {k.sign(doc(5, json::array(), "1-2")), "vnid"},
      {k.sign(doc(0, json::array())), "format: iat"},
      {k.sign(doc(5, json::object())), "format: targets"},
      {k.sign(bad_v), "format: v"},
      {k.sign(other_kind), "kind"},
      {tunneltest::Keys().sign(doc(5, json::array())), "signature"},
      {"odt1.broken", "format: Format"},
      {std::string(65537, 'x'), "format: Format"},
  };
  // The expected id is given with dashes and still matches "123456789", as text or as a number.
  // With no stored list there is nothing to compare iat with.
  for (const auto& c : cases) EXPECT_EQ(verdict(allow::verify(c.text, key, "123-456-789", std::nullopt)), c.want) << c.want;
  // A stored list with iat 10 as the reference: 9 is older and refused, 10 with other content is a
  // conflict, and the very same text is accepted again.
  allow::Stored st{1, 10, 0, 0, k.sign(doc(10, json::array()))};
  EXPECT_EQ(verdict(allow::verify(k.sign(doc(9, json::array())), key, "123456789", st)), "rollback: iat 9 older than 10");
  EXPECT_EQ(verdict(allow::verify(k.sign(doc(10, json::array({{{"port_id", 1}, {"port", 1}}}))), key, "123456789", st)),
            "conflict: other document with the same iat 10");
  EXPECT_EQ(verdict(allow::verify(st.blob, key, "123456789", st)), "ok 0");
}

TEST(TunnelAllow, GateReading) {
  struct Case { json body; std::string want; uint32_t left; };
  // Remaining time is capped, so 7200 becomes 3600. A probe with zero, negative or missing time
  // has nothing left and reads as off. The gate's name is matched without regard to case, and a
  // gate that is not text, or a body that is null, reads as legacy.
  for (const auto& c : std::vector<Case>{
           {json{{"gate", "probe"}, {"probe_left_s", 7200}}, "probe", 3600},
           {json{{"gate", "probe"}, {"probe_left_s", 30}}, "probe", 30},
           {json{{"gate", "probe"}, {"probe_left_s", 0}}, "off", 0},
           {json{{"gate", "probe"}, {"probe_left_s", -4}}, "off", 0},
           {json{{"gate", "probe"}}, "off", 0},
           {json{{"gate", "ON"}}, "on", 0},
           {json{{"gate", "off"}}, "off", 0},
           {json{{"gate", 1}}, "legacy", 0},
           {json(nullptr), "legacy", 0},
       }) {
    auto g = allow::parse_gate(c.body);
    EXPECT_EQ(g.name(), c.want) << c.body.dump();
    EXPECT_EQ(g.probe_left_s, c.left);
  }
}

TEST(TunnelAllow, ApplyingRepairingAndRollback) {
  tunneltest::TunnelFolders f;
  tunneltest::Keys k;
  // Starts with a local target, id 9, that the signed list does not contain. Applying the list
  // must remove it and leave unrelated fields such as update_feed alone.
  config::Config c{"123456789", 7, {"gw:443"}, {kPin}, {{9, 9999, "127.0.0.1"}}, "feed"};
  ASSERT_TRUE(c.save(f.data / "config.json"));
  std::string d1 = k.sign(doc(100, json::array({{{"port_id", 1}, {"port", 80}}, {{"port_id", 2}, {"port", 22}}})));
  auto a = allow::apply_blob(f.data, d1, k.signer.public_key);
  ASSERT_TRUE(a) << a.error().text();
  auto* applied = std::get_if<allow::Applied>(&*a);
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->added, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(applied->removed, (std::vector<uint16_t>{9}));
  // Not a repair, because this document had not been applied before.
  EXPECT_FALSE(applied->repaired);
  auto cfg = config::Config::load(f.data / "config.json");
  EXPECT_EQ(cfg->targets, (std::vector<config::Target>{{1, 80, "127.0.0.1"}, {2, 22, "127.0.0.1"}}));
  EXPECT_EQ(cfg->update_feed, "feed");
  std::string stored = *base::read_file(allow::state_path(f.data));
  // Only the start is compared, since the value of applied_at depends on when the test runs.
  EXPECT_EQ(stored.rfind("{\n  \"v\": 1,\n  \"iat\": 100,\n  \"count\": 2,\n  \"applied_at\": ", 0), 0u);
  EXPECT_EQ(allow::load_stored(f.data)->blob, d1);

  auto same = allow::apply_blob(f.data, d1, k.signer.public_key);
  // The same document with a config.json that already agrees: nothing to do.
  EXPECT_TRUE(std::holds_alternative<allow::Unchanged>(*same));
  // A hand edit is repaired; allow.json stays as it was.
  config::Config edited = *cfg;
  // Differs from the list in two ways: id 1 points to another port and id 2 is gone.
  edited.targets = {{1, 81, "127.0.0.1"}};
  ASSERT_TRUE(edited.save(f.data / "config.json"));
  auto rep = allow::apply_blob(f.data, d1, k.signer.public_key);
  auto* r = std::get_if<allow::Applied>(&*rep);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->repaired);
  // A changed target counts as removed and added, so id 1 is in both lists, while id 2 is only
  // added.
  EXPECT_EQ(r->added, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(r->removed, (std::vector<uint16_t>{1}));
  // Equal to the byte, applied_at included: a repair rewrites config.json only.
  EXPECT_EQ(*base::read_file(allow::state_path(f.data)), stored);

  std::string cfg_text = *base::read_file(f.data / "config.json");
  // An older document with no targets would close every port. It must be rejected, with
  // config.json untouched and the ids that stay in force named in the audit log.
  auto old = allow::apply_blob(f.data, k.sign(doc(99, json::array())), k.signer.public_key);
  auto* rj = std::get_if<allow::Rejected>(&*old);
  ASSERT_NE(rj, nullptr);
  EXPECT_EQ(rj->why.reason(), "rollback: iat 99 older than 100");
  EXPECT_EQ(*base::read_file(f.data / "config.json"), cfg_text);
  EXPECT_NE(base::read_file(f.data / "audit.log")->find("{\"kept_port_ids\":[1,2],\"reason\":\"rollback: iat 99 older than 100\"},\"event\":\"allow_rejected\""),
            std::string::npos);
  // iat counts seconds from the epoch, so 100 is one minute and forty seconds past midnight.
  EXPECT_EQ(allow::describe(f.data), "signed allow-list: iat 100 (1970-01-01 00:01:40), 2 port(s)");
  // A damaged allow.json counts as none.
  ASSERT_TRUE(base::write_file_atomic(allow::state_path(f.data), "{\"v\":1,\"iat\":\"x\"}"));
  EXPECT_EQ(allow::describe(f.data), "signed allow-list: none (local list from enrol --port / ports add)");
}

TEST(TunnelAllow, DescribeDate) {
  testsupport::TempDir d;
  ASSERT_TRUE(base::write_file_atomic(allow::state_path(d.path),
                                      "{\"v\":1,\"iat\":1700000000,\"count\":3,\"applied_at\":0,\"blob\":\"b\"}"));
  // The date shown comes from iat; applied_at is 0 here and would give 1970.
  EXPECT_EQ(allow::describe(d.path), "signed allow-list: iat 1700000000 (2023-11-14 22:13:20), 3 port(s)");
}

TEST(TunnelAllow, RequestMessage) {
  // Pins the exact bytes: a fixed first line, the id and the time, separated by single newlines
  // and with none at the end.
  EXPECT_EQ(allow::request_message("123456789", 1700000000), "od-tunnel-allow-v1\n123456789\n1700000000");
}

}  // namespace
