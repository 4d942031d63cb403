// The generator: the sequence hosts have always seen, one state per thread.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/random.h"

namespace ccdsim {
namespace {

TEST(Random15, FirstValuesOnAFreshThreadFollowTheLcgFromOne) {
  int32_t values[3] = {};
  std::thread([&] {
    for (int32_t& v : values) v = Random15();
  }).join();
  // state 1 -> 2745024 -> 1210316419 -> 3828822116 (mod 2^32)
  EXPECT_EQ(values[0], 41);
  EXPECT_EQ(values[1], 18467);
  EXPECT_EQ(values[2], 6334);
}

TEST(Random15, EachThreadStartsItsOwnSequenceAtOne) {
  std::thread([] { for (int i = 0; i < 100; ++i) Random15(); }).join();
  int32_t first = -1;
  std::thread([&] { first = Random15(); }).join();
  EXPECT_EQ(first, 41);
}

}  // namespace
}  // namespace ccdsim
