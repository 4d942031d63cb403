// A stand-in for a host built with MSVC: compiled by clang for the MSVC ABI
// (MSVC vtable layout, thiscall on 32-bit x86), with no C or C++ runtime, so
// everything it learns about the module comes through the interface header.
// It loads the MinGW-built ccdsim.dll, calls every operation through the
// vtable and checks each answer; exit code 0 when all hold, 1 at the first
// that does not. Built with CCDSIM_WRONG_SLOT_ORDER it declares the interface
// with the destructor first, as a host with a mismatched header would.
#include "plugin/telvo_ccd_plugin.h"

// --- The few kernel32 functions used, from the import library made at build time ---
extern "C" {
typedef void* HANDLE;
typedef unsigned long DWORD;
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written,
                                              void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) char* __stdcall GetCommandLineA();
__declspec(dllimport) void __stdcall Sleep(DWORD ms);
__declspec(dllimport) int __stdcall QueryPerformanceCounter(long long* count);
__declspec(dllimport) int __stdcall QueryPerformanceFrequency(long long* frequency);

// The compiler may emit calls to these for copies and zeroing; volatile keeps
// it from turning the loops back into calls to themselves.
void* memset(void* destination, int value, size_t size) {
  volatile unsigned char* d = static_cast<unsigned char*>(destination);
  while (size-- > 0) *d++ = static_cast<unsigned char>(value);
  return destination;
}
void* memcpy(void* destination, const void* source, size_t size) {
  volatile unsigned char* d = static_cast<unsigned char*>(destination);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  while (size-- > 0) *d++ = *s++;
  return destination;
}
// MSVC's marker that floating point is in use, normally defined by its runtime.
int _fltused = 0;
}

