// Per-thread generator state. Constant-initialised, so threads need no start-up code.
#include "runtime/random.h"

namespace ccdsim {

namespace {
thread_local uint32_t threadState = kLcgSeed;
}

uint32_t ThreadRandomState() noexcept { return threadState; }

void SetThreadRandomState(uint32_t state) noexcept { threadState = state; }

int32_t Random15() noexcept { return NextRandom15(threadState); }

}  // namespace ccdsim
