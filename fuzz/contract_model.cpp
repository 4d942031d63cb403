// The contract model: each operation as the interface describes it, with the
// module's documented choices where the interface leaves one open.
#include "fuzz/contract_model.h"

#include "plugin/telvo_ccd_plugin.h"

namespace ccdsim::model {

void Camera::Open(int16_t noise, int32_t guideErrors) {
  open_ = true;
  noise_ = noise;
  guideErrors_ = guideErrors;
  // Back to idle with an empty subframe; the light flag, the fill count, the
  // delay and the field's drift stay as they were.
  x_ = y_ = width_ = height_ = 0;
  exposing_ = reading_ = false;
  shutter_ = 0;
  deadline_ = 0;
}

void Camera::Close() { open_ = false; }

int32_t Camera::StartExposure(uint32_t duration, int32_t x, int32_t y, int32_t width,
                              int32_t height, int32_t binX, int32_t binY, int16_t light,
                              int64_t nowMs) {
  // Refused: anything negative, binning below 1, or a binned end past the sensor.
  const bool fits = x >= 0 && y >= 0 && width >= 0 && height >= 0 && binX >= 1 && binY >= 1 &&
                    (int64_t{x} + width) * binX <= kSensorWidth &&
                    (int64_t{y} + height) * binY <= kSensorHeight;
  if (!fits) return ErrBadSubframe;
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
  light_ = light != 0;
  shutter_ = light_ ? 1 : 0;
  exposing_ = true;
  reading_ = false;
  filled_ = 0;
  completions_ = 0;
  readCalls_ = 0;
  doneSeen_ = false;
  deadline_ = nowMs + int64_t{duration} * kMsPerDurationUnit;
  return ResultOk;
}

StatusAnswer Camera::Poll(int64_t nowMs) {
  if (exposing_) {
    if (nowMs <= deadline_) return {StatusExposing, shutter_};
    exposing_ = false;
    reading_ = true;
    shutter_ = 0;
    deadline_ += kReadoutMs;  // from the exposure's end, not from this poll
    return {StatusReading, 0};
  }
  if (reading_) {
    if (nowMs <= deadline_) return {StatusReading, shutter_};
    reading_ = false;
    deadline_ = 0;
    return {StatusIdle, shutter_};
  }
  return {StatusIdle, shutter_};
}

ReadAnswer Camera::Read() {
  if (!open_) return {ErrNotOpen, 1, 0, 0, false};
  ++readCalls_;
  const int32_t total = SubframePixels();
  if (total == 0) {
    doneSeen_ = true;
    return {ResultOk, 1, 100, 0, false};
  }
  // One twentieth a call, at least one pixel; a fill count left over from
  // before a reconnection never reaches past the subframe.
  const int32_t step = total / kReadoutSteps > 0 ? total / kReadoutSteps : 1;
  const int32_t from = filled_ < total ? filled_ : total;
  filled_ = from + (step < total - from ? step : total - from);
  const int32_t percent = static_cast<int32_t>(int64_t{filled_} * 100 / total);
  if (percent <= kLastPartialPercent) return {ResultOk, 0, percent, filled_, false};

  filled_ = total;
  if (light_) {
    ++completions_;
    if (guideErrors_ == 1 || guideErrors_ == 3) fieldMoved_ = true;
  }
  doneSeen_ = true;
  return {ResultOk, 1, 100, total, true};
}

void Camera::GuideMove(int32_t amountX, int32_t amountY) {
  if (amountX != 0 || amountY != 0) fieldMoved_ = true;
}

int32_t Camera::SetRunOptions(const int16_t* delay) {
  if (delay != nullptr) delayOn_ = *delay;
  return open_ ? ResultOk : ErrNotOpen;
}

int32_t Camera::ExpectedStarCentre(const StarSpot& star) const {
  // Only a still field on a noiseless frame has a known centre: the sinusoid
  // moves it with the clock, the walk and guide moves with the history.
  const bool guideErrorsOn = guideErrors_ >= 1 && guideErrors_ <= 3;
  if (!light_ || noise_ != 0 || fieldMoved_ || guideErrorsOn || completions_ == 0) return -1;
  const int32_t column = star.x - x_;
  const int32_t row = star.y - y_;
  if (column < 0 || column >= width_ || row < 0 || row >= height_) return -1;
  // exp(0) is 1: each stamping adds the whole amplitude, wrapping at 16 bits.
  return static_cast<int32_t>((star.amplitude * static_cast<uint32_t>(completions_)) & 0xFFFFu);
}

}  // namespace ccdsim::model
