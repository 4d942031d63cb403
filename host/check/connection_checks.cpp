// Connection: Open with every declared choice, the frame buffer's life from Open
// to Close, the sensor size, and a buffer that holds the whole sensor.
#include "host/check/checks.h"
#include "host/check/flows.h"
#include "host/check/heap.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

std::string OpenEachChoice(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const OptionTables tables = ReadOptionTables(camera);
  const ConnectValues first = tables.FirstConnectChoices();
  if (tables.connect.empty()) {
    probe.Step("Open without connect options");
    camera.OpenOrFail(first);
    camera.Close();
    return "Open works; the module declares no connect options";
  }
  int opened = 0;
  for (size_t i = 0; i < tables.connect.size(); ++i) {
    for (size_t j = 0; j < tables.connect[i].size(); ++j) {
      const int32_t value = tables.connect[i][j];
      const std::string which = Str("connect option ", i, " set to choice ", j, " (value ", value, ")");
      probe.Step("Open with " + which);
      ConnectValues values = first;
      values.Set(static_cast<int>(i), value);
      if (const int32_t r = camera.Open(values); r != ResultOk) {
        probe.Fail(Str("Open with ", which, " answered ", ccdhost::ResultName(r)));
      }
      if (camera.Buffer() == nullptr) probe.Fail("GetImageBuffer is null after Open with " + which);
      camera.Close();
      if (camera.Buffer() != nullptr) probe.Fail("GetImageBuffer is not null after Close");
      ++opened;
    }
  }
  return Str("Open works with each of the ", opened, " declared connect choices");
}

std::string BufferLifecycle(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const ConnectValues values = ReadOptionTables(camera).FirstConnectChoices();
  if (camera.Buffer() != nullptr) probe.Fail("GetImageBuffer is not null before the first Open");
  probe.Step("Open, Close");
  camera.OpenOrFail(values);
  camera.Close();
  if (camera.Buffer() != nullptr) probe.Fail("GetImageBuffer is not null after Close");
  probe.Step("Close on a closed camera");
  camera.Close();
  if (camera.Buffer() != nullptr) probe.Fail("GetImageBuffer is not null after a second Close");
  probe.Step("Open again");
  camera.OpenOrFail(values);
  probe.Step("Open on an open camera");
  camera.OpenOrFail(values);
  camera.Close();
  if (camera.Buffer() != nullptr) probe.Fail("GetImageBuffer is not null after Close following two Opens");
  return "buffer null while closed, set while open; Open again, Open while open, Close while closed work";
}

std::string SensorSize(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  camera.OpenOrFail(ReadOptionTables(camera).FirstConnectChoices());
  const Sensor sensor = camera.SensorOrFail();
  camera.Close();
  return Str("sensor of ", sensor.width, " x ", sensor.height, " pixels");
}

std::string BufferHoldsSensor(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  camera.OpenOrFail(ReadOptionTables(camera).FirstConnectChoices());
  const Sensor sensor = camera.SensorOrFail();
  volatile uint16_t* pixels = camera.Buffer();
  const int64_t n = sensor.pixels();
  const std::string size = Str(sensor.width, " x ", sensor.height);
  probe.Step(Str("writing the last pixel (index ", n - 1, ") of the ", size, " frame buffer"));
  pixels[n - 1] = 0x5AA5;
  if (pixels[n - 1] != 0x5AA5) probe.Fail("the last pixel of the frame buffer does not keep what was written");
  probe.Step(Str("writing every pixel of the ", size, " frame buffer"));
  auto* plain = const_cast<uint16_t*>(pixels);
  FillCanary(plain, 0, n);
  if (const int64_t at = FirstChanged(plain, 0, n); at >= 0) {
    probe.Fail(Str("pixel ", at, " of the frame buffer does not keep what was written"));
  }
  camera.Close();
  return Str("the frame buffer holds all ", size, " pixels",
             kAddressSanitizer ? " (written under AddressSanitizer)" : "");
}

std::string RunOptions(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const OptionTables tables = ReadOptionTables(camera);
  camera.OpenOrFail(tables.FirstConnectChoices());
  const RunValues first = tables.FirstRunChoices();
  int used = 0;
  auto apply = [&](const RunValues& values, const std::string& which) {
    probe.Step("SetRunOptions with " + which);
    if (const int32_t r = camera.SetRunOptions(values); r != ResultOk) {
      probe.Fail(Str("SetRunOptions with ", which, " on an open camera answered ", ccdhost::ResultName(r)));
    }
    if (const int32_t r = camera.WaitDelay(0); r != ResultOk) {
      probe.Fail(Str("WaitDelay after SetRunOptions with ", which, " answered ", ccdhost::ResultName(r)));
    }
    ++used;
  };
  if (tables.run.empty()) apply(first, "no run options declared");
  for (size_t i = 0; i < tables.run.size(); ++i) {
    for (size_t j = 0; j < tables.run[i].size(); ++j) {
      RunValues values = first;
      values.Set(static_cast<int>(i), tables.run[i][j]);
      apply(values, Str("run option ", i, " set to choice ", j, " (value ", tables.run[i][j], ")"));
    }
  }
  camera.Close();
  return Str("SetRunOptions and WaitDelay work with each of the ", tables.run.empty() ? 0 : used,
             " declared run choices");
}

}  // namespace

void AddConnectionChecks(CheckList& checks) {
  const char* g = "Connection";
  checks.push_back({{"connection.open_choices", g, "Open works with each declared connect choice"},
                    OpenEachChoice});
  checks.push_back({{"connection.lifecycle", g, "frame buffer set while open, null while closed"},
                    BufferLifecycle});
  checks.push_back({{"connection.sensor_size", g, "the sensor size is positive"}, SensorSize});
  checks.push_back({{"connection.buffer_size", g, "the frame buffer holds the full sensor"}, BufferHoldsSensor});
  checks.push_back({{"connection.run_options", g, "SetRunOptions and WaitDelay work with each run choice"},
                    RunOptions});
}

}  // namespace ccdcheck
