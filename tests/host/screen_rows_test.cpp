#include "host/screen_rows.hpp"

#include <gtest/gtest.h>

namespace {

using hostside::ColumnSpan;
using hostside::RowPairWrites;

// Pair 0 is written in generations 2 (columns 10..20), 3 (30..40, then 5..8 in the same
// picture) and 5 (50..60); pair 1 only in 4, wider than the row; pair 2 never.
RowPairWrites history() {
  RowPairWrites w;
  w.reset(3, 100);
  w.mark(0, 2, 10, 20);
  w.mark(0, 3, 30, 40);
  w.mark(0, 3, 5, 8);
  w.mark(0, 5, 50, 60);
  w.mark(1, 4, 90, 400);
  return w;
}

TEST(RowPairWrites, ABufferGetsTheColumnsWrittenSinceItsGeneration) {
  const RowPairWrites w = history();
  struct Case {
    uint32_t pair;
    uint64_t held;
    ColumnSpan want;
  } cases[] = {
      {0, 5, {}},         // up to date
      {0, 4, {50, 60}},   // only the last write
      {0, 3, {50, 60}},
      {0, 2, {5, 60}},    // the last two writes, the one picture's two spans as one
      {0, 1, {0, 100}},   // older writes after it are not kept: the whole row
      {1, 3, {90, 100}},  // clipped to the row
      {1, 4, {}},
      {2, 1, {}},         // never written
      {7, 1, {}},         // no such pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pair " << c.pair << " held " << c.held);
    EXPECT_EQ(w.since(c.pair, c.held), c.want);
  }
}

TEST(RowPairWrites, AWholeWriteAndAResetCoverEveryRow) {
  RowPairWrites w = history();
  w.mark_all(6);
  EXPECT_EQ(w.since(2, 5), (ColumnSpan{0, 100}));
  EXPECT_EQ(w.since(0, 5), (ColumnSpan{0, 100}));
  w.reset(2, 40);
  EXPECT_EQ(w.pairs(), 2u);
  EXPECT_TRUE(w.since(0, 0).empty());
  w.mark(1, 1, 0, 40);
  EXPECT_EQ(w.since(1, 0), (ColumnSpan{0, 40}));
}

}  // namespace
