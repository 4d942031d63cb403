// The camera plug-in interface shared by a host application and a camera module.
// Self-contained: a host includes this header alone. Records are little-endian,
// naturally aligned, and checked field by field at compile time below.
#ifndef TELVO_CCD_PLUGIN_H
#define TELVO_CCD_PLUGIN_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Result and status codes (signed 32-bit)
// ---------------------------------------------------------------------------
enum : int32_t {
  ResultOk = 0,
  ErrOutOfMemory = -2,  // Open: the frame buffer cannot be allocated
  ErrBadSubframe = -3,  // StartExposure: the subframe does not fit the sensor
  ErrNotOpen = -5,      // the camera is not open
};

enum : int32_t {
  StatusReading = 5,   // exposure over, readout running
  StatusExposing = 6,  // exposure being timed
  StatusIdle = 7,      // nothing in progress
};

// ---------------------------------------------------------------------------
// Records exchanged with the host
// ---------------------------------------------------------------------------
enum : int32_t {
  kCameraNameSize = 15,
  kModelNameSize = 15,
  kAboutTextSize = 256,
  kOptionNameSize = 24,
  kChoiceLabelSize = 16,
  kMaxOptionChoices = 16,
  kMaxConnectOptions = 5,
  kMaxRunOptions = 5,  // capacity chosen by this host side of the interface
};

struct OptionChoice {
  char label[kChoiceLabelSize];  // zero-terminated text shown to the user
  int32_t value;                 // what comes back when this choice is picked
};

struct CameraOption {
  char name[kOptionNameSize];
  int32_t choiceCount;  // entries of choices[] in use, in display order
  OptionChoice choices[kMaxOptionChoices];
};

struct CameraDescription {
  char cameraName[kCameraNameSize];
  char modelName[kModelNameSize];
  char aboutText[kAboutTextSize];  // lines joined by '\n'
  int16_t reserved0;               // host-defined; a module may write a fixed value, hosts give it no meaning
  int32_t connectOptionCount;
  CameraOption connectOptions[kMaxConnectOptions];
  int32_t reserved1;  // host-defined, like reserved0
  int32_t runOptionCount;
  CameraOption runOptions[kMaxRunOptions];
};

// Values of the connect options' picked choices, passed to Open: the `value`
// of each picked OptionChoice, never its position, in the order the
// description lists the options.
struct ConnectOptionValues {
  int16_t noise;        // first connect option (in a 4-byte slot)
  int32_t guideErrors;  // second connect option
};

// Values of the run options' picked choices, passed to SetRunOptions.
struct RunOptionValues {
  int16_t delay;  // first run option
};

static_assert(sizeof(OptionChoice) == 20 && offsetof(OptionChoice, label) == 0 &&
              offsetof(OptionChoice, value) == 16);
static_assert(sizeof(CameraOption) == 348 && offsetof(CameraOption, name) == 0 &&
              offsetof(CameraOption, choiceCount) == 24 && offsetof(CameraOption, choices) == 28);
static_assert(offsetof(CameraDescription, cameraName) == 0x000);
static_assert(offsetof(CameraDescription, modelName) == 0x00F);
static_assert(offsetof(CameraDescription, aboutText) == 0x01E);
static_assert(offsetof(CameraDescription, reserved0) == 0x11E);
static_assert(offsetof(CameraDescription, connectOptionCount) == 0x120);
static_assert(offsetof(CameraDescription, connectOptions) == 0x124);
static_assert(offsetof(CameraDescription, reserved1) == 0x7F0);
static_assert(offsetof(CameraDescription, runOptionCount) == 0x7F4);
static_assert(offsetof(CameraDescription, runOptions) == 0x7F8);
static_assert(sizeof(CameraDescription) == 0x7F8 + kMaxRunOptions * 348);
static_assert(sizeof(ConnectOptionValues) == 8 && offsetof(ConnectOptionValues, noise) == 0 &&
              offsetof(ConnectOptionValues, guideErrors) == 4);
static_assert(sizeof(RunOptionValues) == 2 && offsetof(RunOptionValues, delay) == 0);

// ---------------------------------------------------------------------------
// The camera interface: what every module must do and what a host may rely on.
// The host calls one object from one thread at a time. Out-parameters are
// host-owned; the module never keeps a pointer it is given. No operation
// throws, and every operation returns promptly except WaitDelay. Negative
// results are the codes above. The slot order is the ABI: never reorder or
// overload.
// ---------------------------------------------------------------------------
class CTelvoCCDPlugIn {
 public:
  // Fills the host-allocated record with names, about text and option tables:
  // every text terminated within its field, at most kMaxConnectOptions and
  // kMaxRunOptions options, each with 1 to kMaxOptionChoices uniquely labelled
  // choices. Writes 0 or 1 through each flag. Bytes past each text's
  // terminator and entries past each count are left as the host supplied them.
  virtual void GetDescription(CameraDescription* description, int16_t* flagA, int16_t* flagB,
                              int16_t* flagC) noexcept = 0;

