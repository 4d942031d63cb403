// The simulated camera's whole state as plain data, plus its fixed properties.
// The plug-in object holds one of these; tests build them directly.
#ifndef CCDSIM_CAMERA_CAMERA_STATE_H
#define CCDSIM_CAMERA_CAMERA_STATE_H

#include <cstdint>

namespace ccdsim {

// Sensor and timing constants.
inline constexpr int32_t kSensorWidth = 768;   // columns
inline constexpr int32_t kSensorHeight = 512;  // rows
inline constexpr int32_t kFramePixels = kSensorWidth * kSensorHeight;
inline constexpr double kPixelSizeUm = 9.0;    // both axes
inline constexpr int64_t kReadoutMs = 2000;    // simulated readout after each exposure
inline constexpr int64_t kDelayMs = 500;       // WaitDelay with "Delay" on
inline constexpr int64_t kMsPerDurationUnit = 10;  // durations count hundredths of a second

// Values of the "Guide Errors" option. Anything else counts as off.
enum GuideErrorMode : int32_t {
  GuideErrorsOff = 0,
  GuideErrorsRandom = 1,
  GuideErrorsSinusoidal = 2,
  GuideErrorsBoth = 3,
};

struct CameraState {
  int32_t binX = 1;  // binning applied by GetPixelSize; always 1
  int32_t binY = 1;
  int64_t deadline = 0;  // ms on the time base at which the current phase ends
  uint16_t* frameBuffer = nullptr;  // kFramePixels, owned; null while closed
  int32_t subframeWidth = 0;        // pixels
  int32_t subframeHeight = 0;
  int32_t subframeX = 0;  // sensor column of the subframe's first pixel
  int32_t subframeY = 0;  // sensor row
  int16_t shutterOpen = 0;
  int16_t exposing = 0;
  int16_t readingOut = 0;
  int32_t pixelsRead = 0;  // subframe pixels filled so far by the readout
  int16_t lightFrame = 0;
  int16_t noiseOn = 0;          // "Noise": non-zero simulates
  int32_t guideErrorMode = 0;   // "Guide Errors", a GuideErrorMode or anything else
  int16_t delayOn = 0;          // "Delay"
  double driftX = 0.0;  // accumulated guide error along the columns, pixels
  double driftY = 0.0;  // along the rows, pixels
};

}  // namespace ccdsim

#endif
