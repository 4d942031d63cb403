// A small camera module for the checker's tests, unrelated to ccdsim's sizes and
// options. Built once per fault: TEST_CAMERA_FAULT names the one rule this copy
// breaks ("none" is a conforming camera, and so are the few marked so below).
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "plugin/telvo_ccd_plugin.h"

namespace {

// The few calls that differ by platform: pages with a guard, a handle left
// open, a crash.
#if defined(_WIN32)
size_t PageSize() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwPageSize;
}
void* MapPages(size_t bytes) { return ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }
void GuardPage(void* page, size_t bytes) {
  DWORD old = 0;
  ::VirtualProtect(page, bytes, PAGE_NOACCESS, &old);
}
void UnmapPages(void* pages, size_t) { ::VirtualFree(pages, 0, MEM_RELEASE); }
void LeakHandle() {
  ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}
[[noreturn]] void CrashNow() {
  *static_cast<volatile int*>(nullptr) = 0;
  std::abort();
}
#else
size_t PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }
void* MapPages(size_t bytes) {
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : m;
}
void GuardPage(void* page, size_t bytes) { ::mprotect(page, bytes, PROT_NONE); }
void UnmapPages(void* pages, size_t bytes) { ::munmap(pages, bytes); }
void LeakHandle() { ::open("/dev/null", O_RDONLY); }
[[noreturn]] void CrashNow() {
  std::raise(SIGSEGV);
  std::abort();
}
#endif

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
    "crash_on_load",          // crashes while the module is being loaded
    "leaks_per_object",       // every object keeps a scratch block its destructor never frees
    "delete_noop",            // DeletePlugIn frees nothing
    "close_keeps_buffer",     // Close forgets the frame buffer without freeing it
    "open_leaks",             // every Open allocates 64 KiB that nothing frees
    "shared_random",          // one random state for all threads instead of one per thread
    "bin_zero_oversize",      // binning below 1 passes the fit check, so any subframe fits
    "skips_reading",          // an exposure goes straight to idle, never reporting reading
    "closed_read_then_crash", // ReadImage on a closed camera answers 7, and DeletePlugIn then crashes
    "echo_light_flag",        // the shutter flag reported is the light flag given, -1 included
    "empty_done_at_zero",     // conforming: an empty subframe is done at 0 %
    // Rules that hold on the first call only:
    "subframe_kept_on_reopen",       // Open leaves the last subframe instead of zeros
    "later_exposures_skip_reading",  // every exposure after an object's first goes straight to idle
    "reopen_shares_buffer",          // every Open after an object's first takes one buffer shared by the module
    "late_poll_skips_reading",       // a poll after the readout time goes from exposing straight to idle
    // Leaks in what a host repeats, of every kind of memory:
    "exposure_leaks",         // every StartExposure allocates 1 KiB that nothing frees
    "description_leaks",      // every GetDescription allocates 512 bytes that nothing frees
    "reopen_maps",            // Open on an open camera maps 64 KiB that nothing unmaps
    "exposure_thread",        // every StartExposure starts a thread that never ends
    // Done believed, binning tried at 1 only:
    "done_early",             // done at 100 % with the subframe's last row never written
    "bins_itself",            // a binned readout delivers width / binX x height / binY pixels
    // Answers the header fixes:
    "pixel_size_binned",      // GetPixelSize multiplies by the last accepted binning
    "always_false_one",       // QueryAlwaysFalse returns 1
    "run_options_closed_ok",  // SetRunOptions answers ResultOk on a closed camera
    "run_options_closed_lost",  // SetRunOptions on a closed camera keeps nothing
    "readout_per_thread",     // a readout on another thread than StartExposure's finds nothing to read
    "keeps_status_pointer",   // GetStatus keeps its status pointer and ReadImage writes through it
    // Process-wide side effects (a warning):
    "signal_at_load",         // installs a SIGINT handler while it is loaded
    // Conforming to the interface, but not to this camera's expectations file:
    "values_swapped",         // the two read-noise labels carry each other's values
    "pixel_size_metres",      // the pixel size in metres
    "noise_ignored",          // the read-noise option is ignored
    "guide_ignored",          // GuideMove does nothing
    "star_misplaced",         // the star is drawn with its coordinates swapped
    "delay_ignored",          // WaitDelay ignores the settle option
    // For the drivers' isolation tests:
    "crash_reading",          // ReadImage writes through a null pointer on every frame
    "exposing_forever",       // an exposure never ends: the status stays exposing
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
constexpr double kPixelSizeUm = 5.4;
constexpr size_t kObjectScratchBytes = 256;
constexpr size_t kOpenLeakBytes = 64 * 1024;
constexpr size_t kExposureLeakBytes = 1024;
constexpr size_t kDescriptionLeakBytes = 512;
constexpr size_t kReopenMapBytes = 64 * 1024;

