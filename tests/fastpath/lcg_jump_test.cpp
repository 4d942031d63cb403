// The jump-ahead maps against stepping the generator one draw at a time.
#include <gtest/gtest.h>

#include "imaging/lcg_jump.h"
#include "runtime/random.h"

namespace ccdsim {
namespace {

uint32_t StepByStep(uint32_t state, uint32_t steps) {
  for (uint32_t i = 0; i < steps; ++i) NextRandom15(state);
  return state;
}

TEST(LcgJump, MatchesSteppingForSmallAndChunkSizedJumps) {
  const uint32_t starts[] = {1u, 0u, 0xFFFFFFFFu, 0x9E3779B9u};
  const uint32_t jumps[] = {0, 1, 2, 3, 31, 32, 33, 63, 64, 65, 1000, 19660, 19661, 393216};
  for (uint32_t start : starts) {
    for (uint32_t k : jumps) {
      SCOPED_TRACE(testing::Message() << "start " << start << " k " << k);
      EXPECT_EQ(JumpLcg(start, k), StepByStep(start, k));
    }
  }
}

TEST(LcgJump, CoefficientsAreAPowerAndAGeometricSum) {
  // A_k = a^k and C_k = c * (1 + a + ... + a^(k-1)), all mod 2^32.
  uint32_t power = 1, sum = 0;
  for (uint32_t k = 0; k <= 200; ++k) {
    SCOPED_TRACE(k);
    const LcgMap map = LcgPower(k);
    EXPECT_EQ(map.mul, power);
    EXPECT_EQ(map.add, kLcgIncrement * sum);
    sum += power;
    power *= kLcgMultiplier;
  }
}

TEST(LcgJump, LargeJumpsComposeAndTheFullPeriodIsTwoToThe32) {
  const uint32_t a = 0x7FFFFFFFu, b = 0x12345678u;
  const LcgMap composed = ThenApply(LcgPower(a), LcgPower(b));
  const LcgMap direct = LcgPower(a + b);
  EXPECT_EQ(composed.mul, direct.mul);
  EXPECT_EQ(composed.add, direct.add);
  // The generator has full period: 2^32 - 1 steps and one more come back.
  const LcgMap around = ThenApply(LcgPower(0xFFFFFFFFu), kLcgStep);
  EXPECT_EQ(around.mul, 1u);
  EXPECT_EQ(around.add, 0u);
  EXPECT_NE(LcgPower(0x80000000u).add, 0u);
}

TEST(LcgJump, NoiseValueIsRandom15ShiftedByTen) {
  uint32_t state = 1;
  for (int i = 0; i < 1000; ++i) {
    uint32_t copy = state;
    const int32_t drawn = NextRandom15(copy);
    EXPECT_EQ(NoiseFromState(copy), drawn >> 10);
    state = copy;
  }
}

}  // namespace
}  // namespace ccdsim
