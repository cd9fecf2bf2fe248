/*
 * Supplies text widths from the toolkit's fonts or from a fixed advance, and sizes pills with
 * whichever measurer is passed in.
 */
#include "meet/ui/text_measure.hpp"

#include "meet/ui/layout.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {

class ToolkitMeasure final : public TextMeasure {
 public:
  float width(std::string_view text, float points, bool strong) const override {
    return ui::text_size(text, points, strong ? ui::Family::Head : ui::Family::Proportional).x;
  }
};

}  // namespace

const TextMeasure& toolkit_measure() {
  static const ToolkitMeasure m;
  return m;
}

// With an advance of 0.5, four characters at 12 points are 24 wide, strong or not.
float FixedAdvanceMeasure::width(std::string_view text, float points, bool) const {
  return float(char_count(text)) * advance_ * points;
}

float pill_width(const TextMeasure& fonts, bool icon, std::string_view text) {
  return fonts.width(text, 12.0f) + (icon ? 20.0f : 0.0f) + 22.0f;
}

}  // namespace meetwindow
