// Host-side steps and checks shared by the unit and integration suites: a
// bounded readout loop and a whole-frame comparison that names the pixels.
#ifndef CCDSIM_TESTS_CAMERA_CHECKS_H
#define CCDSIM_TESTS_CAMERA_CHECKS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

#include "plugin/telvo_ccd_plugin.h"
#include "tests/support/reference_model.h"

namespace ccdsim::testing {

struct ReadoutTrace {
  std::vector<int32_t> percents;  // one per call
  bool done = false;              // the last call reported done
  std::vector<int32_t> results;   // one per call
};

// Calls ReadImage until it reports done or `maxCalls` calls have been made.
inline ReadoutTrace ReadUntilDone(CTelvoCCDPlugIn& camera, int maxCalls = 64) {
  ReadoutTrace trace;
  for (int i = 0; i < maxCalls && !trace.done; ++i) {
    int16_t done = -1;
    int32_t percent = -1;
    trace.results.push_back(camera.ReadImage(&done, &percent));
    trace.percents.push_back(percent);
    trace.done = done == 1;
  }
  return trace;
}

// Compares a subframe image pixel by pixel; on failure reports how many differ
// and the first few by row and column.
inline ::testing::AssertionResult FrameMatches(const uint16_t* actual,
                                               const reference::Image& expected) {
  if (actual == nullptr) return ::testing::AssertionFailure() << "no frame buffer";
  size_t mismatches = 0;
  std::ostringstream first;
  for (size_t i = 0; i < expected.pixels.size(); ++i) {
    if (actual[i] == expected.pixels[i]) continue;
    if (mismatches < 5) {
      first << " (row " << i / static_cast<size_t>(expected.width) << ", col "
            << i % static_cast<size_t>(expected.width) << "): got " << actual[i] << ", want "
            << expected.pixels[i] << ";";
    }
    ++mismatches;
  }
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << mismatches << " of " << expected.pixels.size()
                                       << " pixels differ:" << first.str();
}

}  // namespace ccdsim::testing

#endif
