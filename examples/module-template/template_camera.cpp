// The smallest camera module of the ccdsim interface: a 320 x 240 sensor that
// reads out a bias level, with a gradient or a flat field in light frames.
// Copy this folder, rename the camera and put your own pixels in FillRow.
#include <telvo_ccd_plugin.h>

#include <chrono>
#include <cstring>
#include <new>

namespace {

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;
constexpr double kPixelSizeUm = 6.0;
constexpr int64_t kMsPerDurationUnit = 10;  // durations are hundredths of a second
constexpr int64_t kReadoutMs = 100;         // how long GetStatus reports reading
constexpr int64_t kRowsPerRead = 16;        // rows ReadImage fills per call
constexpr uint16_t kBias = 100;
constexpr uint16_t kFlatLevel = 1000;

// The one connect option, "Pattern", whose value arrives in the record's first slot.
constexpr int32_t kPatternGradient = 0;
constexpr int32_t kPatternFlat = 1;

int64_t NowMs() noexcept {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Writes the text and its terminator, nothing past them: the host's fill beyond
// the terminator must survive. A text too long for its field does not compile.
template <size_t N, size_t M>
void CopyText(char (&field)[N], const char (&text)[M]) noexcept {
  static_assert(M <= N, "the text does not fit its field");
  std::memcpy(field, text, M);
}

template <typename T>
void Put(T* out, T value) noexcept {
  if (out != nullptr) *out = value;
}

class TemplateCamera final : public CTelvoCCDPlugIn {
 public:
  ~TemplateCamera() override { Close(); }

  void GetDescription(CameraDescription* d, int16_t* a, int16_t* b, int16_t* c) noexcept override {
    Put(a, int16_t{0});
    Put(b, int16_t{0});
    Put(c, int16_t{0});
    if (d == nullptr) return;
    CopyText(d->cameraName, "Template");
    CopyText(d->modelName, "TPL-1");
    CopyText(d->aboutText, "The smallest camera module\nof the ccdsim interface");
    d->reserved0 = 0;
    d->connectOptionCount = 1;
    CameraOption& pattern = d->connectOptions[0];
    CopyText(pattern.name, "Pattern");
    pattern.choiceCount = 2;
    CopyText(pattern.choices[0].label, "Gradient");
    pattern.choices[0].value = kPatternGradient;
    CopyText(pattern.choices[1].label, "Flat");
    pattern.choices[1].value = kPatternFlat;
    d->reserved1 = 0;
    d->runOptionCount = 0;
  }

  int32_t Open(int32_t, const ConnectOptionValues* values) noexcept override {
    Close();
    pixels_ = new (std::nothrow) uint16_t[size_t{kWidth} * kHeight];
    if (pixels_ == nullptr) return ErrOutOfMemory;
    // The first connect option's value travels in the record's first slot.
    pattern_ = values != nullptr && values->noise == kPatternFlat ? kPatternFlat : kPatternGradient;
    exposure_ = Exposure{};
    phase_ = Phase::kIdle;
    return ResultOk;
  }

  void Close() noexcept override {
    delete[] pixels_;
    pixels_ = nullptr;
    phase_ = Phase::kIdle;
  }

  void GetSensorSize(int32_t* width, int32_t* height) noexcept override {
    Put(width, kWidth);
    Put(height, kHeight);
  }

  void GetSubframe(int32_t* x, int32_t* y, int32_t* width, int32_t* height) noexcept override {
    Put(x, exposure_.x);
    Put(y, exposure_.y);
    Put(width, exposure_.width);
    Put(height, exposure_.height);
  }

  // The readout never bins, so the binned size is the unbinned one.
  int16_t GetPixelSize(double* width, double* height, int16_t) noexcept override {
    Put(width, kPixelSizeUm);
    Put(height, kPixelSizeUm);
    return 1;
  }

  uint16_t* GetImageBuffer() noexcept override { return pixels_; }

  int32_t StartExposure(uint32_t duration, int32_t x, int32_t y, int32_t width, int32_t height,
                        int32_t binX, int32_t binY, int16_t light, int32_t, int32_t) noexcept override {
    if (pixels_ == nullptr) return ErrNotOpen;
    // 64-bit arithmetic, so no request can wrap into acceptance.
    const bool fits = x >= 0 && y >= 0 && width >= 0 && height >= 0 && binX >= 1 && binY >= 1 &&
                      (int64_t{x} + width) * binX <= kWidth && (int64_t{y} + height) * binY <= kHeight;
    if (!fits) return ErrBadSubframe;
    exposure_ = Exposure{x, y, width, height, binX, binY, light != 0};
    phaseEndMs_ = NowMs() + int64_t{duration} * kMsPerDurationUnit;
    phase_ = Phase::kExposing;
    abort_ = false;
    rowsRead_ = 0;
    return ResultOk;
  }

  void AbortExposure() noexcept override { abort_ = phase_ != Phase::kIdle; }

  int32_t ReadImage(int16_t* done, int32_t* percent) noexcept override {
    if (pixels_ == nullptr) {
      Put(done, int16_t{1});
      Put(percent, int32_t{0});
      return ErrNotOpen;
    }
    const int64_t rows = exposure_.width == 0 ? 0 : exposure_.height;
    const int64_t end = rowsRead_ + kRowsPerRead < rows ? rowsRead_ + kRowsPerRead : rows;
    for (int64_t row = rowsRead_; row < end; ++row) FillRow(row);
    rowsRead_ = end;
    Put(done, static_cast<int16_t>(rowsRead_ >= rows));
    Put(percent, static_cast<int32_t>(rows == 0 ? 100 : rowsRead_ * 100 / rows));
    return ResultOk;
  }

  int16_t SetCooler(int16_t, int16_t, double) noexcept override { return 0; }

  int32_t GetCoolerStatus(int32_t* a, double* b, double* c, int16_t* d) noexcept override {
    Put(a, int32_t{0});
    Put(b, 0.0);
    Put(c, 0.0);
    Put(d, int16_t{0});
    return ResultOk;
  }

  void GetCapabilities(int32_t* a, int32_t* b, int32_t* c, int32_t* d, int16_t* e, int16_t* f,
                       int16_t* g, int16_t* h, int16_t* i) noexcept override {
    int32_t* const wide[] = {a, b, c, d};
    int16_t* const narrow[] = {e, f, g, h, i};
    for (int32_t* out : wide) Put(out, int32_t{0});
    for (int16_t* out : narrow) Put(out, int16_t{0});
  }

  // A timed phase ends here, one step per poll: exposing -> reading -> idle.
  void GetStatus(int32_t* status, int16_t* shutterOpen) noexcept override {
    const int64_t now = NowMs();
    if (phase_ != Phase::kIdle && (abort_ || now >= phaseEndMs_)) {
      phase_ = phase_ == Phase::kExposing ? Phase::kReading : Phase::kIdle;
      phaseEndMs_ = now + kReadoutMs;
      abort_ = false;
    }
    Put(status, phase_ == Phase::kExposing ? int32_t{StatusExposing}
                : phase_ == Phase::kReading ? int32_t{StatusReading}
                                            : int32_t{StatusIdle});
    Put(shutterOpen, static_cast<int16_t>(phase_ == Phase::kExposing && exposure_.light));
  }

  int32_t GuideMove(int32_t, int32_t) noexcept override { return ResultOk; }
  int16_t QueryAlwaysTrue() noexcept override { return 1; }
  int32_t SetRunOptions(const RunOptionValues*) noexcept override {
    return pixels_ != nullptr ? ResultOk : ErrNotOpen;
  }
  void NoOperation() noexcept override {}
  int32_t WaitDelay(int32_t) noexcept override { return ResultOk; }
  int16_t QueryAlwaysFalse() noexcept override { return 0; }

 private:
  enum class Phase { kIdle, kExposing, kReading };
  struct Exposure {
    int32_t x = 0, y = 0, width = 0, height = 0, binX = 1, binY = 1;
    bool light = false;
  };

  // One row of the subframe, packed with the subframe's width as stride.
  void FillRow(int64_t row) noexcept {
    uint16_t* out = pixels_ + row * exposure_.width;
    const int64_t sensorY = exposure_.y + row;
    for (int64_t col = 0; col < exposure_.width; ++col) {
      const int64_t sensorX = exposure_.x + col;
      uint16_t value = kBias;
      if (exposure_.light) {
        value = static_cast<uint16_t>(kBias + (pattern_ == kPatternFlat ? kFlatLevel : sensorX + sensorY));
      }
      out[col] = value;
    }
  }

  uint16_t* pixels_ = nullptr;
  int32_t pattern_ = kPatternGradient;
  Exposure exposure_;
  Phase phase_ = Phase::kIdle;
  int64_t phaseEndMs_ = 0;
  bool abort_ = false;
  int64_t rowsRead_ = 0;
};

}  // namespace

// The module's only exports; what NewPlugIn makes, DeletePlugIn frees, on this side.
extern "C" __attribute__((visibility("default"))) CTelvoCCDPlugIn* NewPlugIn() noexcept {
  return new (std::nothrow) TemplateCamera();
}

extern "C" __attribute__((visibility("default"))) void DeletePlugIn(CTelvoCCDPlugIn* plugIn) noexcept {
  delete plugIn;
}