namespace {

#if defined(CCDSIM_WRONG_SLOT_ORDER)
// The mistake this check exists to catch: the same operations, with the
// destructor declared first. MSVC then puts it in slot 0 and every operation
// one slot later than the module's vtable has it.
class Camera {
 public:
  virtual ~Camera() = default;
  virtual void GetDescription(CameraDescription* description, int16_t* flagA, int16_t* flagB,
                              int16_t* flagC) noexcept = 0;
  virtual int32_t Open(int32_t reserved, const ConnectOptionValues* values) noexcept = 0;
  virtual void Close() noexcept = 0;
  virtual void GetSensorSize(int32_t* width, int32_t* height) noexcept = 0;
  virtual void GetSubframe(int32_t* x, int32_t* y, int32_t* width, int32_t* height) noexcept = 0;
  virtual int16_t GetPixelSize(double* width, double* height, int16_t binned) noexcept = 0;
  virtual uint16_t* GetImageBuffer() noexcept = 0;
  virtual int32_t StartExposure(uint32_t duration, int32_t x, int32_t y, int32_t width, int32_t height,
                                int32_t binX, int32_t binY, int16_t light, int32_t reserved1,
                                int32_t reserved2) noexcept = 0;
  virtual void AbortExposure() noexcept = 0;
  virtual int32_t ReadImage(int16_t* done, int32_t* percent) noexcept = 0;
  virtual int16_t SetCooler(int16_t on, int16_t flag, double setPoint) noexcept = 0;
  virtual int32_t GetCoolerStatus(int32_t* a, double* b, double* c, int16_t* d) noexcept = 0;
  virtual void GetCapabilities(int32_t* a, int32_t* b, int32_t* c, int32_t* d, int16_t* e, int16_t* f,
                               int16_t* g, int16_t* h, int16_t* i) noexcept = 0;
  virtual void GetStatus(int32_t* status, int16_t* shutterOpen) noexcept = 0;
  virtual int32_t GuideMove(int32_t amountX, int32_t amountY) noexcept = 0;
  virtual int16_t QueryAlwaysTrue() noexcept = 0;
  virtual int32_t SetRunOptions(const RunOptionValues* values) noexcept = 0;
  virtual void NoOperation() noexcept = 0;
  virtual int32_t WaitDelay(int32_t reserved) noexcept = 0;
  virtual int16_t QueryAlwaysFalse() noexcept = 0;
};
#else
using Camera = CTelvoCCDPlugIn;
#endif

using NewFn = Camera* (*)();
using DeleteFn = void (*)(Camera*);

// --- Output without a C runtime ---
constexpr DWORD kStdOutput = static_cast<DWORD>(-11);

size_t Length(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

void Print(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(kStdOutput), text, static_cast<DWORD>(Length(text)), &written, nullptr);
}

// 10^19 down to 1, for printing digits by subtraction: 64-bit division would
// need the runtime's helpers on 32-bit x86.
struct PowersOfTen {
  unsigned long long value[20];
};
constexpr PowersOfTen kPowersOfTen = [] {
  PowersOfTen powers{};
  unsigned long long power = 1;
  for (int i = 19; i >= 0; --i, power *= 10) powers.value[i] = power;
  return powers;
}();

void PrintNumber(long long value) {
  char digits[24];
  char* p = digits;
  if (value < 0) *p++ = '-';
  unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  bool started = false;
  for (const unsigned long long power : kPowersOfTen.value) {
    char digit = '0';
    while (magnitude >= power) {
      magnitude -= power;
      ++digit;
    }
    started = started || digit != '0' || power == 1;
    if (started) *p++ = digit;
  }
  *p = '\0';
  Print(digits);
}

// The first failed check ends the process at once: after a call through a
// wrong slot the stack may no longer be what this function's epilogue expects.
[[noreturn]] void Fail(const char* what, long long got, long long want) {
  Print("FAIL: ");
  Print(what);
  Print(": got ");
  PrintNumber(got);
  Print(", want ");
  PrintNumber(want);
  Print("\n");
  ExitProcess(1);
}

void Expect(bool holds, const char* what) {
  if (!holds) Fail(what, 0, 1);
}

void ExpectEq(long long got, long long want, const char* what) {
  if (got != want) Fail(what, got, want);
}

bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// Host-owned records, static so that no stack probe is needed for them.
CameraDescription description;
constexpr unsigned char kPattern = 0xA5;

void CheckDescription(Camera& camera) {
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&description);
  for (size_t i = 0; i < sizeof description; ++i) bytes[i] = kPattern;
  // Three flags in one array: a wrong slot that reads more than a flag stays in it.
  int16_t flags[4] = {0, 0, 0, 0};
  camera.GetDescription(&description, &flags[0], &flags[1], &flags[2]);
  ExpectEq(flags[0], 1, "GetDescription flagA");
  ExpectEq(flags[1], 1, "GetDescription flagB");
  ExpectEq(flags[2], 1, "GetDescription flagC");
  Expect(SameText(description.cameraName, "Simulator"), "GetDescription cameraName");
  Expect(SameText(description.modelName, "Simulator"), "GetDescription modelName");
  ExpectEq(bytes[offsetof(CameraDescription, cameraName) + 10], kPattern,
           "GetDescription leaves bytes after the name's terminator");
  ExpectEq(description.reserved0, 0, "GetDescription field at 286");
  ExpectEq(description.connectOptionCount, 2, "GetDescription connectOptionCount");
  ExpectEq(description.reserved1, 10, "GetDescription field at 2032");
  ExpectEq(description.runOptionCount, 1, "GetDescription runOptionCount");

  struct Choice {
    const char* label;
    int32_t value;
  };
  struct Option {
    const CameraOption& option;
    const char* name;
    int32_t count;
    Choice choices[4];
  };
  const Option expected[] = {
      {description.connectOptions[0], "Noise", 2, {{"Off", 0}, {"Simulate", 1}}},
      {description.connectOptions[1], "Guide Errors", 4,
       {{"Off", 0}, {"Sinusoidal", 2}, {"Random", 1}, {"Both", 3}}},
      {description.runOptions[0], "Delay", 2, {{"On", 1}, {"Off", 0}}},
  };
  for (const Option& e : expected) {
    Expect(SameText(e.option.name, e.name), e.name);
    ExpectEq(e.option.choiceCount, e.count, e.name);
    for (int32_t i = 0; i < e.count; ++i) {
      Expect(SameText(e.option.choices[i].label, e.choices[i].label), e.choices[i].label);
      ExpectEq(e.option.choices[i].value, e.choices[i].value, e.choices[i].label);
    }
  }
  ExpectEq(description.connectOptions[2].choiceCount, static_cast<int32_t>(0xA5A5A5A5u),
           "GetDescription leaves connect option 2");
}

