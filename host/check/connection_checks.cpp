// Connection: Open with every declared choice, the frame buffer's life from Open
// to Close, the sensor size, and a buffer that holds the whole sensor.
#include <algorithm>
#include <cmath>

#include "host/check/checks.h"
#include "host/check/flows.h"
#include "host/check/memory_figures.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

// Varies one connect option at a time and keeps the others at their first choice, so the work
// grows with the sum of the choices, not their product: options with 2 and 3 choices give 5
// rounds, not 6 combinations. Each round goes Open, Open again, Close, and looks at the frame
// buffer after each of the three.
std::string OpenEachChoice(Probe& probe) {
  // The module is declared before the camera made from it, here and in the other checks: locals
  // are destroyed in reverse order, so the camera goes first while the module is still there.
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
      // A fresh copy of the first choices each time; otherwise the value set for one option would
      // carry over into the rounds of the next.
      ConnectValues values = first;
      values.Set(static_cast<int>(i), value);
      if (const int32_t r = camera.Open(values); r != ResultOk) {
        probe.Fail(Str("Open with ", which, " answered ", ccdhost::ResultName(r)));
      }
      if (camera.Buffer() == nullptr) probe.Fail("GetImageBuffer is null after Open with " + which);
      // Open while open connects again, with whatever the values are now.
      probe.Step("Open on the open camera with " + which);
      if (const int32_t r = camera.Open(values); r != ResultOk) {
        probe.Fail(Str("Open on the open camera with ", which, " answered ", ccdhost::ResultName(r)));
      }
      if (camera.Buffer() == nullptr) probe.Fail("GetImageBuffer is null after Open on the open camera with " + which);
      // One Close has to end the connection even though Open was called twice: Opens are not
      // counted, and the buffer must be null right after.
      camera.Close();
      if (camera.Buffer() != nullptr) probe.Fail("GetImageBuffer is not null after Close");
      // Counts choices, not calls to Open, of which each choice gets two.
      ++opened;
    }
  }
  return Str("Open works with each of the ", opened, " declared connect choices, and again on the open camera");
}

// Takes one object through closed, open, closed, closed again, open and open twice. The order
// matters: the first question about the buffer has to come before any Open, and the second Close
// has to follow directly on the first, or those states would not be covered.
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
  // No Close in between, so this Open meets a live connection; the single Close that follows must
  // still leave the buffer null.
  camera.OpenOrFail(values);
  camera.Close();
  if (camera.Buffer() != nullptr) probe.Fail("GetImageBuffer is not null after Close following two Opens");
  return "buffer null while closed, set while open; Open again, Open while open, Close while closed work";
}

std::string SensorSize(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  camera.OpenOrFail(ReadOptionTables(camera).FirstConnectChoices());
  // Held by value, so the size can still be reported once the camera is closed.
  const Sensor sensor = camera.SensorOrFail();
  camera.Close();
  return Str("sensor of ", sensor.width, " x ", sensor.height, " pixels");
}

// Every pixel of the sensor written, the last one first, on a new connection,
// after Close and Open, and after Open on the open camera: each Open may
// allocate anew.
void WriteWholeBuffer(Camera& camera, const Sensor& sensor, const std::string& when) {
  Probe& probe = camera.probe();
  // Asked for again on each call, because a pointer from before the last Open may no longer be
  // valid. Volatile makes the compiler perform the store and the read back below instead of
  // assuming the value it has just written.
  volatile uint16_t* pixels = camera.Buffer();
  const int64_t n = sensor.pixels();
  const std::string size = Str(sensor.width, " x ", sensor.height);
  probe.Step(Str("writing the last pixel (index ", n - 1, ") of the ", size, " frame buffer ", when));
  // The far end comes first, so that a buffer that is too small shows at one known index, under a
  // step that names it, and not somewhere inside the long fill. For a sensor of 4 x 3 pixels n is
  // 12 and this is index 11.
  pixels[n - 1] = 0x5AA5;
  if (pixels[n - 1] != 0x5AA5) probe.Fail("the last pixel of the frame buffer does not keep what was written " + when);
  probe.Step(Str("writing every pixel of the ", size, " frame buffer ", when));
  // The fill and the comparison work on ordinary memory, so the volatile qualifier is dropped for
  // them.
  auto* plain = const_cast<uint16_t*>(pixels);
  FillCanary(plain, 0, n);
  // The comparison starts only after the whole range is filled, so a pixel disturbed by a later
  // write can show too. A negative result means that nothing changed; index 0 is a real finding,
  // hence >= 0.
  if (const int64_t at = FirstChanged(plain, 0, n); at >= 0) {
    probe.Fail(Str("pixel ", at, " of the frame buffer does not keep what was written ", when));
  }
}

