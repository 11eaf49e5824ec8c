/*
 * Checks conn::Backoff with a 1 s start and a 5 s cap: Next gives 0, then 1, 2, 4, capped at 5 s,
 * and Reset restarts the series at 0.
 */
#include "runtime/conn/backoff.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Backoff, FirstAttemptAtOnceThenDoublingUpToTheMaximumAndAgainAfterAReset) {
  conn::Backoff b(1s, 5s);
  std::vector<conn::Backoff::Duration> got(6);
  for (auto& d : got) d = b.Next();
  EXPECT_EQ(got, (std::vector<conn::Backoff::Duration>{0s, 1s, 2s, 4s, 5s, 5s}));
  b.Reset();
  EXPECT_EQ(b.Next(), 0s);
  EXPECT_EQ(b.Next(), 1s);
}
