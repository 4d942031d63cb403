// A small model of what a host can observe of one camera object, written from
// the interface's contract alone: it shares no code with the module. The
// fuzzer runs the module and this model side by side and compares each step.
#ifndef CCDSIM_FUZZ_CONTRACT_MODEL_H
#define CCDSIM_FUZZ_CONTRACT_MODEL_H

#include <cstdint>

namespace ccdsim::model {

inline constexpr int32_t kSensorWidth = 768;
inline constexpr int32_t kSensorHeight = 512;
inline constexpr int32_t kFramePixels = kSensorWidth * kSensorHeight;
inline constexpr double kPixelSizeUm = 9.0;
inline constexpr int64_t kReadoutMs = 2000;
inline constexpr int64_t kMsPerDurationUnit = 10;
inline constexpr int64_t kDelayMs = 500;
inline constexpr int32_t kReadoutSteps = 20;
inline constexpr int32_t kLastPartialPercent = 95;
// A readout of any size is done within this many calls. The whole-pixel step
// is a twentieth rounded down, at least one pixel: at least half a twentieth
// (frames of 20 to 39 pixels step one pixel), so forty calls always suffice.
inline constexpr int kMaxReadCalls = 2 * kReadoutSteps;
inline constexpr int32_t kNoiseMax = 31;

// The brightest stars' base positions and peaks; windows never overlap.
struct StarSpot {
  int32_t x, y;
  uint16_t amplitude;
};
inline constexpr StarSpot kStarSpots[] = {
    {256, 128, 32}, {512, 128, 64}, {384, 256, 512}, {256, 384, 1024}, {512, 384, 2048},
};

struct StatusAnswer {
  int32_t status;
  int16_t shutterOpen;
};

// One ReadImage step as the contract describes it. Pixels [writeFrom,
// writeTo) may change in this call; everything from `untouchedFrom` to the
// end of the buffer must keep what it held.
struct ReadAnswer {
  int32_t result;
  int16_t done;
  int32_t percent;
  int32_t untouchedFrom;
  bool completed;  // the frame's pixels are all filled after this call
};

class Camera {
 public:
  // Open always succeeds in the model: allocation failure is tested elsewhere.
  void Open(int16_t noise, int32_t guideErrors);
  void Close();
  bool IsOpen() const { return open_; }

  // ResultOk or ErrBadSubframe (nothing changed).
  int32_t StartExposure(uint32_t duration, int32_t x, int32_t y, int32_t width, int32_t height,
                        int32_t binX, int32_t binY, int16_t light, int64_t nowMs);
  void AbortExposure() { deadline_ = 0; }
  StatusAnswer Poll(int64_t nowMs);
  ReadAnswer Read();
  void GuideMove(int32_t amountX, int32_t amountY);
  int32_t SetRunOptions(const int16_t* delay);  // null: keep the value
  // Least time WaitDelay must hold the caller, ms.
  int64_t DelayMs() const { return delayOn_ != 0 ? kDelayMs : 0; }

  int32_t SubframeX() const { return x_; }
  int32_t SubframeY() const { return y_; }
  int32_t SubframeWidth() const { return width_; }
  int32_t SubframeHeight() const { return height_; }
  int32_t SubframePixels() const { return width_ * height_; }
  bool LightFrame() const { return light_; }
  bool NoiseOn() const { return noise_ != 0; }
  // Calls of ReadImage since the exposure started, and whether done was seen.
  int ReadCalls() const { return readCalls_; }
  bool DoneSeen() const { return doneSeen_; }

  // The pixel value a star's centre must hold after this many completions,
  // or -1 when the model cannot tell (noise, guide errors, moved field).
  int32_t ExpectedStarCentre(const StarSpot& star) const;

 private:
  bool open_ = false;
  int32_t x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  bool exposing_ = false, reading_ = false;
  int16_t shutter_ = 0;
  bool light_ = false;
  int64_t deadline_ = 0;
  int32_t filled_ = 0;  // pixels of the subframe filled so far
  int16_t noise_ = 0;
  int32_t guideErrors_ = 0;
  int16_t delayOn_ = 0;
  bool fieldMoved_ = false;  // a guide move or a random-walk step happened
  int completions_ = 0;      // completing reads of this exposure
  int readCalls_ = 0;
  bool doneSeen_ = false;
};

}  // namespace ccdsim::model

#endif
