// Text widths for the layout arithmetic: the toolkit's measurement in the
// program, a fixed-advance measurer in tests (no font files needed).
#pragma once

#include <string_view>

namespace meetwindow {

class TextMeasure {
 public:
  virtual ~TextMeasure() = default;
  // Width of one line laid out at `points` (strong: the bold head family).
  virtual float width(std::string_view text, float points, bool strong = false) const = 0;
};

// The current toolkit context's fonts (CalcTextSize at the asked size).
const TextMeasure& toolkit_measure();

// Every character (code point; a stray byte counts as one) `advance` x points wide.
class FixedAdvanceMeasure final : public TextMeasure {
 public:
  explicit FixedAdvanceMeasure(float advance = 0.5f) : advance_(advance) {}
  float width(std::string_view text, float points, bool strong = false) const override;

 private:
  float advance_;
};

// The pill's width: the text at 12 pt, plus 20 with an icon, plus 22.
float pill_width(const TextMeasure& fonts, bool icon, std::string_view text);

}  // namespace meetwindow