// The one star: sensor position, peak, Gaussian sigma, and the guide scale.
constexpr double kStarX = 40.0;
constexpr double kStarY = 30.0;
constexpr double kStarPeak = 800.0;
constexpr double kStarSigma = 1.5;
constexpr double kGuidePxPerUnitX = 0.05;
constexpr double kGuidePxPerUnitY = 0.03;
// WaitDelay's hold with the settle option on.
constexpr auto kSettle = std::chrono::milliseconds(200);
// Read noise: the top bits of a 15-bit draw, 0 to 15.
constexpr int kNoiseShift = 11;

// The C library's generator, one state per thread starting at 1, as a host
// expects of this camera; the broken copy shares one state between threads.
uint32_t& RandomState() {
  if constexpr (Broken("shared_random")) {
    static uint32_t shared = 1;
    return shared;
  } else {
    thread_local uint32_t state = 1;
    return state;
  }
}

int32_t Random15() {
  uint32_t& state = RandomState();
  state = state * 214013u + 2531011u;
  return static_cast<int32_t>((state >> 16) & 0x7FFF);
}

// readout_per_thread: the object whose exposure this thread started; a thread
// that did not start it (a fresh one, even where the system reuses its id) has none.
const void*& ExposedOnThisThread() {
  thread_local const void* object = nullptr;
  return object;
}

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

constexpr int32_t kNoiseOn = 1;

class TestCamera final : public CTelvoCCDPlugIn {
 public:
  TestCamera() {
    if constexpr (Broken("leaks_per_object")) scratch_ = new (std::nothrow) char[kObjectScratchBytes];
  }
  ~TestCamera() override { Close(); }

  void GetDescription(CameraDescription* d, int16_t* a, int16_t* b, int16_t* c) noexcept override {
    Put(a, int16_t{1});
    Put(b, int16_t{1});
    Put(c, int16_t{1});
    if constexpr (Broken("description_leaks")) {
      volatile char* lost = new (std::nothrow) char[kDescriptionLeakBytes];
      static_cast<void>(lost);
    }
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
    static constexpr const char* kNoise[] = {"Normal", "None"};
    static constexpr const char* kSettleLabels[] = {"Off", "Long"};
    d->connectOptionCount = 2;
    SetOption(d->connectOptions[0], "Gain", kGain, 3);
    SetOption(d->connectOptions[1], "Read noise", kNoise, 2);
    // Shown first, read noise on is value 1; the broken copy swaps the values.
    d->connectOptions[1].choices[0].value = Broken("values_swapped") ? 0 : kNoiseOn;
    d->connectOptions[1].choices[1].value = Broken("values_swapped") ? kNoiseOn : 0;
    d->runOptionCount = 1;
    SetOption(d->runOptions[0], "Settle", kSettleLabels, 2);
  }

  int32_t Open(int32_t, const ConnectOptionValues* values) noexcept override {
    if constexpr (Broken("reopen_maps")) {
      if (pixels_ != nullptr) {
        MapPages(kReopenMapBytes);
      }
    }
    Close();
    if (!Allocate()) return ErrOutOfMemory;
    opened_ = true;
    if constexpr (Broken("open_leaks")) {
      volatile char* lost = new (std::nothrow) char[kOpenLeakBytes];
      static_cast<void>(lost);
    }
    // "Read noise" is option 1, in the record's second slot.
    noise_ = values->guideErrors == kNoiseOn && !Broken("noise_ignored");
    phase_ = Phase::kIdle;
    if (!Broken("subframe_kept_on_reopen")) subX_ = subY_ = subWidth_ = subHeight_ = 0;
    filled_ = 0;
    shutter_ = false;
    return ResultOk;
  }