  // Connects: allocates a frame buffer of the whole sensor and takes the
  // connect option values. Open while open connects again. ResultOk, or
  // ErrOutOfMemory with the camera left closed. Hosts pass 0 as `reserved`.
  virtual int32_t Open(int32_t reserved, const ConnectOptionValues* values) noexcept = 0;

  // Releases the frame buffer; GetImageBuffer returns null afterwards.
  virtual void Close() noexcept = 0;

  // Sensor size in pixels; fixed for the object's life.
  virtual void GetSensorSize(int32_t* width, int32_t* height) noexcept = 0;

  // The subframe of the last accepted StartExposure (zeros after Open).
  virtual void GetSubframe(int32_t* x, int32_t* y, int32_t* width, int32_t* height) noexcept = 0;

  // Pixel size in micrometres of the pixels the readout delivers. These are
  // never binned (see StartExposure), so the answer with `binned` non-zero is
  // the unbinned size as well. Returns 1.
  virtual int16_t GetPixelSize(double* width, double* height, int16_t binned) noexcept = 0;

  // The frame buffer (subframe packed row after row, stride = subframe width), or
  // null while closed. Borrowed: valid until Close, Open or DeletePlugIn.
  virtual uint16_t* GetImageBuffer() noexcept = 0;

  // Starts timing an exposure of `duration` hundredths of a second over the
  // subframe; `light` non-zero opens the shutter. The binning only enters the
  // fit check ((x + width) * binX within the sensor width, likewise for y): the
  // readout delivers width * height unbinned pixels, so a host that wants
  // binned pixels bins them itself. ResultOk, or ErrBadSubframe with nothing
  // changed. Hosts pass 0 as both reserved arguments.
  virtual int32_t StartExposure(uint32_t duration, int32_t x, int32_t y, int32_t width,
                                int32_t height, int32_t binX, int32_t binY, int16_t light,
                                int32_t reserved1, int32_t reserved2) noexcept = 0;

  // Ends the current exposure or readout phase at the next GetStatus poll.
  virtual void AbortExposure() noexcept = 0;

  // One step of the readout: fills part of the subframe and reports the
  // percentage (0 to 100, never going down); `done` becomes 1 when the frame is
  // complete, after a bounded number of calls. Hosts call it until done.
  virtual int32_t ReadImage(int16_t* done, int32_t* percent) noexcept = 0;

  // Cooler control: `on` switches it, `setPoint` in degrees Celsius. Returns a
  // flag; any value of the arguments, NaN included, is answered.
  virtual int16_t SetCooler(int16_t on, int16_t flag, double setPoint) noexcept = 0;

  // Cooler status through the out-parameters. Returns ResultOk or a negative code.
  virtual int32_t GetCoolerStatus(int32_t* a, double* b, double* c, int16_t* d) noexcept = 0;

  // The camera's capabilities through the out-parameters, as its module
  // documents them.
  virtual void GetCapabilities(int32_t* a, int32_t* b, int32_t* c, int32_t* d, int16_t* e,
                               int16_t* f, int16_t* g, int16_t* h, int16_t* i) noexcept = 0;

  // Reports StatusExposing, StatusReading or StatusIdle and the shutter flag
  // (0 or 1). An exposure's timed phases end only here, at most one per call:
  // exposing -> reading -> idle.
  virtual void GetStatus(int32_t* status, int16_t* shutterOpen) noexcept = 0;

  // Guide correction in the module's units on each axis, seen in the following
  // frames. Returns ResultOk or a negative code; any amount is answered.
  virtual int32_t GuideMove(int32_t amountX, int32_t amountY) noexcept = 0;

  // Returns 1.
  virtual int16_t QueryAlwaysTrue() noexcept = 0;

  // Takes the run option values, open or not: ResultOk, or ErrNotOpen while
  // closed, the values being kept either way.
  virtual int32_t SetRunOptions(const RunOptionValues* values) noexcept = 0;

  // Does nothing.
  virtual void NoOperation() noexcept = 0;

  // Hosts call it before each exposure; it may hold the caller as long as the
  // run options ask, and no other operation may. Returns ResultOk. Hosts pass 0.
  virtual int32_t WaitDelay(int32_t reserved) noexcept = 0;

  // Returns 0.
  virtual int16_t QueryAlwaysFalse() noexcept = 0;

  // Last slot. Hosts never delete an object themselves: they call DeletePlugIn.
  virtual ~CTelvoCCDPlugIn() = default;
};

// ---------------------------------------------------------------------------
// Entry points, looked up by name in the module
// ---------------------------------------------------------------------------
extern "C" {
// A new camera object with its defaults, or null when it cannot be allocated.
typedef CTelvoCCDPlugIn* (*NewPlugInFn)();
// Destroys an object made by NewPlugIn of the same module; null is ignored.
typedef void (*DeletePlugInFn)(CTelvoCCDPlugIn* plugIn);
}

#define TELVO_NEW_PLUGIN_SYMBOL "NewPlugIn"
#define TELVO_DELETE_PLUGIN_SYMBOL "DeletePlugIn"

#endif  // TELVO_CCD_PLUGIN_H
