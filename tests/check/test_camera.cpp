// A small camera module for the checker's tests, unrelated to ccdsim's sizes and
// options. Built once per fault: TEST_CAMERA_FAULT names the one rule this copy
// breaks ("none" is a conforming camera).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "plugin/telvo_ccd_plugin.h"

namespace {

constexpr std::string_view kFault = TEST_CAMERA_FAULT;
constexpr std::string_view kFaults[] = {
    "none",
    "crash_reading_closed",   // ReadImage touches the frame buffer of a closed camera
    "hang_odd_rows",          // ReadImage loops forever on a subframe of odd height
    "misnamed_export",        // exports DeletePlugin instead of DeletePlugIn
    "extra_export",           // exports a debug symbol besides the entry points
    "percent_backwards",      // the second half of the readout restarts the percentage
    "short_buffer",           // the frame buffer is one pixel short of the sensor
    "strncpy_texts",          // strncpy pads every text field with zeros
    "unterminated_name",      // the camera name fills its field without a terminator
    "negative_subframe",      // only the far edges are checked, so negative subframes pass
    "shutter_while_reading",  // the shutter flag stays set until idle
    "ignores_abort",          // AbortExposure does nothing
    "slow_status",            // GetStatus takes 0.6 s
    "stride_sensor_width",    // the readout packs rows with the sensor's stride
    "leaks_descriptor",       // every load opens a file that no unload closes
    "chunk_zero",             // a readout step of total / 10 never finishes a tiny subframe
    "chatty",                 // conforming, but prints to stdout and stderr when it describes itself
};
constexpr bool KnownFault() {
  for (std::string_view f : kFaults) {
    if (f == kFault) return true;
  }
  return false;
}
static_assert(KnownFault(), "TEST_CAMERA_FAULT names no known fault");
constexpr bool Broken(std::string_view fault) { return kFault == fault; }

constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;
constexpr int64_t kPixels = int64_t{kWidth} * kHeight;
constexpr int64_t kReadoutMs = 50;
constexpr int64_t kReadSteps = 10;
constexpr int64_t kMsPerDurationUnit = 10;
constexpr auto kSlowStatus = std::chrono::milliseconds(600);

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void CopyText(char* field, size_t width, const char* text) {
  if constexpr (Broken("strncpy_texts")) {
    std::strncpy(field, text, width);
  } else {
    std::memcpy(field, text, std::strlen(text) + 1);
  }
}

void SetOption(CameraOption& option, const char* name, const char* const* labels, int32_t count) {
  CopyText(option.name, sizeof option.name, name);
  option.choiceCount = count;
  for (int32_t i = 0; i < count; ++i) {
    CopyText(option.choices[i].label, sizeof option.choices[i].label, labels[i]);
    option.choices[i].value = i;
  }
}

template <typename T>
void Put(T* out, T value) {
  if (out != nullptr) *out = value;
}

class TestCamera final : public CTelvoCCDPlugIn {
 public:
  ~TestCamera() override { Close(); }

  void GetDescription(CameraDescription* d, int16_t* a, int16_t* b, int16_t* c) noexcept override {
    Put(a, int16_t{1});
    Put(b, int16_t{1});
    Put(c, int16_t{1});
    if constexpr (Broken("chatty")) {
      std::printf("test camera: describing myself\n");
      std::fprintf(stderr, "test camera: on stderr too\n");
      std::fflush(stdout);
    }
    if constexpr (Broken("unterminated_name")) {
      std::memcpy(d->cameraName, "Checker test camera", sizeof d->cameraName);
    } else {
      CopyText(d->cameraName, sizeof d->cameraName, "Test camera");
    }
    CopyText(d->modelName, sizeof d->modelName, "TC-64");
    CopyText(d->aboutText, sizeof d->aboutText, "Test camera\nfor the conformance checker");
    d->reserved0 = 0;
    d->reserved1 = 10;
    static constexpr const char* kGain[] = {"Low", "Medium", "High"};
    static constexpr const char* kFan[] = {"Off", "On"};
    d->connectOptionCount = 1;
    SetOption(d->connectOptions[0], "Gain", kGain, 3);
    d->runOptionCount = 1;
    SetOption(d->runOptions[0], "Fan", kFan, 2);
  }