void CheckFixedAnswers(Camera& camera) {
  int32_t width = 0, height = 0;
  camera.GetSensorSize(&width, &height);
  ExpectEq(width, 768, "GetSensorSize width");
  ExpectEq(height, 512, "GetSensorSize height");

  for (int16_t binned = 0; binned <= 1; ++binned) {
    double pixelWidth = 0.0, pixelHeight = 0.0;
    ExpectEq(camera.GetPixelSize(&pixelWidth, &pixelHeight, binned), 1, "GetPixelSize result");
    Expect(pixelWidth == 9.0, "GetPixelSize width is 9.0");
    Expect(pixelHeight == 9.0, "GetPixelSize height is 9.0");
  }

  int32_t a = 0, b = 0, c = 0, d = 0;
  int16_t e = -1, f = -1, g = -1, h = -1, i = -1;
  camera.GetCapabilities(&a, &b, &c, &d, &e, &f, &g, &h, &i);
  const long long capabilities[] = {a, b, c, d, e, f, g, h, i};
  const long long wanted[] = {768, 512, 1, 1, 0, 1, 1, 0, 1};
  for (int k = 0; k < 9; ++k) ExpectEq(capabilities[k], wanted[k], "GetCapabilities");

  ExpectEq(camera.SetCooler(1, 0, -10.5), 1, "SetCooler");
  int32_t coolerA = 0;
  double coolerB = -1.0, coolerC = -1.0;
  int16_t coolerD = 0;
  ExpectEq(camera.GetCoolerStatus(&coolerA, &coolerB, &coolerC, &coolerD), ResultOk, "GetCoolerStatus");
  ExpectEq(coolerA, 1, "GetCoolerStatus a");
  Expect(coolerB == 0.0 && coolerC == 0.0, "GetCoolerStatus b and c are 0.0");
  ExpectEq(coolerD, 101, "GetCoolerStatus d");

  ExpectEq(camera.QueryAlwaysTrue(), 1, "QueryAlwaysTrue");
  ExpectEq(camera.QueryAlwaysFalse(), 0, "QueryAlwaysFalse");
  camera.NoOperation();
  ExpectEq(camera.GuideMove(0, 0), ResultOk, "GuideMove");
}

long long NowMs() {
  long long count = 0, frequency = 1;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  // In doubles: 64-bit division would need the runtime's helpers on 32-bit x86.
  return static_cast<long long>(static_cast<double>(count) * 1000.0 / static_cast<double>(frequency));
}

void CheckConnection(Camera& camera) {
  const RunOptionValues delayOn{1};
  ExpectEq(camera.SetRunOptions(&delayOn), ErrNotOpen, "SetRunOptions while closed");
  Expect(camera.GetImageBuffer() == nullptr, "GetImageBuffer while closed is null");

  const ConnectOptionValues options{1, 0};  // noise on, no guide errors
  ExpectEq(camera.Open(0, &options), ResultOk, "Open");
  Expect(camera.GetImageBuffer() != nullptr, "GetImageBuffer while open");

  // "Delay" stayed on from the call before Open.
  const long long start = NowMs();
  ExpectEq(camera.WaitDelay(0), ResultOk, "WaitDelay");
  const long long waited = NowMs() - start;
  if (waited < 498) Fail("WaitDelay with Delay on waits 500 ms", waited, 500);

  const RunOptionValues delayOff{0};
  ExpectEq(camera.SetRunOptions(&delayOff), ResultOk, "SetRunOptions while open");
  ExpectEq(camera.WaitDelay(0), ResultOk, "WaitDelay with Delay off");
}

// Exposing -> reading -> idle on the module's real clock, polled every 20 ms.
void CheckExposureSequence(Camera& camera) {
  ExpectEq(camera.StartExposure(100, 1, 0, 768, 512, 1, 1, 1, 0, 0), ErrBadSubframe,
           "StartExposure past the sensor's edge");
  ExpectEq(camera.StartExposure(100, 10, 20, 64, 32, 1, 1, 1, 0, 0), ResultOk, "StartExposure 1 s light");
  int32_t x = -1, y = -1, w = -1, h = -1;
  camera.GetSubframe(&x, &y, &w, &h);
  ExpectEq(x, 10, "GetSubframe x");
  ExpectEq(y, 20, "GetSubframe y");
  ExpectEq(w, 64, "GetSubframe width");
  ExpectEq(h, 32, "GetSubframe height");

  int32_t status = 0;
  int16_t shutter = -1;
  camera.GetStatus(&status, &shutter);
  ExpectEq(status, StatusExposing, "GetStatus right after StartExposure");
  ExpectEq(shutter, 1, "shutter open while exposing a light frame");

  // 1 s of exposure and 2 s of readout; give up after 30 s of polling.
  int32_t previous = StatusExposing;
  bool sawReading = false;
  for (int poll = 0; poll < 1500 && status != StatusIdle; ++poll) {
    Sleep(20);
    camera.GetStatus(&status, &shutter);
    if (status == StatusReading) {
      sawReading = true;
      ExpectEq(shutter, 0, "shutter closed while reading");
    } else if (status == StatusExposing) {
      ExpectEq(previous, StatusExposing, "no exposing after reading");
    }
    previous = status;
  }
  Expect(sawReading, "GetStatus reported reading between exposing and idle");
  ExpectEq(status, StatusIdle, "GetStatus idle after the readout time");

  camera.AbortExposure();
  camera.GetStatus(&status, &shutter);
  ExpectEq(status, StatusIdle, "AbortExposure while idle changes nothing");
}

