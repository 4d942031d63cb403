// The module under test as a check's child process sees it: the loaded module,
// camera objects whose every call is timed and attributed through the Probe, and
// the option-value records built from the module's own description.
#ifndef CCDSIM_HOST_CHECK_SUBJECT_H
#define CCDSIM_HOST_CHECK_SUBJECT_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/check/probe.h"
#include "loader/module_loader.h"
#include "plugin/telvo_ccd_plugin.h"

namespace ccdcheck {

struct Sensor {
  int32_t width = 0;
  int32_t height = 0;
  int64_t pixels() const noexcept { return int64_t{width} * height; }
};

struct Exposure {
  uint32_t duration = 0;  // hundredths of a second
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t binX = 1;
  int32_t binY = 1;
  int16_t light = 0;
};
// "light 0.10 s exposure of 768 x 512 at (0, 0)"
std::string Describe(const Exposure& e);
Exposure FullFrame(const Sensor& sensor, uint32_t duration, int16_t light);

struct Subframe {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct StatusAnswer {
  int32_t status = 0;
  int16_t shutter = 0;
};

struct ReadAnswer {
  int32_t result = 0;
  int16_t done = 0;
  int32_t percent = 0;
  int calls = 1;  // 2 when an answer had to be asked again (see Camera::Read)
  bool doneWritten = true;
  bool percentWritten = true;
};

// Whether `code` is ResultOk or one of the header's negative codes.
bool DefinedCode(int32_t code) noexcept;
// Fails the check unless `code` is one of `allowed`, each a result the header
// gives `operation` in the situation `when` describes ("" for any).
void ExpectCode(Probe& probe, const std::string& operation, int32_t code, std::initializer_list<int32_t> allowed,
                const std::string& when = "");

struct PixelSizeAnswer {
  double width = 0.0;
  double height = 0.0;
  int16_t result = 0;
};

// The values of the picked connect choices as Open reads them: option 0 as a
// 16-bit value in the first 4-byte slot, option 1 in the second slot, as in
// ConnectOptionValues; any further option in a further 4-byte slot.
class ConnectValues {
 public:
  void Set(int option, int32_t value) noexcept;
  const ConnectOptionValues* record() const noexcept;

 private:
  alignas(8) unsigned char bytes_[4 * kMaxConnectOptions] = {};
};

// The values of the picked run choices as SetRunOptions reads them: one 16-bit
// slot per option, the first being RunOptionValues::delay.
class RunValues {
 public:
  void Set(int option, int32_t value) noexcept;
  const RunOptionValues* record() const noexcept;

 private:
  alignas(8) unsigned char bytes_[2 * kMaxRunOptions] = {};
};

// Loads the module the way a host does; the check is skipped when it cannot.
std::unique_ptr<ccdhost::LoadedModule> LoadOrSkip(Probe& probe);

// One camera object made by NewPlugIn and destroyed by DeletePlugIn.
class Camera {
 public:
  Camera(Probe& probe, const ccdhost::LoadedModule& module);
  // DeletePlugIn may fail the check, which within a case unwinds.
  ~Camera() noexcept(false);
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  CTelvoCCDPlugIn* get() const noexcept { return camera_; }
  Probe& probe() const noexcept { return probe_; }

  int32_t Open(const ConnectValues& values);
  // Open that must give ResultOk, a frame buffer and the zero subframe the
  // header promises after Open.
  void OpenOrFail(const ConnectValues& values);
  // Close, after which GetImageBuffer must be null.
  void Close();
  uint16_t* Buffer();
  // Fails the check unless both sides are positive and the product fits 32
  // bits, and unless the answer is the one this object gave first: the sensor
  // size is fixed for the object's life.
  Sensor SensorOrFail();
  int32_t Start(const Exposure& e);
  void Abort();
  // Fails the check on a status other than exposing, reading or idle, or an
  // answer left unwritten. An answer that equals its first fill value may be
  // legitimate, so the call is repeated with a second fill: only an answer
  // left at both was never written. The shutter flag must be 0 or 1. The
  // repeated call's answers are returned.
  StatusAnswer Poll();
  // ReadImage, with the same two fills for done and percent when it answers
  // ResultOk; `calls` counts the repeat.
  ReadAnswer Read();
  Subframe GetSubframe();
  int32_t SetRunOptions(const RunValues& values);
  int32_t WaitDelay(int32_t reserved);
  PixelSizeAnswer PixelSize(int16_t binned);
  // GetDescription into `record`; each of the three flags must come back 0 or 1.
  void GetDescription(CameraDescription* record);
  // DeletePlugIn now rather than at the end of the scope.
  void Delete();

 private:
  StatusAnswer PollWith(size_t fill);
  ReadAnswer ReadWith(size_t fill);

  Probe& probe_;
  DeletePlugInFn deletePlugIn_;
  CTelvoCCDPlugIn* camera_;
  std::optional<Sensor> sensor_;  // the first answer of GetSensorSize
};

// Length of a text within its field, or the field's width when unterminated.
size_t TextLength(const char* text, size_t width);
// The text of a character field, up to its terminator or the field's end.
std::string FieldText(const char* text, size_t width);

// The description GetDescription writes into a zeroed record.
std::unique_ptr<CameraDescription> DescriptionOf(Camera& camera);

// The declared choice values of each option, counts clamped to the record's capacity.
struct OptionTables {
  std::vector<std::vector<int32_t>> connect;
  std::vector<std::vector<int32_t>> run;
  ConnectValues FirstConnectChoices() const;
  RunValues FirstRunChoices() const;
};
OptionTables TablesOf(const CameraDescription& record);
OptionTables ReadOptionTables(Camera& camera);

}  // namespace ccdcheck

#endif
