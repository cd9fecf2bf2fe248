/*
 * Checks how a gateway's offered ports are matched with the PC's own port map. The pure function
 * ports::intersect is run over a table of cases; agent::Ctx is then led through a sequence of
 * offers and local changes. Status collects what Ctx gives out, a report in a Watch and a list of
 * warnings. The report's generation carries over from step to step, so adding or moving a step
 * changes the numbers expected after it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tunnel/config/port_context.hpp"
#include "tunnel/config/watch.hpp"

namespace {

using ports::Dropped;
using ports::PortEntry;

// Together with kOffered this gives one of each outcome: id 1 agrees, id 2 has port 3390 against
// an offered 3389, id 3 is only offered and id 9 is only local.
config::PortMap example_local() {
  return {{1, {"127.0.0.1", 22}}, {2, {"127.0.0.1", 3390}}, {9, {"::1", 5900}}};
}
const std::vector<PortEntry> kOffered{{1, 22}, {2, 3389}, {3, 80}};

std::vector<std::pair<uint16_t, std::string>> active_of(const ports::Intersection& x) {
  std::vector<std::pair<uint16_t, std::string>> out;
  for (const auto& [id, a] : x.active) out.emplace_back(id, a.text());
  return out;
}

TEST(TunnelPortContext, IntersectionTable) {
  using Active = std::vector<std::pair<uint16_t, std::string>>;
  struct Case {
    const char* name;
    std::vector<PortEntry> offered;
    config::PortMap local;
    Active active;
    // Dropped entries keep the order of the offer (4 before 2 in the second case), while active
    // ones come out ascending by id.
    std::vector<Dropped> dropped;
    // Holds local ids that were not offered at all. A mismatched id, such as 2 in the first case,
    // is dropped but not unused.
    std::vector<uint16_t> unused;
  };
  const std::vector<Case> cases = {
      {"mixed",
       kOffered,
       example_local(),
       {{1, "127.0.0.1:22"}},
       {{2, 3389, "target_port_mismatch"}, {3, 80, "not_in_local_config"}},
       {9}},
      {"empty local", {{4, 1}, {2, 2}}, {}, {}, {{4, 1, "not_in_local_config"}, {2, 2, "not_in_local_config"}}, {}},
      {"empty offer", {}, example_local(), {}, {}, {1, 2, 9}},
      {"active ascending, ipv6 kept",
       {{9, 5900}, {1, 22}},
       example_local(),
       {{1, "127.0.0.1:22"}, {9, "[::1]:5900"}},
       {},
       {2}},
      {"repeated target ports both active",
       {{5, 80}, {6, 80}},
       {{5, {"127.0.0.1", 80}}, {6, {"127.0.0.1", 80}}},
       {{5, "127.0.0.1:80"}, {6, "127.0.0.1:80"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = ports::intersect(c.offered, c.local);
    EXPECT_EQ(active_of(x), c.active);
    EXPECT_EQ(x.dropped, c.dropped);
    EXPECT_EQ(x.unused_local, c.unused);
  }
}

// The callbacks made here hold this, so a Status must outlive its contexts. Several contexts can
// share one Status, as a reconnect does below.
struct Status {
  allow::Watch<std::optional<agent::PortsReport>> report{std::nullopt};
  std::vector<std::string> warnings;
  agent::Ctx make(config::PortMap local) {
    // Ctx hands over a function that edits the stored report, so a new context can count on from
    // the generation already there.
    return agent::Ctx(
        "gw.example:443", std::move(local), [this](const auto& f) { report.modify(f); },
        [this](const std::string& w) { warnings.push_back(w); });
  }
};

TEST(TunnelPortContext, ReportsGenerationsAndLookups) {
  Status st;
  auto ctx = st.make(example_local());
  ctx.apply(kOffered);
  auto r = st.report.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->gateway, "gw.example:443");
  EXPECT_EQ(r->active, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 22}}));
  EXPECT_EQ(r->dropped, (std::vector<Dropped>{{2, 3389, "target_port_mismatch"}, {3, 80, "not_in_local_config"}}));
  EXPECT_EQ(r->unused_local, (std::vector<uint16_t>{9}));
  EXPECT_EQ(r->generation, 1u);
  EXPECT_EQ(st.warnings, (std::vector<std::string>{
                             "agent: gateway gw.example:443 offers port_id 2 -> 3389 but it is dropped "
                             "(target_port_mismatch)",
                             "agent: gateway gw.example:443 offers port_id 3 -> 80 but it is dropped "
                             "(not_in_local_config)"}));
  ASSERT_TRUE(ctx.lookup(1));
  EXPECT_EQ(ctx.lookup(1)->text(), "127.0.0.1:22");
  EXPECT_FALSE(ctx.lookup(2));  // a mismatched target is not reachable

  // An equal local map publishes nothing.
  const auto seen = st.report.version();
  ctx.set_local(example_local());
  EXPECT_EQ(st.report.version(), seen);
  EXPECT_EQ(st.report.get()->generation, 1u);

  // Recomputing with nothing changed still warns and counts a generation.
  ctx.recompute();
  // The same two drops are reported a second time, which makes 2 + 2 warnings.
  EXPECT_EQ(st.warnings.size(), 4u);
  EXPECT_EQ(st.report.get()->generation, 2u);

  auto local = example_local();
  // Moving the local port from 3390 to the offered 3389 clears the mismatch, so id 2 becomes
  // reachable without a new offer.
  local[2].port = 3389;
  ctx.set_local(local);
  EXPECT_EQ(st.report.get()->generation, 3u);
  EXPECT_TRUE(ctx.lookup(2));

  // An empty offer withdraws the earlier one and publishes generation 4, which is why the next
  // context arrives at 5.
  ctx.apply({});
  EXPECT_FALSE(ctx.lookup(1));
  EXPECT_TRUE(st.report.get()->active.empty());
  EXPECT_EQ(st.report.get()->unused_local, (std::vector<uint16_t>{1, 2, 9}));

  // The next session after a reconnect continues the count.
  auto next = st.make(example_local());
  next.apply(kOffered);
  EXPECT_EQ(st.report.get()->generation, 5u);
}

}  // namespace
