// The product's set-up claim hook against a real od-relay.
#include <gtest/gtest.h>

#include "contacts/friends_store.hpp"
#include "tests/app/test_env.hpp"
#include "tests/relay/relay_process.hpp"
#include "ui/app.hpp"

namespace {

TEST(ProductServicesRelay, TheSetupClaimAsksTheRelayAndReportsItsRefusal) {
  apptest::ConfigFolder cfg;
  testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  testing_relay::RelayProcess relay(std::vector<std::string>{"--insecure"});
  auto s = app_core::Services::real();
  friends::set_sync_body({});
  auto out = s.claim_setup_code(relay.ws_url(), "Ab-3_xyZZ", "123456789", "Kasse");
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  // This PC never registered the ID it names: the relay's refusal reaches the dialog.
  EXPECT_EQ(std::get<std::string>(out), "PC nicht nachgewiesen");
  auto gone = s.claim_setup_code("ws://127.0.0.1:1/vn/ws", "Ab-3_xyZZ", "123456789", "Kasse");
  ASSERT_TRUE(std::holds_alternative<std::string>(gone));
  EXPECT_FALSE(std::get<std::string>(gone).empty());
}

}  // namespace