  int32_t Open(int32_t, const ConnectOptionValues*) noexcept override {
    Close();
    if (!Allocate()) return ErrOutOfMemory;
    phase_ = Phase::kIdle;
    subX_ = subY_ = subWidth_ = subHeight_ = 0;
    filled_ = 0;
    shutter_ = false;
    return ResultOk;
  }

  void Close() noexcept override {
    if (mapping_ != nullptr) ::munmap(mapping_, mappingBytes_);
    delete[] owned_;
    mapping_ = nullptr;
    owned_ = nullptr;
    pixels_ = nullptr;
  }

  void GetSensorSize(int32_t* w, int32_t* h) noexcept override {
    *w = kWidth;
    *h = kHeight;
  }

  void GetSubframe(int32_t* x, int32_t* y, int32_t* w, int32_t* h) noexcept override {
    *x = subX_;
    *y = subY_;
    *w = subWidth_;
    *h = subHeight_;
  }

  int16_t GetPixelSize(double* w, double* h, int16_t) noexcept override {
    *w = 5.4;
    *h = 5.4;
    return 1;
  }

  uint16_t* GetImageBuffer() noexcept override { return pixels_; }

  int32_t StartExposure(uint32_t duration, int32_t x, int32_t y, int32_t w, int32_t h, int32_t binX,
                        int32_t binY, int16_t light, int32_t, int32_t) noexcept override {
    const bool negative = x < 0 || y < 0 || w < 0 || h < 0 || binX < 1 || binY < 1;
    if (negative && !Broken("negative_subframe")) return ErrBadSubframe;
    if ((int64_t{x} + w) * binX > kWidth || (int64_t{y} + h) * binY > kHeight) return ErrBadSubframe;
    subX_ = x;
    subY_ = y;
    subWidth_ = w;
    subHeight_ = h;
    light_ = light != 0;
    shutter_ = light_;
    filled_ = 0;
    phase_ = Phase::kExposing;
    deadlineMs_ = NowMs() + int64_t{duration} * kMsPerDurationUnit;
    return ResultOk;
  }

  void AbortExposure() noexcept override {
    if (Broken("ignores_abort") || phase_ != Phase::kExposing) return;
    EndExposure(NowMs());
  }

  int32_t ReadImage(int16_t* done, int32_t* percent) noexcept override {
    if (pixels_ == nullptr) {
      if constexpr (Broken("crash_reading_closed")) {
        volatile uint16_t* nowhere = pixels_;
        nowhere[filled_] = 0;
      }
      *done = 1;
      *percent = 0;
      return ErrNotOpen;
    }
    const int64_t total = int64_t{subWidth_} * subHeight_;
    if (total <= 0) {
      *done = 1;
      *percent = 100;
      return ResultOk;
    }
    if constexpr (Broken("hang_odd_rows")) {
      // Rows are read in pairs; an odd height never reaches the last row.
      for (int32_t row = 0; row != subHeight_; row += 2) {
        if (row > subHeight_) std::this_thread::sleep_for(std::chrono::hours(1));
      }
    }
    const int64_t chunk = Broken("chunk_zero") ? total / kReadSteps : std::max<int64_t>(total / kReadSteps, 1);
    const int64_t end = std::min(total, filled_ + chunk);
    for (int64_t i = filled_; i < end; ++i) {
      const int64_t row = i / subWidth_;
      const int64_t column = i % subWidth_;
      const int64_t at = Broken("stride_sensor_width") ? row * kWidth + column : i;
      pixels_[at] = static_cast<uint16_t>((light_ ? 1000 : 100) + (row + column) % 7);
    }
    filled_ = end;
    int64_t p = filled_ * 100 / total;
    if (Broken("percent_backwards") && 2 * filled_ > total && filled_ < total) {
      p = (2 * filled_ - total) * 100 / total;
    }
    *percent = static_cast<int32_t>(p);
    *done = filled_ == total ? 1 : 0;
    return ResultOk;
  }

