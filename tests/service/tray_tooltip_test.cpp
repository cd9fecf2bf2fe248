// The tray's state and tooltip: the status and controlled forms, name fitting
// in UTF-16 units, and when another process's published state counts.
#include "service/tray_tooltip.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tray;

// All ASCII, so size() is also its length in UTF-16 units; the budget arithmetic in
// ControlledFormChoosesWhatFits depends on that.
const std::string kHead = "Brenvik Remote 0.42.60";

// Gives a ready PC; each test changes just the fields it is about. The clock value is large enough
// that taking 90 off it stays positive.
TooltipInputs base_inputs() {
  TooltipInputs in;
  in.host_kept = true;
  in.id = "123456789";
  in.net_status = "Verbunden";
  in.session_status = "Keine aktive Sitzung";
  in.now = 1'000'000;
  return in;
}

TEST(TrayTooltip, Utf16CountingAndCutting) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA4\xE2\x80\xA6"), 2u);      // ä …
  // The literal is split before the letter because a hex escape swallows following hex digits:
  // "\x80a" would be read as one escape.
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80" "a"), 3u);      // 😀 counts two
  EXPECT_EQ(cut_utf16("a\xF0\x9F\x98\x80" "b", 2), "a") << "never half a surrogate pair";
  EXPECT_EQ(cut_utf16("a\xF0\x9F\x98\x80" "b", 3), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_utf16(std::string(300, 'x'), 255).size(), 255u);
}

TEST(TrayTooltip, JoinNamesFitTable) {
  // A missing budget means no limit; names are trimmed and a blank one becomes "Unbekannt". With
  // 15 units "Ana, Bert +2" (12) fits, while "Ana, Bert, Cleo +1" (18) would not. The last row
  // shows the floor: "… +1" stays although it is longer than its budget of 2.
  struct Case {
    std::vector<std::string> names;
    std::optional<size_t> budget;
    std::string want;
  } cases[] = {
      {{}, 10, "\xE2\x80\xA6"},
      {{"  Ana ", ""}, std::nullopt, "Ana, Unbekannt"},
      {{"Ana", "Bert", "Cleo", "Dora"}, 15, "Ana, Bert +2"},
      {{"Ana", "Bert", "Cleo", "Dora"}, 100, "Ana, Bert, Cleo, Dora"},
      {{"Annegret Mustermann", "Bert"}, 10, "Annegr\xE2\x80\xA6 +1"},
      {{"Annegret"}, 5, "Anne\xE2\x80\xA6"},
      {{"Annegret", "B"}, 2, "\xE2\x80\xA6 +1"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_names_fit(c.names, c.budget), c.want) << c.want;
  std::vector<std::string> ten(10, std::string(60, 'n'));
  // 46 letters, the ellipsis and " +9" make exactly 50.
  EXPECT_EQ(join_names_fit(ten, 50), std::string(46, 'n') + "\xE2\x80\xA6 +9");
}

TEST(TrayTooltip, StatusForms) {
  TooltipInputs in = base_inputs();
  in.id.clear();
  in.net_status = "Starte...";
  // Without an ID the network status takes the ID's line, and the idle session text is shown as
  // readiness.
  EXPECT_EQ(tooltip_for(in), std::pair(TrayState::NoId, kHead + "\nStarte...\nBereit für Verbindungen"));
  in = base_inputs();
  EXPECT_EQ(tooltip_for(in), std::pair(TrayState::Ready, kHead + "\nID 123 456 789\nBereit für Verbindungen"));
  in.controlling = true;
  in.session_status = "Sitzung mit 987 654 321";
  EXPECT_EQ(tooltip_for(in), std::pair(TrayState::Remote, kHead + "\nID 123 456 789\nSitzung mit 987 654 321"));
  in.controlling = false;
  // With the flag off, the session text alone has to yield Remote.
  in.session_status = "SITZUNG MIT Ana";
  EXPECT_EQ(tooltip_for(in).first, TrayState::Remote) << "any mix of capitals";
  in.session_status = "Keine aktive Sitzung";
  in.idle_host = true;
  in.live_names = {"Ana"};
  EXPECT_EQ(tooltip_for(in).first, TrayState::Ready) << "an idle host that controls nothing is ready";
  TooltipInputs none;
  EXPECT_EQ(tooltip_for(none), std::pair(TrayState::NoId, std::string("Brenvik Remote")));
}

TEST(TrayTooltip, PublishedStateCountsForEightyNineSeconds) {
  TooltipInputs in = base_inputs();
  in.published = PublishedNames{in.now - 30, true, {"Ana <ana@example.org>"}};
  EXPECT_EQ(tooltip_for(in),
            std::pair(TrayState::Remote, kHead + "\nferngesteuert von: Ana <ana@example.org>\nID 123 456 789"));
  in.published->at = in.now - 90;
  EXPECT_EQ(tooltip_for(in).first, TrayState::Ready) << "90 s old no longer counts";
  // A timestamp ahead of the clock still counts. With no names published, the general sentence
  // replaces the name line and moves below the ID.
  in.published->at = in.now + 500;
  in.published->names.clear();
  EXPECT_EQ(tooltip_for(in),
            std::pair(TrayState::Remote, kHead + "\nID 123 456 789\nDieser Computer wird ferngesteuert"));
  in.published->remote = false;
  EXPECT_EQ(tooltip_for(in).first, TrayState::Ready);
}

TEST(TrayTooltip, ControlledFormChoosesWhatFits) {
  TooltipInputs in = base_inputs();
  // 127 - (22 + 1 + 18 + 1) = 85 units for the names and, if it fits, the ID line of 15.
  const size_t budget = 127 - (kHead.size() + 1 + std::string("ferngesteuert von:").size() + 1);
  const size_t id_line = std::string("\nID 123 456 789").size();
  // The full form is name_len + addr_len + 3 units long, for " <" and ">".
  auto with_name = [&](size_t name_len, size_t addr_len) {
    in.live_names = {std::string(name_len, 'N') + " <" + std::string(addr_len, 'a') + ">"};
    return tooltip_for(in).second;
  };
  // Full name and the ID line fit.
  EXPECT_NE(with_name(10, 10).find("\nID 123"), std::string::npos);
  // Full name alone fits.
  std::string t = with_name(10, budget - 13 - 5);
  // 10 + 67 + 3 = 80 fits into 85, but not with the 15 of the ID line.
  EXPECT_EQ(t.find("\nID"), std::string::npos);
  EXPECT_NE(t.find(" <"), std::string::npos);
  // Only the short form with the ID line.
  t = with_name(20, budget);
  // The full form needs 108 units; the bare name with the ID line needs 20 + 15 = 35.
  EXPECT_EQ(t.find(" <"), std::string::npos);
  EXPECT_NE(t.find("\nID 123"), std::string::npos);
  // The short form cut to the budget.
  t = with_name(budget + 5, 3);
  // Even the bare name has 90 units, so it is cut and no room is left for the ID.
  EXPECT_EQ(t.find("\nID"), std::string::npos);
  EXPECT_NE(t.find("\xE2\x80\xA6"), std::string::npos);
  (void)id_line;

  // Whatever comes in, the tip never exceeds 127 units, also with wide characters.
  for (size_t n : {1u, 3u, 10u, 40u}) {
    // Each name is 13 units but 19 bytes, so byte and unit counts differ here.
    in.live_names.assign(n, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 Xaver \xC3\xA4\xC3\xB6");
    auto [st, text] = tooltip_for(in);
    EXPECT_EQ(st, TrayState::Remote);
    EXPECT_LE(utf16_length(text), 127u) << n;
  }
}

}  // namespace