// A 100 x 100 dark frame with noise: each pixel is the next value of the
// module's generator (this thread's, from 1) shifted right by 10.
void CheckReadout(Camera& camera) {
  ExpectEq(camera.StartExposure(0, 0, 0, 100, 100, 1, 1, 0, 0, 0), ResultOk, "StartExposure dark");
  int16_t done = 0;
  int32_t percent = 0;
  for (int32_t call = 1; call <= 20; ++call) {
    ExpectEq(camera.ReadImage(&done, &percent), ResultOk, "ReadImage");
    ExpectEq(percent, call < 20 ? call * 5 : 100, "ReadImage percent");
    ExpectEq(done, call < 20 ? 0 : 1, "ReadImage done");
  }
  const uint16_t* pixels = camera.GetImageBuffer();
  Expect(pixels != nullptr, "GetImageBuffer after readout");
  // Earlier operations drew nothing, so the sequence starts at the seed.
  uint32_t state = 1;
  for (int32_t i = 0; i < 100 * 100; ++i) {
    state = state * 214013u + 2531011u;
    const int32_t noise = static_cast<int32_t>((state >> 16) & 0x7FFFu) >> 10;
    if (pixels[i] != noise) {
      Print("pixel index ");
      PrintNumber(i);
      Print("\n");
      Fail("noise pixel", pixels[i], noise);
    }
  }
  camera.Close();
  Expect(camera.GetImageBuffer() == nullptr, "GetImageBuffer after Close is null");
}

// The command line's first argument after the program name, quotes removed.
char modulePath[1024];

const char* ModulePathArgument() {
  const char* p = GetCommandLineA();
  if (*p == '"') {
    for (++p; *p != '\0' && *p != '"'; ++p) {
    }
    if (*p == '"') ++p;
  } else {
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  const char quote = *p == '"' ? '"' : ' ';
  if (quote == '"') ++p;
  size_t n = 0;
  while (*p != '\0' && *p != quote && n + 1 < sizeof modulePath) modulePath[n++] = *p++;
  modulePath[n] = '\0';
  return modulePath;
}

int Run() {
  const char* path = ModulePathArgument();
  void* module = LoadLibraryA(path);
  if (module == nullptr) {
    Print("cannot load '");
    Print(path);
    Print("'\n");
    return 2;
  }
  const auto newPlugIn = reinterpret_cast<NewFn>(GetProcAddress(module, TELVO_NEW_PLUGIN_SYMBOL));
  const auto deletePlugIn = reinterpret_cast<DeleteFn>(GetProcAddress(module, TELVO_DELETE_PLUGIN_SYMBOL));
  Expect(newPlugIn != nullptr && deletePlugIn != nullptr, "entry points found by name");

  Camera* camera = newPlugIn();
  Camera* other = newPlugIn();
  Expect(camera != nullptr && other != nullptr && camera != other, "NewPlugIn twice gives two objects");
  // The first call is the one most likely to go through a wrong slot.
  CheckDescription(*camera);
  CheckFixedAnswers(*camera);
  CheckConnection(*camera);
  // The other object is independent: still closed, still idle.
  Expect(other->GetImageBuffer() == nullptr, "second object stays closed");
  CheckExposureSequence(*camera);
  CheckReadout(*camera);
  deletePlugIn(other);
  deletePlugIn(camera);
  deletePlugIn(nullptr);
  FreeLibrary(module);
  Print("MSVC-ABI host: every operation answered as the interface says\n");
  return 0;
}

}  // namespace

// Entry point in place of the C runtime's: no arguments, never returns.
extern "C" void HostMain() { ExitProcess(static_cast<unsigned int>(Run())); }
