// Noise floor fill.
#include "imaging/noise.h"

#include <cstring>

#include "runtime/random.h"

namespace ccdsim {

void FillNoise(uint16_t* first, int32_t count, bool noiseOn, uint32_t& rngState) noexcept {
  if (count <= 0) return;
  if (!noiseOn) {
    std::memset(first, 0, sizeof(uint16_t) * static_cast<size_t>(count));
    return;
  }
  uint32_t state = rngState;  // a local, not the thread-local, inside the loop
  for (int32_t i = 0; i < count; ++i) {
    first[i] = static_cast<uint16_t>(NextRandom15(state) >> kNoiseShift);
  }
  rngState = state;
}

}  // namespace ccdsim
