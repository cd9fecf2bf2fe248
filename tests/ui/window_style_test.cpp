// A further window's toolkit context that shares the main window's font atlas (the windows
// of one GUI thread drawing with one GL context) takes the fonts already built into it.
#include <gtest/gtest.h>
#include <imgui.h>

#include <utility>
#include <vector>

#include "gui/style.hpp"
#include "gui/toolkit.hpp"

namespace {

// The font each family draws at each size the windows use, in the current context.
std::vector<ImFont*> chosen_fonts() {
  std::vector<ImFont*> out;
  for (ui::Family f : {ui::Family::Proportional, ui::Family::Head, ui::Family::Monospace})
    for (float size : {12.0f, 14.0f, 17.0f, 22.0f, 28.0f}) out.push_back(ui::font_for(f, size));
  return out;
}

TEST(WindowStyle, AContextSharingTheAtlasTakesItsFontsAndLeavesTheFirstWindowsFontsAsTheyAre) {
  ImGuiContext* main = ImGui::CreateContext();
  const widgets::StyleReport built = widgets::install_style(main);
  ASSERT_TRUE(built.ui_registered) << "no UI font on this machine";
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ASSERT_TRUE(atlas->IsBuilt());
  const std::vector<ImFont*> main_fonts = chosen_fonts();
  const std::vector<ImFont*> atlas_fonts(atlas->Fonts.begin(), atlas->Fonts.end());

  ImGuiContext* extra = ImGui::CreateContext(atlas);
  const widgets::StyleReport shared = widgets::install_style(extra);
  ImGui::SetCurrentContext(extra);
  EXPECT_EQ(ImGui::GetIO().Fonts, atlas);
  EXPECT_EQ(shared.ui_file, built.ui_file);
  EXPECT_EQ(shared.bold_registered, built.bold_registered);
  // The same fonts, and the atlas neither cleared nor built again.
  EXPECT_EQ(chosen_fonts(), main_fonts);
  EXPECT_TRUE(atlas->IsBuilt());
  EXPECT_EQ(std::vector<ImFont*>(atlas->Fonts.begin(), atlas->Fonts.end()), atlas_fonts);

  // The further window closes: the first one's fonts stay.
  ImGui::DestroyContext(extra);
  ImGui::SetCurrentContext(main);
  EXPECT_EQ(chosen_fonts(), main_fonts);
  EXPECT_EQ(std::vector<ImFont*>(atlas->Fonts.begin(), atlas->Fonts.end()), atlas_fonts);
  ImGui::DestroyContext(main);
}

}  // namespace
