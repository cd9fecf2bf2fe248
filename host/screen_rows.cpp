/*
 * Remembers recent writes per row pair, so an older copy can catch up by columns.
 */
#include "host/screen_rows.hpp"

#include <algorithm>

namespace hostside {

void RowPairWrites::reset(uint32_t pairs, uint32_t width) {
  rows_.assign(pairs, Writes{});
  width_ = width;
}

void RowPairWrites::mark(uint32_t pair, uint64_t generation, uint32_t left, uint32_t right) {
  if (pair >= rows_.size()) return;
  right = std::min(right, width_);
  if (left >= right) return;
  Writes& w = rows_[pair];
  if (w.last == generation) {
    // Several writes in one picture: one span covering them.
    w.last_span = {std::min(w.last_span.left, left), std::max(w.last_span.right, right)};
    return;
  }
  w.earlier = w.before;
  w.before = w.last;
  w.before_span = w.last_span;
  w.last = generation;
  w.last_span = {left, right};
}

void RowPairWrites::mark_all(uint64_t generation) {
  for (uint32_t p = 0; p < rows_.size(); ++p) mark(p, generation, 0, width_);
}

ColumnSpan RowPairWrites::since(uint32_t pair, uint64_t held) const {
  if (pair >= rows_.size()) return {};
  const Writes& w = rows_[pair];
  if (w.last <= held) return {};
  if (w.before <= held) return w.last_span;
  // With writes in generations 3, 5 and 8, held 4 joins the spans of 5 and 8. Held 2 also misses
  // 3, whose span is no longer kept, so the whole row is returned. Generation 0 stands for no
  // write.
  if (w.earlier <= held)
    return {std::min(w.last_span.left, w.before_span.left), std::max(w.last_span.right, w.before_span.right)};
  return {0, width_};
}

}  // namespace hostside