  int16_t SetCooler(int16_t, int16_t, double) noexcept override { return 1; }

  int32_t GetCoolerStatus(int32_t* a, double* b, double* c, int16_t* d) noexcept override {
    *a = 0;
    *b = 20.0;
    *c = 20.0;
    *d = 0;
    return ResultOk;
  }

  void GetCapabilities(int32_t* a, int32_t* b, int32_t* c, int32_t* d, int16_t* e, int16_t* f, int16_t* g,
                       int16_t* h, int16_t* i) noexcept override {
    *a = kWidth;
    *b = kHeight;
    *c = *d = 1;
    *e = *f = *g = *h = *i = 0;
  }

  void GetStatus(int32_t* status, int16_t* shutter) noexcept override {
    if constexpr (Broken("slow_status")) std::this_thread::sleep_for(kSlowStatus);
    const int64_t now = NowMs();
    if (phase_ == Phase::kExposing && now >= deadlineMs_) {
      EndExposure(now);
    } else if (phase_ == Phase::kReading && now >= deadlineMs_) {
      phase_ = Phase::kIdle;
      shutter_ = false;
    }
    *status = phase_ == Phase::kExposing ? StatusExposing : phase_ == Phase::kReading ? StatusReading : StatusIdle;
    *shutter = shutter_ ? 1 : 0;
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

  void EndExposure(int64_t now) {
    phase_ = Phase::kReading;
    deadlineMs_ = now + kReadoutMs;
    if (!Broken("shutter_while_reading")) shutter_ = false;
  }

  bool Allocate() {
    if constexpr (Broken("short_buffer")) {
      // One pixel short, ending right at a page that may not be touched.
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      const size_t bytes = static_cast<size_t>(kPixels - 1) * sizeof(uint16_t);
      const size_t dataPages = (bytes + page - 1) / page;
      mappingBytes_ = (dataPages + 1) * page;
      void* m = ::mmap(nullptr, mappingBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) return false;
      mapping_ = m;
      ::mprotect(static_cast<char*>(m) + dataPages * page, page, PROT_NONE);
      pixels_ = reinterpret_cast<uint16_t*>(static_cast<char*>(m) + dataPages * page - bytes);
    } else {
      owned_ = new (std::nothrow) uint16_t[kPixels];
      pixels_ = owned_;
    }
    return pixels_ != nullptr;
  }

  uint16_t* pixels_ = nullptr;
  uint16_t* owned_ = nullptr;
  void* mapping_ = nullptr;
  size_t mappingBytes_ = 0;
  Phase phase_ = Phase::kIdle;
  int64_t deadlineMs_ = 0;
  int32_t subX_ = 0;
  int32_t subY_ = 0;
  int32_t subWidth_ = 0;
  int32_t subHeight_ = 0;
  int64_t filled_ = 0;
  bool light_ = false;
  bool shutter_ = false;
};

__attribute__((constructor)) void OnLoad() {
  if constexpr (Broken("leaks_descriptor")) ::open("/dev/null", O_RDONLY);
}

}  // namespace

#define TEST_CAMERA_EXPORT extern "C" __attribute__((visibility("default")))

TEST_CAMERA_EXPORT CTelvoCCDPlugIn* NewPlugIn() noexcept { return new (std::nothrow) TestCamera(); }

#if TEST_CAMERA_MISNAMED_EXPORT
TEST_CAMERA_EXPORT void DeletePlugin(CTelvoCCDPlugIn* camera) noexcept { delete camera; }
#else
TEST_CAMERA_EXPORT void DeletePlugIn(CTelvoCCDPlugIn* camera) noexcept { delete camera; }
#endif

#if TEST_CAMERA_EXTRA_EXPORT
TEST_CAMERA_EXPORT int TestCameraDebugLevel() noexcept { return 0; }
#endif
