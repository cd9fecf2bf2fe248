// Choosing the adapter, the card's failure texts and the software-adapter refusal on this machine.
#include "media/bgeffect/gpu_setup.hpp"
#include "media/bgeffect/gpu_vulkan.hpp"

#include <gtest/gtest.h>

namespace {

using namespace bgeffect::gpu;

// In the ranking rows the better adapter comes second, so taking the first entry would fail; the
// equal-rank row turns this round and wants the first. Names go into the refusal untrimmed, so "
// soft2 " leaves two spaces after the comma.
TEST(GpuSetup, AdapterRankingAndRefusals) {
  struct Case {
    const char* what;
    std::vector<AdapterInfo> list;
    std::string want;  // chosen name, or the error
  } cases[] = {
      {"none", {}, "no graphics adapter"},
      {"integrated first, discrete second", {{"igpu", DeviceType::Integrated}, {"dgpu", DeviceType::Discrete}}, "dgpu"},
      {"cpu before integrated", {{"llvmpipe", DeviceType::Cpu}, {"igpu", DeviceType::Integrated}}, "igpu"},
      {"equal ranks keep their order", {{"a", DeviceType::Other}, {"b", DeviceType::Other}}, "a"},
      {"virtual before other", {{"o", DeviceType::Other}, {"v", DeviceType::Virtual}}, "v"},
      {"only software", {{"llvmpipe (LLVM 15)", DeviceType::Cpu}, {" soft2 ", DeviceType::Cpu}},
       "only a software adapter (llvmpipe (LLVM 15),  soft2 )"},
  };
  for (const auto& c : cases) {
    // The result is an index into the list passed in, read only when there is one; a refusal is
    // compared through its error text.
    auto r = choose_adapter(c.list);
    EXPECT_EQ(r ? c.list[*r].name : r.error().text(), c.want) << c.what;
  }
  EXPECT_EQ(adapter_label("  Radeon RX \t", "Vulkan"), "Radeon RX (Vulkan)");
}

TEST(GpuSetup, DeviceErrorTexts) {
  // Blank lines are skipped, the first line with text is trimmed, and "more" after it is dropped.
  EXPECT_EQ(device_lost_text(LostReason::Unknown, "\n   \r\n  the driver reset  \nmore"),
            "device lost (Unknown) the driver reset");
  EXPECT_EQ(device_lost_text(LostReason::Destroyed, ""), "device lost (Destroyed) ");
  // The cap of 160 applies to the driver's message alone, not to the prefix.
  EXPECT_EQ(device_lost_text(LostReason::Unknown, std::string(200, 'x')).size(), std::string("device lost (Unknown) ").size() + 160);
  // The blank before the first colon is the message's own trailing one: joining comes first, then
  // each run of white space shrinks to one space.
  EXPECT_EQ(uncaptured_error_text(false, " Validation \n\t error ", {"in  pass", "bind group"}),
            "Validation error : in pass: bind group");  // collapsed after joining
  EXPECT_EQ(uncaptured_error_text(true, "ignored", {}), "Out of Memory");
  EXPECT_EQ(uncaptured_error_text(false, std::string(700, 'e'), {}).size(), 600u);

  // The first text stays: a loss after an uncaptured error keeps the error.
  DeviceErrorSlot slot;
  EXPECT_FALSE(slot.get());
  slot.offer(uncaptured_error_text(true, "", {}));
  slot.offer(device_lost_text(LostReason::Unknown, "later"));
  EXPECT_EQ(slot.get(), "Out of Memory");
}

TEST(GpuSetup, ThisMachinesSoftwareAdapterIsRefused) {
  auto list = vulkan_adapter_list();
  if (!list || list->empty()) GTEST_SKIP() << "no Vulkan adapter here (" << (list ? "none listed" : list.error().text()) << ")";
  // The skip above has ruled out an empty list, so this stays true only if real entries are all
  // software adapters.
  bool all_cpu = true;
  for (const auto& a : *list) all_cpu = all_cpu && a.type == DeviceType::Cpu;
  auto card = open_card();
  if (all_cpu) {
    ASSERT_FALSE(card);
    // Only the start is compared, because the adapter names after it depend on the machine.
    EXPECT_EQ(card.error().text().rfind("only a software adapter (", 0), 0u) << card.error().text();
  } else {
    EXPECT_TRUE(card) << card.error().text();
  }
}

}  // namespace
