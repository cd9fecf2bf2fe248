#include "ui/session_fragments.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/appearance.hpp"
#include "app/i18n.hpp"

namespace app_session {
namespace {

constexpr float kBannerWidth = 460.0f;

}  // namespace

void banner_text(std::string_view title_key, std::string_view body_key, ui_text::Rgba body_colour) {
  const float width = std::min(kBannerWidth, ImGui::GetContentRegionAvail().x);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  // The style's strong text is the colour of pressed widgets' text: the accent.
  ui_text::label(i18n::tr(title_key), 14.0f, main::theme_accent_color());
  ImGui::Dummy(ImVec2(0, 4));
  ui_text::label(i18n::tr(body_key), 12.0f, body_colour);
  ImGui::PopTextWrapPos();
}

}  // namespace app_session