  void Close() noexcept override {
    if (mapping_ != nullptr) UnmapPages(mapping_, mappingBytes_);
    if (!Broken("close_keeps_buffer")) delete[] owned_;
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

  int16_t GetPixelSize(double* w, double* h, int16_t binned) noexcept override {
    const double size = Broken("pixel_size_metres") ? kPixelSizeUm * 1e-6 : kPixelSizeUm;
    const bool scaled = Broken("pixel_size_binned") && binned != 0;
    *w = scaled ? size * binX_ : size;
    *h = scaled ? size * binY_ : size;
    return 1;
  }

  uint16_t* GetImageBuffer() noexcept override { return pixels_; }

  int32_t StartExposure(uint32_t duration, int32_t x, int32_t y, int32_t w, int32_t h, int32_t binX,
                        int32_t binY, int16_t light, int32_t, int32_t) noexcept override {
    const bool negative = x < 0 || y < 0 || w < 0 || h < 0;
    if (negative && !Broken("negative_subframe")) return ErrBadSubframe;
    if ((binX < 1 || binY < 1) && !Broken("negative_subframe") && !Broken("bin_zero_oversize")) return ErrBadSubframe;
    if ((int64_t{x} + w) * binX > kWidth || (int64_t{y} + h) * binY > kHeight) return ErrBadSubframe;
    subX_ = x;
    subY_ = y;
    subWidth_ = w;
    subHeight_ = h;
    binX_ = binX;
    binY_ = binY;
    if constexpr (Broken("exposure_leaks")) {
      volatile char* lost = new (std::nothrow) char[kExposureLeakBytes];
      static_cast<void>(lost);
    }
    if constexpr (Broken("exposure_thread")) {
      std::thread([] {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }).detach();
    }
    ++exposures_;
    ExposedOnThisThread() = this;
    light_ = light != 0;
    shutter_ = Broken("echo_light_flag") ? light : static_cast<int16_t>(light_ ? 1 : 0);
    filled_ = 0;
    phase_ = Phase::kExposing;
    deadlineMs_ = NowMs() + int64_t{duration} * kMsPerDurationUnit;
    return ResultOk;
  }

  // Ends the phase in progress at the next poll.
  void AbortExposure() noexcept override {
    if (Broken("ignores_abort")) return;
    if (phase_ == Phase::kExposing) {
      EndExposure(NowMs());
    } else if (phase_ == Phase::kReading) {
      deadlineMs_ = NowMs();
    }
  }

  int32_t ReadImage(int16_t* done, int32_t* percent) noexcept override {
    if (pixels_ == nullptr) {
      if constexpr (Broken("crash_reading_closed")) {
        volatile uint16_t* nowhere = pixels_;
        nowhere[filled_] = 0;
      }
      *done = 1;
      *percent = 0;
      if constexpr (Broken("closed_read_then_crash")) {
        answeredWrong_ = true;
        return 7;
      }
      return ErrNotOpen;
    }
    if constexpr (Broken("crash_reading")) CrashNow();
    if constexpr (Broken("keeps_status_pointer")) {
      if (keptStatus_ != nullptr) *keptStatus_ = StatusReading;
    }
    const bool binnedReadout = Broken("bins_itself") && binX_ > 0 && binY_ > 0;
    const bool otherThread = Broken("readout_per_thread") && ExposedOnThisThread() != this;
    const int64_t total = otherThread     ? 0
                          : binnedReadout ? int64_t{subWidth_ / binX_} * (subHeight_ / binY_)
                                          : int64_t{subWidth_} * subHeight_;
    if (total <= 0) {
      *done = 1;
      *percent = Broken("empty_done_at_zero") ? 0 : 100;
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
      if (Broken("done_early") && row == subHeight_ - 1) continue;
      const int64_t at = Broken("stride_sensor_width") ? row * kWidth + column : i;
      const int32_t noise = noise_ ? Random15() >> kNoiseShift : 0;
      pixels_[at] = static_cast<uint16_t>((light_ ? 1000 : 100) + (row + column) % 7 + noise);
    }
    if (light_ && filled_ < total && end == total && !binnedReadout) StampStar();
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
    // The phase computed from the clock, however long since the last poll.
    if (Broken("late_poll_skips_reading") && phase_ == Phase::kExposing && now >= deadlineMs_ + kReadoutMs) {
      phase_ = Phase::kIdle;
      shutter_ = 0;
    }
    if (phase_ == Phase::kExposing && now >= deadlineMs_ && !Broken("exposing_forever")) {
      EndExposure(now);
    } else if (phase_ == Phase::kReading && now >= deadlineMs_) {
      phase_ = Phase::kIdle;
      shutter_ = 0;
    }
    *status = phase_ == Phase::kExposing ? StatusExposing : phase_ == Phase::kReading ? StatusReading : StatusIdle;
    if constexpr (Broken("keeps_status_pointer")) keptStatus_ = status;
    *shutter = shutter_;
  }

  int32_t GuideMove(int32_t x, int32_t y) noexcept override {
    if constexpr (!Broken("guide_ignored")) {
      guideX_ += x * kGuidePxPerUnitX;
      guideY_ += y * kGuidePxPerUnitY;
    }
    return ResultOk;
  }
  int16_t QueryAlwaysTrue() noexcept override { return 1; }
  int32_t SetRunOptions(const RunOptionValues* values) noexcept override {
    if (Broken("run_options_closed_lost") && pixels_ == nullptr) return ErrNotOpen;
    settle_ = values->delay != 0;
    return pixels_ != nullptr || Broken("run_options_closed_ok") ? ResultOk : ErrNotOpen;
  }
  void NoOperation() noexcept override {}
  int32_t WaitDelay(int32_t) noexcept override {
    if (settle_ && !Broken("delay_ignored")) std::this_thread::sleep_for(kSettle);
    return ResultOk;
  }
  int16_t QueryAlwaysFalse() noexcept override { return Broken("always_false_one") ? 1 : 0; }

 private:
  enum class Phase { kIdle, kExposing, kReading };

  void EndExposure(int64_t now) {
    const bool skip = Broken("skips_reading") || (Broken("later_exposures_skip_reading") && exposures_ > 1);
    phase_ = skip ? Phase::kIdle : Phase::kReading;
    deadlineMs_ = now + kReadoutMs;
    if (!Broken("shutter_while_reading")) shutter_ = 0;
  }

  // Adds the star, where it falls within the subframe.
  void StampStar() noexcept {
    const double sx = (Broken("star_misplaced") ? kStarY : kStarX) + guideX_ - subX_;
    const double sy = (Broken("star_misplaced") ? kStarX : kStarY) + guideY_ - subY_;
    for (int32_t row = 0; row < subHeight_; ++row) {
      for (int32_t column = 0; column < subWidth_; ++column) {
        const double d2 = (column - sx) * (column - sx) + (row - sy) * (row - sy);
        const double v = kStarPeak * std::exp(-d2 / (2 * kStarSigma * kStarSigma));
        pixels_[int64_t{row} * subWidth_ + column] += static_cast<uint16_t>(v);
      }
    }
  }

  bool Allocate() {
    if constexpr (Broken("short_buffer")) {
      // One pixel short, ending right at a page that may not be touched.
      const size_t page = PageSize();
      const size_t bytes = static_cast<size_t>(kPixels - 1) * sizeof(uint16_t);
      const size_t dataPages = (bytes + page - 1) / page;
      mappingBytes_ = (dataPages + 1) * page;
      void* m = MapPages(mappingBytes_);
      if (m == nullptr) return false;
      mapping_ = m;
      GuardPage(static_cast<char*>(m) + dataPages * page, page);
      pixels_ = reinterpret_cast<uint16_t*>(static_cast<char*>(m) + dataPages * page - bytes);
    } else if (Broken("reopen_shares_buffer") && opened_) {
      static uint16_t shared[kPixels];
      pixels_ = shared;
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
  int16_t shutter_ = 0;
  bool noise_ = false;
  bool settle_ = false;
  double guideX_ = 0.0;
  double guideY_ = 0.0;
  char* scratch_ = nullptr;
  int32_t binX_ = 1;
  int32_t binY_ = 1;
  int64_t exposures_ = 0;
  bool opened_ = false;
  int32_t* keptStatus_ = nullptr;

 public:
  bool answeredWrong_ = false;  // closed_read_then_crash: DeletePlugIn crashes after that answer
};

void OnInterrupt(int) {}

__attribute__((constructor)) void OnLoad() {
  if constexpr (Broken("signal_at_load")) std::signal(SIGINT, OnInterrupt);
  if constexpr (Broken("leaks_descriptor")) LeakHandle();
  if constexpr (Broken("crash_on_load")) CrashNow();
}

}  // namespace

#if defined(_WIN32)
#define TEST_CAMERA_EXPORT extern "C" __declspec(dllexport)
#else
#define TEST_CAMERA_EXPORT extern "C" __attribute__((visibility("default")))
#endif

TEST_CAMERA_EXPORT CTelvoCCDPlugIn* NewPlugIn() noexcept { return new (std::nothrow) TestCamera(); }

#if TEST_CAMERA_MISNAMED_EXPORT
TEST_CAMERA_EXPORT void DeletePlugin(CTelvoCCDPlugIn* camera) noexcept { delete camera; }
#else
TEST_CAMERA_EXPORT void DeletePlugIn(CTelvoCCDPlugIn* camera) noexcept {
  if (Broken("closed_read_then_crash") && camera != nullptr && static_cast<TestCamera*>(camera)->answeredWrong_) {
    CrashNow();
  }
  if (!Broken("delete_noop")) delete camera;
}
#endif

#if TEST_CAMERA_EXTRA_EXPORT
TEST_CAMERA_EXPORT int TestCameraDebugLevel() noexcept { return 0; }
#endif
