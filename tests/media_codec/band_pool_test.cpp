/*
 * Runs bandpool::run with 0 to 33 bands and 0 to 100 helpers; a counter per band, read right after
 * the call, must stand at exactly one.
 */
#include "media/codec/band_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

TEST(BandPool, RunsEveryBandOnceAndReturnsWhenAllAreDone) {
  for (unsigned bands : {0u, 1u, 2u, 8u, 33u}) {
    for (unsigned helpers : {0u, 1u, 7u, 100u}) {
      std::vector<std::atomic<int>> hits(bands);
      bandpool::run(bands, helpers, [&](unsigned i) { hits[i].fetch_add(1); });
      for (unsigned i = 0; i < bands; ++i) ASSERT_EQ(hits[i].load(), 1) << bands << "/" << helpers << " band " << i;
    }
  }
}

}  // namespace