// The size is read once, on the first connection, and every later buffer is held to it. The camera
// stays open after the second round on purpose: the third Open needs a live connection.
std::string BufferHoldsSensor(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const ConnectValues values = ReadOptionTables(camera).FirstConnectChoices();
  camera.OpenOrFail(values);
  const Sensor sensor = camera.SensorOrFail();
  WriteWholeBuffer(camera, sensor, "after Open");
  camera.Close();
  camera.OpenOrFail(values);
  WriteWholeBuffer(camera, sensor, "after Close and Open");
  camera.OpenOrFail(values);
  WriteWholeBuffer(camera, sensor, "after Open on the open camera");
  camera.Close();
  return Str("the frame buffer holds all ", sensor.width, " x ", sensor.height, " pixels after each Open",
             kAddressSanitizer ? " (written under AddressSanitizer)" : "");
}

// The camera is opened once, with the first connect choices, and stays open while the run options
// vary one at a time, the others at their first choice.
std::string RunOptions(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const OptionTables tables = ReadOptionTables(camera);
  camera.OpenOrFail(tables.FirstConnectChoices());
  const RunValues first = tables.FirstRunChoices();
  int used = 0;
  // Shared by the case without options and the loop below. It captures by reference, so each
  // successful use raises the one counter in the final message.
  auto apply = [&](const RunValues& values, const std::string& which) {
    probe.Step("SetRunOptions with " + which);
    if (const int32_t r = camera.SetRunOptions(values); r != ResultOk) {
      probe.Fail(Str("SetRunOptions with ", which, " on an open camera answered ", ccdhost::ResultName(r)));
    }
    // Asked after each SetRunOptions, so every set of values has to be accepted by both calls
    // before it counts as used.
    if (const int32_t r = camera.WaitDelay(0); r != ResultOk) {
      probe.Fail(Str("WaitDelay after SetRunOptions with ", which, " answered ", ccdhost::ResultName(r)));
    }
    ++used;
  };
  // A module without run options still gets one call with the default values. That call raises the
  // counter to 1, which is why the message below prints 0 for an empty table.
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

// The answers the header fixes whatever the state: QueryAlwaysTrue 1,
// QueryAlwaysFalse 0, GetPixelSize 1 with the binned size equal to the unbinned
// one (the readout delivers unbinned pixels), SetCooler a flag, the cooler
// status and GuideMove a defined code, SetRunOptions ResultOk while open and
// ErrNotOpen while closed, and NoOperation changing nothing.
void FixedAnswers(Camera& camera, const RunValues& run, bool open, const std::string& when) {
  // Asks the same questions in whatever state the caller has put the camera; `open` only decides
  // which answer SetRunOptions owes, and `when` only words the messages. The camera has to be left
  // as it was found, since the caller goes on with it.
  Probe& probe = camera.probe();
  CTelvoCCDPlugIn* c = camera.get();
  probe.Step("the fixed answers " + when);
  // Called for its own check and the size is dropped. It runs in the closed states as well, so the
  // sensor size must be available without a connection.
  camera.SensorOrFail();
  if (const int16_t r = probe.Call("QueryAlwaysTrue", CallKind::kCall, [&] { return c->QueryAlwaysTrue(); }); r != 1) {
    probe.Fail(Str("QueryAlwaysTrue answered ", r, " ", when, "; it returns 1"));
  }
  if (const int16_t r = probe.Call("QueryAlwaysFalse", CallKind::kCall, [&] { return c->QueryAlwaysFalse(); }); r != 0) {
    probe.Fail(Str("QueryAlwaysFalse answered ", r, " ", when, "; it returns 0"));
  }
  const PixelSizeAnswer plain = camera.PixelSize(0);
  const PixelSizeAnswer binned = camera.PixelSize(1);
  for (const PixelSizeAnswer* a : {&plain, &binned}) {
    const char* which = a == &plain ? "unbinned" : "binned";
    if (a->result != 1) probe.Fail(Str("GetPixelSize (", which, ") answered ", a->result, " ", when, "; it returns 1"));
    // The finite test is needed besides the comparisons: NaN <= 0.0 is false, so NaN would
    // otherwise pass as a size.
    if (!std::isfinite(a->width) || !std::isfinite(a->height) || a->width <= 0.0 || a->height <= 0.0) {
      probe.Fail(Str("GetPixelSize (", which, ") reported ", a->width, " x ", a->height, " um ", when));
    }
  }
  // Compared exactly, without a tolerance: 9.0 unbinned and 18.0 at binning 2 fails, and so does a
  // small rounding difference.
  if (binned.width != plain.width || binned.height != plain.height) {
    probe.Fail(Str("GetPixelSize reported ", binned.width, " x ", binned.height, " um binned and ", plain.width, " x ",
                   plain.height, " um unbinned ", when,
                   "; the readout delivers unbinned pixels, so the binned size is the unbinned one"));
  }
  const int16_t cooler = probe.Call("SetCooler", CallKind::kCall, [&] { return c->SetCooler(0, 0, 0.0); });
  if (cooler != 0 && cooler != 1) probe.Fail(Str("SetCooler answered ", cooler, " ", when, "; it returns a flag, 0 or 1"));
  // Places for the call to write to. Only the returned code is judged, not the values.
  int32_t i32 = 0;
  double d[2] = {0.0, 0.0};
  int16_t i16 = 0;
  const int32_t status =
      probe.Call("GetCoolerStatus", CallKind::kCall, [&] { return c->GetCoolerStatus(&i32, &d[0], &d[1], &i16); });
  if (!DefinedCode(status)) {
    probe.Fail(Str("GetCoolerStatus answered ", ccdhost::ResultName(status), " ", when,
                   "; it answers ResultOk or one of the header's negative codes"));
  }
  const int32_t guide = probe.Call("GuideMove", CallKind::kCall, [&] { return c->GuideMove(0, 0); });
  if (!DefinedCode(guide)) {
    probe.Fail(Str("GuideMove(0, 0) answered ", ccdhost::ResultName(guide), " ", when,
                   "; it answers ResultOk or one of the header's negative codes"));
  }
  ExpectCode(probe, "SetRunOptions", camera.SetRunOptions(run), {open ? ResultOk : ErrNotOpen}, when);
  // The state and subframe are taken right before NoOperation and compared right after it, so no
  // other call to the module may be put in between.
  const StatusAnswer before = camera.Poll();
  const Subframe frame = camera.GetSubframe();
  probe.Call("NoOperation", CallKind::kCall, [&] { c->NoOperation(); });
  const Subframe after = camera.GetSubframe();
  if (after.x != frame.x || after.y != frame.y || after.width != frame.width || after.height != frame.height) {
    probe.Fail("NoOperation changed the subframe " + when);
  }
  // Judged only if the camera was idle before. An exposure under way can move on by itself between
  // the two polls, so a change from another state says nothing about NoOperation.
  if (const StatusAnswer a = camera.Poll(); a.status != before.status && before.status == StatusIdle) {
    probe.Fail(Str("NoOperation took an idle camera to ", StatusWord(a.status), " ", when));
  }
}

std::string HeaderAnswers(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const OptionTables tables = ReadOptionTables(camera);
  const ConnectValues values = tables.FirstConnectChoices();
  const RunValues run = tables.FirstRunChoices();
  FixedAnswers(camera, run, false, "on a fresh object");
  // The second pass shows whether the calls of the first one, SetRunOptions among them, changed
  // any answer.
  FixedAnswers(camera, run, false, "on a fresh object, asked again");
  camera.OpenOrFail(values);
  FixedAnswers(camera, run, true, "after Open");
  // The size sets the frame of the exposure below. The halves are integer divisions kept at 1 or
  // more: a width of 1001 gives 500, and a width of 1 gives 1 instead of an empty frame.
  const Sensor sensor = camera.SensorOrFail();
  // Binned, so that a module that multiplies the pixel size by the last binning shows it.
  const Exposure e{.duration = kLongExposure, .x = 0, .y = 0, .width = std::max(1, sensor.width / 2),
                   .height = std::max(1, sensor.height / 2), .binX = 2, .binY = 2, .light = 1};
  if (const int32_t r = camera.Start(e); r != ResultOk) {
    probe.Fail(Str("StartExposure refused a ", Describe(e), " with ", ccdhost::ResultName(r)));
  }
  // The exposure is still to be running here, hence its long duration; SetRunOptions must answer
  // ResultOk even now, because the camera is open.
  FixedAnswers(camera, run, true, "during a " + Describe(e));
  // Brings the camera back to idle, so that the next pass sees an open camera with a binned
  // exposure behind it.
  AbortToIdle(camera, "an aborted " + Describe(e));
  FixedAnswers(camera, run, true, "after a " + Describe(e));
  camera.Close();
  // Differs from the fresh object above in that a connection and an exposure came before: anything
  // the module keeps past Close would show in these answers.
  FixedAnswers(camera, run, false, "after Close");
  camera.OpenOrFail(values);
  FixedAnswers(camera, run, true, "after Close and Open");
  camera.OpenOrFail(values);
  FixedAnswers(camera, run, true, "after Open on an open camera");
  camera.Close();
  return "QueryAlwaysTrue 1, QueryAlwaysFalse 0, GetPixelSize 1 with the binned size the unbinned one, a SetCooler "
         "flag, defined codes, SetRunOptions ErrNotOpen while closed and ResultOk while open; fresh, open, exposing, "
         "after an exposure, closed, reopened";
}

}  // namespace

// The order here is the order in the report. Each entry gives only the info and the function, so
// the defaults of CheckDef hold: the check needs a module that loads and no expectations file. The
// common id prefix lets "connection." select the whole group, so a new check should keep it.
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
  checks.push_back({{"connection.fixed_answers", g, "every answer the header fixes, in every state"}, HeaderAnswers});
}

}  // namespace ccdcheck
